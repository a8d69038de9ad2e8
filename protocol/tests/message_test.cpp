/*
 * Checks the JSON form of client messages, server messages and state records, along with merging
 * deltas, the debug text and the answer to an unreadable message. Most tests send a text through
 * rewrite(), which reads it into a type and writes it back, and compare the result with an
 * expected text or an error sentence. The macros below supply nested records for those texts. The
 * merge tests work on values directly and show what the optional fields of a delta mean when a
 * later delta is folded into an earlier one.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvane/json/json.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::protocol {
namespace message_test {

// Reads `text` as T and writes it back; a reading error comes back as its sentence.
template <class T>
std::string rewrite(std::string_view text) {
  auto value = json::from_text<T>(text);
  // The prefix lets one expected column hold either a written form or a failure, and keeps a
  // sentence from being mistaken for JSON.
  if (!value) return "error: " + value.error().message;
  // The writer sets the key order and adds no spaces, so expected texts must list keys in that
  // order, whatever order the input had.
  return json::to_text(*value);
}

struct Case {
  const char* name;
  const char* in;
  const char* out;  // the written form, or "error: " and the sentence
};

// These pieces are macros because only adjacent string literals are joined at compile time; a
// constant could not be placed between two raw strings. Each piece is already in written form,
// with its keys in the writer's order, so it can stand on both sides of a comparison.
#define AT "2026-01-02T03:04:05.006Z"
#define PROVENANCE R"({"actor":{"actor":"system"},"created_at":")" AT R"(","origin":null})"
// PROVENANCE ends its own object, so the plain "}" after it closes the placement.
#define PLACEMENT \
  R"({"id":"plc_1","project":"prj_a","object":"obj_a","transient":false,"provenance":)" PROVENANCE "}"
// A pending intent: delivered_at is written as null and not left out, and the empty lists are
// written too.
#define INTENT                                                                              \
  R"({"id":"int_1","project":"prj_a","canvas":"obj_c","kind":"ask","references":[],"wanted":[],)" \
  R"("payload":{"type":"ask","text":"hi"},"edits":[],"created_at":")" AT                      \
  R"(","status":"pending","delivered_at":null})"
#define SESSION                                                                             \
  R"({"id":"s1","runtime":"claude","label":null,"origin":null,"connected":true,"in_turn":false,)" \
  R"("started_at":")" AT R"(","last_seen_at":")" AT R"("})"
// Holds one placement and otherwise empty lists, so a round trip of any message with a snapshot
// also goes through a nested provenance.
#define SNAPSHOT                                                                    \
  R"({"project":"prj_a","objects":[],"placements":[)" PLACEMENT R"(],"intents":[],)" \
  R"("sessions":[],"bindings":[],"project_record":{"id":"prj_a","name":"A"}})"
// Has no last_seen_at, which is left out when absent; the state record table below shows it
// present.
#define MACHINE_INFO                                                                   \
  R"({"project":"prj_a","id":"mch_host","name":"desk","folder":"/src","host":true,)" \
  R"("reachable":true,"terminal":false})"
// One removed object keeps the delta from being empty, so a reader that dropped the delta's
// content would fail the round trip.
#define DELTA                                                                                \
  R"({"objects":[],"removed_objects":["obj_x"],"placements":[],"removed_placements":[],)" \
  R"("bindings":[],"removed_bindings":[]})"

// Each tag named in the unknown-variant sentence of the next test has at least one form here.
// Messages with optional keys appear with the keys present and again without them, since an absent
// key must stay absent. The token of hello differs: it is written as null when there is none.
TEST(ClientMessageJson, EveryMessageRoundTrips) {
  // Each form is input and expected output at once, so it has to be written exactly as the writer
  // would: compact, keys in order, defaulted lists such as ops spelled out. The as_of of -1 shows
  // that negative positions survive.
  const char* forms[] = {
      R"({"type":"hello","protocol_version":"0","token":"t0k","after":17,"log":"log_a","device":"d1"})",
      R"({"type":"hello","protocol_version":"0","token":null})",
      R"({"type":"create_project","name":"Site","folder":"/src/site","repo":"git@x:site"})",
      R"({"type":"create_project","name":"Site","folder":"/src/site"})",
      R"({"type":"dismiss_suggestion","repo":"git@x:site"})",
      R"({"type":"apply_ops","project":"prj_a","ops":[{"op":"delete_object","id":"obj_a"}],"batch":"bch_1"})",
      R"({"type":"apply_ops","project":"prj_a","ops":[]})",
      R"({"type":"move_canvas","project":"prj_a","canvas":"obj_c","into":"prj_b","container":"obj_f",)"
      R"("before":"plc_2","placement":"plc_3","batch":"bch_1"})",
      R"({"type":"move_canvas","project":"prj_a","canvas":"obj_c","into":"prj_b","placement":"plc_3"})",
      R"({"type":"move_project_to_host","project":"prj_a","into":{"place":"cloud"}})",
      R"({"type":"move_project_to_host","project":"prj_a","into":{"place":"machine","machine":"mch_b","name":"laptop"}})",
      R"({"type":"submit_intent","project":"prj_a","canvas":"obj_c","binding":"b1",)"
      R"("ops":[{"op":"delete_object","id":"obj_a"}],"references":["obj_a"],"wanted":["text"],)"
      R"("payload":{"type":"ask","text":"tidy this"},"batch":"bch_1"})",
      R"({"type":"submit_intent","project":"prj_a","ops":[],"references":[],"wanted":[],)"
      R"("payload":{"type":"ask","text":""}})",
      R"({"type":"spawn_session","project":"prj_a","canvas":"obj_c","binding":"b1","runtime":"claude",)"
      R"("bridge":"acp","machine":"mch_b"})",
      R"({"type":"spawn_session","project":"prj_a","canvas":"obj_c"})",
      R"({"type":"set_live_mode","enabled":true})",
      R"({"type":"undo","project":"prj_a"})",
      R"({"type":"redo","project":"prj_a"})",
      R"({"type":"revert_turn","project":"prj_a","session":"s1"})",
      R"({"type":"restore","project":"prj_a","object":"obj_a","as_of":-1})",
      R"({"type":"watch_directories","paths":["/src","/tmp"],"machine":"mch_b"})",
      R"({"type":"watch_directories","paths":[]})",
      R"({"type":"fetch_transcript","project":"prj_a","session":"s1","before":"c9"})",
      R"({"type":"fetch_transcript","project":"prj_a","session":"s1"})",
      R"({"type":"ping"})",
  };
  for (const char* form : forms) {
    EXPECT_EQ(rewrite<ClientMessage>(form), form);
  }
}

// Unknown keys are dropped, the tag may stand anywhere, and a missing token, ops or wanted gets
// its default. A repeated key, a tag in another case, a wrong type or a missing required key is an
// error, reported in the exact sentence shown.
TEST(ClientMessageJson, ReadsLenientlyButNotLoosely) {
  // The sentence for an unknown tag lists the accepted tags in order, so adding, renaming or
  // moving a client message changes the expected text of the "Ping" row.
  const Case cases[] = {
      {"ping with an unknown key", R"({"type":"ping","extra":{"a":1}})", R"({"type":"ping"})"},
      {"tag last", R"({"project":"prj_a","type":"undo"})", R"({"type":"undo","project":"prj_a"})"},
      {"hello without token", R"({"type":"hello","protocol_version":"0"})",
       R"({"type":"hello","protocol_version":"0","token":null})"},
      {"submit_intent without ops and wanted",
       R"({"type":"submit_intent","project":"prj_a","references":["obj_a"],"payload":{"type":"ask","text":"x"}})",
       R"({"type":"submit_intent","project":"prj_a","ops":[],"references":["obj_a"],"wanted":[],)"
       R"("payload":{"type":"ask","text":"x"}})"},
      {"tag in another case", R"({"type":"Ping"})",
       "error: unknown variant `Ping`, expected one of `hello`, `create_project`, "
       "`dismiss_suggestion`, `apply_ops`, `move_canvas`, `move_project_to_host`, "
       "`submit_intent`, `spawn_session`, `set_live_mode`, `undo`, `redo`, `revert_turn`, "
       "`restore`, `watch_directories`, `fetch_transcript`, `ping`"},
      {"no type", R"({"project":"prj_a"})", "error: missing field `type`"},
      {"type twice", R"({"type":"ping","type":"ping"})", "error: duplicate field `type`"},
      {"a key twice", R"({"type":"undo","project":"prj_a","project":"prj_b"})",
       "error: duplicate field `project`"},
      {"missing required key", R"({"type":"restore","project":"prj_a","object":"obj_a"})",
       "error: missing field `as_of`"},
      {"required key of a nested record",
       R"({"type":"submit_intent","project":"prj_a","references":[]})", "error: missing field `payload`"},
      {"wrong type", R"({"type":"set_live_mode","enabled":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {"no aliases in messages", R"({"type":"dismiss_suggestion","repository":"r"})",
       "error: missing field `repo`"},
      {"a string is not a message", R"("ping")",
       "error: invalid type: string \"ping\", expected internally tagged enum ClientMessage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite<ClientMessage>(c.in), c.out) << c.name;
  }
}

// A client message is parsed whole before its operations are read, so an operation in it
// may name its variant by position; the same operation read on its own may not.
TEST(ClientMessageJson, OperationsTakeANumericTag) {
  // Position 3 is delete_object, whether the tag comes first or last in the object. With 39
  // operations the valid positions are 0 to 38, so 39 itself is refused. The array form puts the
  // tag first and the fields after it: [3,"obj_a"]. Inserting an operation before delete_object
  // would shift these numbers. The content of an operation and the payload of an intent still need
  // a named tag.
  const Case cases[] = {
      {"apply_ops", R"({"type":"apply_ops","project":"prj_a","ops":[{"op":3,"id":"obj_a"}]})",
       R"({"type":"apply_ops","project":"prj_a","ops":[{"op":"delete_object","id":"obj_a"}]})"},
      {"submit_intent",
       R"({"type":"submit_intent","project":"prj_a","ops":[{"id":"obj_a","op":3}],"references":[],"payload":{"type":"ask","text":""}})",
       R"({"type":"submit_intent","project":"prj_a","ops":[{"op":"delete_object","id":"obj_a"}],)"
       R"("references":[],"wanted":[],"payload":{"type":"ask","text":""}})"},
      {"index out of range", R"({"type":"apply_ops","project":"prj_a","ops":[{"op":39,"id":"obj_a"}]})",
       "error: invalid value: integer `39`, expected variant index 0 <= i < 39"},
      {"an operation in its array form", R"({"type":"apply_ops","project":"prj_a","ops":[[3,"obj_a"]]})",
       R"({"type":"apply_ops","project":"prj_a","ops":[{"op":"delete_object","id":"obj_a"}]})"},
      {"content inside an operation has no numeric tag",
       R"({"type":"apply_ops","project":"prj_a","ops":[{"op":"create_object","id":"o","label":"","content":{"type":14}}]})",
       "error: invalid type: integer `14`, expected variant identifier"},
      {"content inside an operation has no array form",
       R"({"type":"apply_ops","project":"prj_a","ops":[{"op":"create_object","id":"o","label":"","content":["group"]}]})",
       "error: invalid type: sequence, expected internally tagged enum ObjectContent"},
      {"an intent's payload has no numeric tag",
       R"({"type":"submit_intent","project":"prj_a","ops":[],"references":[],"payload":{"type":0,"text":""}})",
       "error: invalid type: integer `0`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite<ClientMessage>(c.in), c.out) << c.name;
  }
  // The counterpart to the first row: the same object, read straight from text as an operation, is
  // refused.
  EXPECT_EQ(rewrite<WorkspaceOp>(R"({"op":3,"id":"obj_a"})"),
            "error: invalid type: integer `3`, expected variant identifier");
}

// Only operations read the positional forms; every other tagged record reads its object
// form alone, even when it was parsed whole first.
TEST(PositionalForms, OnlyOperationsReadThem) {
  // Parses the text into a plain value first and converts that, the path on which positional forms
  // can be accepted. T appears in no parameter and cannot be deduced, which is why the calls below
  // spell out operator()<T>. Broken JSON gets a prefix of its own, so a typo in a test text does
  // not pass for a refusal by the type.
  const auto parsed_first = []<class T>(std::string_view text) -> std::string {
    auto value = json::parse(text);
    if (!value) return "parse error: " + value.error().message;
    auto read = json::from_value<T>(*value);
    return read ? json::to_text(*read) : "error: " + read.error().message;
  };
  // The refusal for a numeric tag names no type, so one constant serves all the types below; the
  // refusal for an array names the type that was being read.
  const std::string integer = "error: invalid type: integer `0`, expected variant identifier";
  const auto sequence = [](std::string_view name) {
    return "error: invalid type: sequence, expected internally tagged enum " + std::string(name);
  };
  // Both positional forms are accepted for an operation and come back in the named form, so a
  // position never reaches the written text.
  EXPECT_EQ(parsed_first.operator()<WorkspaceOp>(R"([3,"obj_a"])"),
            R"({"op":"delete_object","id":"obj_a"})");
  EXPECT_EQ(parsed_first.operator()<WorkspaceOp>(R"({"op":3,"id":"obj_a"})"),
            R"({"op":"delete_object","id":"obj_a"})");
  // Zero would be a valid position in any list of variants, so the refusals from here on concern
  // the numeric form itself and not its range.
  EXPECT_EQ(parsed_first.operator()<Actor>(R"({"actor":0})"), integer);
  EXPECT_EQ(parsed_first.operator()<Actor>(R"(["agent","s","r"])"), sequence("Actor"));
  EXPECT_EQ(parsed_first.operator()<CompensationCause>(R"({"verb":0,"of":"bch_a"})"), integer);
  EXPECT_EQ(parsed_first.operator()<CompensationCause>(R"(["undo","bch_a"])"), sequence("CompensationCause"));
  EXPECT_EQ(parsed_first.operator()<AgentEventKind>(R"({"event":0})"), integer);
  EXPECT_EQ(parsed_first.operator()<AgentEventKind>(R"(["turn_started"])"), sequence("AgentEventKind"));
  EXPECT_EQ(parsed_first.operator()<ObjectContent>(R"({"type":0})"), integer);
  // The message refuses a position for its own tag, although the operations inside it accept one.
  EXPECT_EQ(parsed_first.operator()<ClientMessage>(R"({"type":0})"), integer);
  EXPECT_EQ(parsed_first.operator()<ClientMessage>(R"(["ping"])"), sequence("ClientMessage"));
}

// Like the client table, each form must come back unchanged. The two welcomes mark the extremes:
// the short one leaves out bridge, bridges, workspace_dir, machines and blob_cap, but still writes
// its empty lists, the empty machine name and seq 0.
TEST(ServerMessageJson, EveryMessageRoundTrips) {
  // An absent cause or batch disappears from applied, while seq is written even at 0. Lists keep
  // their order, as prj_b before prj_a in projects_ordered shows.
  const char* forms[] = {
      R"({"type":"welcome","protocol_version":"0","snapshots":[)" SNAPSHOT R"(],"sessions":[)" SESSION
      R"(],"live_mode":true,"spawn_available":true,"bridge":"acp",)"
      R"("bridges":[{"name":"acp","available":true,"terminal":false},{"name":"tavix","available":false,"terminal":true}],)"
      R"("runtimes":[{"id":"claude","label":"Claude Code","bridges":["acp"]}],)"
      R"("spawn_runtimes":{"prj_a":"claude","prj_b":"codex"},"machine":"desk","workspace_dir":"/w",)"
      R"("signed_in":true,"seq":9,"deltas":[{"project":"prj_b","delta":)" DELTA R"(}],"landed":["bch_1"],)"
      R"("log":"log_a","projects":["prj_a","prj_b"],"dismissed":["r"],"minted":["prj_a"],)"
      R"("machines":[)" MACHINE_INFO R"(],"blob_cap":33554432})",
      R"({"type":"welcome","protocol_version":"0","snapshots":[],"sessions":[],"live_mode":false,)"
      R"("spawn_available":false,"runtimes":[],"spawn_runtimes":{},"machine":"","signed_in":false,)"
      R"("seq":0,"deltas":[],"landed":[],"log":"log_a","projects":[],"dismissed":[],"minted":[]})",
      R"({"type":"projects_ordered","projects":["prj_b","prj_a"]})",
      R"({"type":"suggestions_dismissed","repos":["r1","r2"]})",
      R"({"type":"project_opened","snapshot":)" SNAPSHOT "}",
      R"({"type":"applied","project":"prj_a","delta":)" DELTA
      R"(,"cause":{"verb":"undo","of":"bch_0"},"batch":"bch_1","seq":12})",
      R"({"type":"applied","project":"prj_a","delta":)" DELTA R"(,"seq":0})",
      R"({"type":"refused","batch":"bch_1","message":"the object does not exist"})",
      R"({"type":"intent_updated","project":"prj_a","intent":)" INTENT "}",
      R"({"type":"session_updated","session":)" SESSION "}",
      R"({"type":"machine_updated","machine":)" MACHINE_INFO "}",
      R"({"type":"live_mode_changed","enabled":false})",
      R"({"type":"history_state","project":"prj_a","can_undo":true,"can_redo":false})",
      R"({"type":"file_changed","object":"obj_f","hash":"ab12"})",
      R"({"type":"directory_changed","path":"/src","machine":"mch_b"})",
      R"({"type":"directory_changed","path":"/src"})",
      R"({"type":"git_changed","path":"/src","machine":"mch_b"})",
      R"({"type":"git_changed","path":"/src"})",
      R"({"type":"transcript","project":"prj_a","session":"s1","before":"c9","status":"ok",)"
      R"("path":"/t.jsonl","entries":[{"kind":"turn","at":")" AT R"(","event":{"event":"turn_started"}}],)"
      R"("earlier":"c8"})",
      R"({"type":"transcript","project":"prj_a","session":"s1","status":"no_link","entries":[]})",
      R"({"type":"transcript_changed","session":"s1"})",
      R"({"type":"error","message":"undecodable message: missing field `type`"})",
      R"({"type":"pong"})",
  };
  for (const char* form : forms) {
    EXPECT_EQ(rewrite<ServerMessage>(form), form);
  }
}

// Covers texts that lack keys the writer puts out, so input and output differ here. A missing seq
// becomes 0 and missing entries become an empty list, while live_mode has no default and its
// absence is an error.
TEST(ServerMessageJson, ReadsDefaults) {
  // The older word take_back is accepted when reading a cause but comes back as revert_turn, so
  // text that is read and written again ends up with the current word.
  const Case cases[] = {
      {"applied without seq is at 0", R"({"type":"applied","project":"prj_a","delta":)" DELTA "}",
       R"({"type":"applied","project":"prj_a","delta":)" DELTA R"(,"seq":0})"},
      {"applied with a cause read under an old word",
       R"({"type":"applied","project":"prj_a","delta":)" DELTA R"(,"cause":{"verb":"take_back","session":"s1"}})",
       R"({"type":"applied","project":"prj_a","delta":)" DELTA
       R"(,"cause":{"verb":"revert_turn","session":"s1"},"seq":0})"},
      {"transcript without entries",
       R"({"type":"transcript","project":"prj_a","session":"s1","status":"not_found"})",
       R"({"type":"transcript","project":"prj_a","session":"s1","status":"not_found","entries":[]})"},
      {"unknown transcript status", R"({"type":"transcript","project":"prj_a","session":"s1","status":"gone"})",
       "error: unknown variant `gone`, expected one of `ok`, `no_link`, `not_found`, `unreadable`"},
      {"welcome without live_mode", R"({"type":"welcome","protocol_version":"0","snapshots":[],"log":"log_a"})",
       "error: missing field `live_mode`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite<ServerMessage>(c.in), c.out) << c.name;
  }
}

// A welcome without a log is given a new one while it is read, so two reads of the same text must
// not share it. The two reads are kept as values, because the checks below look at the fields as
// well as the written form.
TEST(ServerMessageJson, WelcomeWithoutLogGetsAFreshIdentity) {
  const char* text = R"({"type":"welcome","protocol_version":"0","snapshots":[],"live_mode":false})";
  auto first = json::from_text<ServerMessage>(text);
  auto second = json::from_text<ServerMessage>(text);
  // Stops the test here if either read failed, since the lines below dereference both results.
  ASSERT_TRUE(first && second);
  const auto& a = std::get<server::Welcome>(*first);
  const auto& b = std::get<server::Welcome>(*second);
  EXPECT_TRUE(a.log.text().starts_with("log_")) << a.log.text();
  // Four characters for "log_" and eight for the generated part.
  EXPECT_EQ(a.log.text().size(), 12u);
  EXPECT_NE(a.log, b.log);
  EXPECT_EQ(a.machine, "");
  EXPECT_EQ(a.seq, 0);
  EXPECT_FALSE(a.blob_cap);
  // The expected text is built around the log held in the value, since that cannot be known
  // beforehand. Equality also shows that the log is made once, on reading, and not again on
  // writing.
  EXPECT_EQ(json::to_text(*first),
            R"({"type":"welcome","protocol_version":"0","snapshots":[],"sessions":[],"live_mode":false,)"
            R"("spawn_available":false,"runtimes":[],"spawn_runtimes":{},"machine":"","signed_in":false,)"
            R"("seq":0,"deltas":[],"landed":[],"log":")" +
                a.log.text() + R"(","projects":[],"dismissed":[],"minted":[]})");
}

// Puts several record types in one table. Snapshots and deltas treat the same keys differently: a
// snapshot leaves out an empty machines list and a null moved_to, while a delta writes both,
// because there they mean "replace with nothing" and "clear".
TEST(StateRecordsJson, WriteAndReadByTheirRules) {
  struct RecordCase {
    const char* name;
    // A pointer to one instantiation of rewrite, which lets rows for different types share a table
    // although the type is a template argument.
    std::string (*rewrite)(std::string_view);
    const char* in;
    const char* out;
  };
  // The rows for a delta's moved_to belong together: absent stays absent, null comes back as null,
  // and a place comes back as that place. Folding absent and null into one state would lose the
  // difference between "unchanged" and "cleared". In the last row the snapshot is missing as well,
  // yet the error is about seq, so a wrong type is reported before a missing key.
  const RecordCase cases[] = {
      {"snapshot: machines and moved_to written when present", rewrite<WorkspaceSnapshot>,
       R"({"project":"prj_a","former_root":"obj_r","objects":[],"placements":[],"intents":[],"sessions":[],)"
       R"("bindings":[],"project_record":{"id":"prj_a"},"machines":[{"id":"mch_b","name":"l","folder":"/f"}],)"
       R"("moved_to":{"place":"cloud"}})",
       R"({"project":"prj_a","former_root":"obj_r","objects":[],"placements":[],"intents":[],"sessions":[],)"
       R"("bindings":[],"project_record":{"id":"prj_a"},"machines":[{"id":"mch_b","name":"l","folder":"/f"}],)"
       R"("moved_to":{"place":"cloud"}})"},
      {"snapshot: empty machines and null moved_to left out", rewrite<WorkspaceSnapshot>,
       R"({"project":"prj_a","objects":[],"placements":[],"intents":[],"sessions":[],)"
       R"("project_record":{"id":"prj_a"},"machines":[],"moved_to":null})",
       R"({"project":"prj_a","objects":[],"placements":[],"intents":[],"sessions":[],"bindings":[],)"
       R"("project_record":{"id":"prj_a"}})"},
      {"snapshot: project_record is required", rewrite<WorkspaceSnapshot>,
       R"({"project":"prj_a","objects":[],"placements":[],"intents":[],"sessions":[]})",
       "error: missing field `project_record`"},
      {"delta: moved_to absent is unchanged", rewrite<WorkspaceDelta>,
       R"({"objects":[],"removed_objects":[],"placements":[],"removed_placements":[]})",
       R"({"objects":[],"removed_objects":[],"placements":[],"removed_placements":[],"bindings":[],"removed_bindings":[]})"},
      {"delta: moved_to null is cleared and written as null", rewrite<WorkspaceDelta>,
       R"({"objects":[],"removed_objects":[],"placements":[],"removed_placements":[],"moved_to":null})",
       R"({"objects":[],"removed_objects":[],"placements":[],"removed_placements":[],"bindings":[],)"
       R"("removed_bindings":[],"moved_to":null})"},
      {"delta: every optional present", rewrite<WorkspaceDelta>,
       R"({"objects":[],"removed_objects":[],"placements":[],"removed_placements":[],"bindings":[],)"
       R"("removed_bindings":["b1"],"project":{"id":"prj_a","name":"A"},)"
       R"("moved_to":{"place":"machine","machine":"mch_b","name":"l"},)"
       R"("seats":[{"container":"obj_c","placements":["plc_2","plc_1"]},{"placements":[]}],"machines":[]})",
       R"({"objects":[],"removed_objects":[],"placements":[],"removed_placements":[],"bindings":[],)"
       R"("removed_bindings":["b1"],"project":{"id":"prj_a","name":"A"},)"
       R"("moved_to":{"place":"machine","machine":"mch_b","name":"l"},)"
       R"("seats":[{"container":"obj_c","placements":["plc_2","plc_1"]},{"placements":[]}],"machines":[]})"},
      {"delta: removed_placements is required", rewrite<WorkspaceDelta>,
       R"({"objects":[],"removed_objects":[],"placements":[]})", "error: missing field `removed_placements`"},
      {"runtime without bridges", rewrite<RuntimeInfo>, R"({"id":"codex","label":"Codex","bridges":[]})",
       R"({"id":"codex","label":"Codex"})"},
      {"machine info defaults", rewrite<MachineInfo>,
       R"({"project":"prj_a","id":"mch_b","name":"l","folder":"/f","reachable":false,"last_seen_at":")" AT R"("})",
       R"({"project":"prj_a","id":"mch_b","name":"l","folder":"/f","host":false,"reachable":false,)"
       R"("last_seen_at":")" AT R"(","terminal":false})"},
      {"machine info needs reachable", rewrite<MachineInfo>,
       R"({"project":"prj_a","id":"mch_b","name":"l","folder":"/f"})", "error: missing field `reachable`"},
      {"bridge info needs terminal", rewrite<BridgeInfo>, R"({"name":"acp","available":true})",
       "error: missing field `terminal`"},
      {"floor defaults", rewrite<Floor>,
       R"({"seq":5,"snapshot":{"project":"prj_a","objects":[],"placements":[],"intents":[],"sessions":[],)"
       R"("project_record":{"id":"prj_a"}}})",
       R"({"seq":5,"snapshot":{"project":"prj_a","objects":[],"placements":[],"intents":[],"sessions":[],)"
       R"("bindings":[],"project_record":{"id":"prj_a"}},"claims":[],"departed":[]})"},
      {"floor with claims and departed canvases", rewrite<Floor>,
       R"({"seq":5,"snapshot":)" SNAPSHOT R"(,"claims":[{"claim":"clm_1","intents":["int_1"]}],)"
       R"("departed":[{"canvas":"obj_c","placements":[)" PLACEMENT R"(]}]})",
       R"({"seq":5,"snapshot":)" SNAPSHOT R"(,"claims":[{"claim":"clm_1","intents":["int_1"]}],)"
       R"("departed":[{"canvas":"obj_c","placements":[)" PLACEMENT R"(]}]})"},
      {"floor seq must be an integer", rewrite<Floor>, R"({"seq":"5"})",
       "error: invalid type: string \"5\", expected i64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rewrite(c.in), c.out) << c.name;
  }
}

// The machine id is fixed, so two places built here differ only by name.
Place machine_place(const char* name) { return Place{place::Machine{MachineId("mch_a"), name}}; }

// The later list goes behind the earlier one and repeats are kept: [obj_a] merged with [obj_a,
// obj_b] gives [obj_a, obj_a, obj_b]. Code that reads a merged delta must therefore cope with the
// same id turning up twice.
TEST(WorkspaceDeltaMerge, AppendsListsInOrderWithoutDeduplication) {
  WorkspaceDelta earlier;
  earlier.removed_objects = {ObjectId("obj_a")};
  earlier.removed_placements = {PlacementId("plc_a")};
  earlier.removed_bindings = {BindingId("b1")};
  WorkspaceDelta later;
  later.removed_objects = {ObjectId("obj_a"), ObjectId("obj_b")};
  later.removed_placements = {PlacementId("plc_b")};
  later.removed_bindings = {BindingId("b1")};

  earlier.merge(later);

  EXPECT_EQ(earlier.removed_objects, (std::vector{ObjectId("obj_a"), ObjectId("obj_a"), ObjectId("obj_b")}));
  EXPECT_EQ(earlier.removed_placements, (std::vector{PlacementId("plc_a"), PlacementId("plc_b")}));
  EXPECT_EQ(earlier.removed_bindings, (std::vector{BindingId("b1"), BindingId("b1")}));
}

// The nested optional has three states: outer empty means unchanged, outer set with an empty inner
// means cleared, and both set give a place. A merge takes the later value whenever its outer
// optional is set, even if the inner one is empty.
TEST(WorkspaceDeltaMerge, MovedToFollowsTheLaterUnlessUnchanged) {
  struct Case {
    const char* name;
    std::optional<std::optional<Place>> earlier, later, expected;
  };
  const std::optional<std::optional<Place>> unchanged;
  // The inner optional is spelled out so that the outer one is set. Building this from
  // std::nullopt would leave the outer one empty and give the unchanged state instead.
  const std::optional<std::optional<Place>> cleared{std::optional<Place>{}};
  const std::optional<std::optional<Place>> moved{machine_place("desk")};
  const std::optional<std::optional<Place>> cloud{Place{place::Cloud{}}};
  const Case cases[] = {
      {"place then cleared gives cleared", moved, cleared, cleared},
      {"place then unchanged keeps the place", moved, unchanged, moved},
      {"cleared then place gives the place", cleared, moved, moved},
      {"place then another place gives the later", moved, cloud, cloud},
      {"unchanged twice stays unchanged", unchanged, unchanged, unchanged},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because merge changes the delta it is called on.
    WorkspaceDelta earlier;
    earlier.moved_to = c.earlier;
    WorkspaceDelta later;
    later.moved_to = c.later;
    earlier.merge(later);
    EXPECT_EQ(earlier.moved_to, c.expected) << c.name;
  }
}

// Both orders name the same container with opposite sequences. The merge does not combine them or
// drop the first; it keeps them in order of arrival, so the later one stands last.
TEST(WorkspaceDeltaMerge, SeatOrdersAreAppendedAndBothKept) {
  const SeatOrder first{ObjectId("obj_c"), {PlacementId("plc_1"), PlacementId("plc_2")}};
  const SeatOrder second{ObjectId("obj_c"), {PlacementId("plc_2"), PlacementId("plc_1")}};

  WorkspaceDelta both;
  both.seats = std::vector{first};
  WorkspaceDelta later;
  later.seats = std::vector{second};
  both.merge(later);
  EXPECT_EQ(both.seats, (std::vector{first, second}));

  WorkspaceDelta none;
  // Merges the same later delta a second time, so this also relies on the first merge having left
  // its argument intact.
  none.merge(later);
  EXPECT_EQ(none.seats, std::vector{second}) << "into a delta without seats";

  WorkspaceDelta kept;
  kept.seats = std::vector{first};
  // Absent seats in the later delta mean nothing to add, so the earlier list has to stay as it
  // was.
  kept.merge(WorkspaceDelta{});
  EXPECT_EQ(kept.seats, std::vector{first}) << "a later delta without seats";
}

// Unlike the removal lists and seats, project and machines are not appended: a present value
// replaces the earlier one whole, and an absent one leaves it alone.
TEST(WorkspaceDeltaMerge, ProjectAndMachinesAreReplacedOnlyWhenPresent) {
  Project a;
  a.id = ProjectId("prj_a");
  a.name = "A";
  Project b = a;
  b.name = "B";
  const ProjectMachine m1{MachineId("mch_1"), "one"};
  const ProjectMachine m2{MachineId("mch_2"), "two"};

  WorkspaceDelta delta;
  delta.project = a;
  delta.machines = std::vector{m1, m2};
  // An empty delta changes neither field.
  delta.merge(WorkspaceDelta{});
  EXPECT_EQ(delta.project, a) << "absent project keeps the earlier";
  EXPECT_EQ(delta.machines, (std::vector{m1, m2})) << "absent machines keep the earlier";

  WorkspaceDelta later;
  later.project = b;
  later.machines = std::vector{m2};
  // [m1, m2] merged with [m2] gives [m2]. Appending would give three entries, and keeping m1 would
  // bring back a machine that the later delta no longer lists.
  delta.merge(later);
  EXPECT_EQ(delta.project, b);
  EXPECT_EQ(delta.machines, std::vector{m2}) << "machines are replaced whole";

  WorkspaceDelta emptied;
  // Present but empty, which differs from absent: the result is an empty list, not the earlier
  // machines. This is why a delta writes "machines":[] instead of leaving the key out.
  emptied.machines = std::vector<ProjectMachine>{};
  delta.merge(emptied);
  EXPECT_EQ(delta.machines, std::vector<ProjectMachine>{}) << "an empty later list still replaces";
}

// The debug text is the message's JSON with the token replaced by a fixed word; the other fields
// stay readable. The search for the raw token comes first, so a leak is reported as such even if
// the exact text below is changed one day.
TEST(ClientMessageDebug, NeverShowsTheToken) {
  client::Hello hello;
  hello.protocol_version = "0";
  hello.token = "s3cr3t-token";
  hello.after = 4;
  const std::string shown = debug(ClientMessage(hello));
  EXPECT_EQ(shown.find("s3cr3t-token"), std::string::npos) << shown;
  EXPECT_EQ(shown, R"({"type":"hello","protocol_version":"0","token":"[redacted]","after":4})");

  // With no token there is nothing to hide, and null stays null, so the text still tells whether a
  // token was given.
  hello.token.reset();
  EXPECT_EQ(debug(ClientMessage(hello)), R"({"type":"hello","protocol_version":"0","token":null,"after":4})");
  EXPECT_EQ(debug(ClientMessage(client::Undo{ProjectId("prj_a")})), R"({"type":"undo","project":"prj_a"})");
}

// Follows a failed read through to the answer: the reading error goes to undecodable_message,
// which wraps its sentence in an error message for the client.
TEST(UndecodableMessage, AnswersWithTheReadingError) {
  // Here the third column holds only the beginning of the expected message. The last row gives
  // just the common prefix, which leaves the parser free in how it words a syntax error.
  const Case cases[] = {
      {"unknown type", R"({"type":"shout"})", "undecodable message: unknown variant `shout`"},
      {"missing key", R"({"type":"undo"})", "undecodable message: missing field `project`"},
      {"not JSON", "{\"type\":", "undecodable message: "},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<ClientMessage>(c.in);
    // The error may be asked for only after a failed read, so a text that reads unexpectedly ends
    // the test here.
    ASSERT_FALSE(read) << c.name;
    const ServerMessage answer = undecodable_message(read.error());
    // get_if gives a null pointer for any other kind of message, so the check below reports a
    // wrong kind instead of letting std::get throw.
    const auto* error = std::get_if<server::Error>(&answer);
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_TRUE(error->message.starts_with(c.out)) << c.name << ": " << error->message;
    // Needed for the row whose expected text is the bare prefix: without it an answer that gives
    // no reason at all would pass.
    EXPECT_GT(error->message.size(), std::string_view("undecodable message: ").size()) << c.name;
  }
}

}  // namespace message_test
}  // namespace corvane::protocol
