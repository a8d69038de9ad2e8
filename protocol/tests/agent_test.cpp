/*
 * Pins the JSON form, the refusal sentences and the debug text of agent events, capabilities,
 * session records and transcript types. Values that survive a round trip go through expect_form,
 * which writes them, compares the text exactly and reads that text back. Inputs whose written form
 * differs from what was read, or which must be refused, are parsed directly with from_text and
 * checked by hand. The exact string comparisons make key order, null against left-out members, and
 * error wording part of what is tested. The cases share two fixed timestamps and otherwise stand
 * alone, so the tests can run in any order.
 */
#include "corvane/protocol/agent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::protocol {
namespace agent_test {

using json::from_text;
using json::to_text;

const Timestamp t1("2026-03-01T10:00:00.000Z");
const Timestamp t2("2026-03-01T10:05:00.250Z");

// Takes the words as a set, so repeats and the order given at the call are lost before the value
// is built. caps({transcript, turns}) and caps({turns, transcript}) are the same value.
Capabilities caps(std::set<Capability> words) { return Capabilities{std::move(words)}; }

// The written form of `value` is `text`, and `text` reads back as `value`.
template <class T>
void expect_form(const T& value, const std::string& text, const std::string& what) {
  // Compares whole strings, so a moved key, an added space or a null where a member should be left
  // out fails here even if the text would still read back.
  EXPECT_EQ(to_text(value), text) << what;
  auto back = from_text<T>(text);
  // A failed ASSERT returns from this helper alone, not from the calling test, so a table loop
  // goes on to its next case. It must come before the dereference below, because a failed read
  // holds no value.
  ASSERT_TRUE(back.has_value()) << what << ": " << back.error().message;
  // Comparing inside EXPECT_TRUE asks nothing of T but operator==; a failure is identified by the
  // case description rather than by the two values.
  EXPECT_TRUE(*back == value) << what;
}

TEST(AgentEventForm, WrittenFormsReadBack) {
  struct Case {
    std::string what;
    AgentEvent event;
    std::string text;
  };
  // Absence is written in two ways, and the table fixes which member uses which. The origin, label
  // and reason members appear as null when unset, while at, text and a full capability set are
  // left out altogether. An empty capability set must therefore be written as [], since leaving it
  // out would read back as all five.
  const std::vector<Case> cases = {
      {"started with all capabilities leaves them out; null origin and label written",
       AgentEvent{"0", SessionId("s1"), AgentEventKind::SessionStarted{RuntimeId("claude")},
                  t1},
       R"({"protocol_version":"0","session":"s1","kind":{"event":"session_started",)"
       R"("runtime":"claude","origin":null,"label":null},"at":"2026-03-01T10:00:00.000Z"})"},
      {"started with some capabilities writes them in the fixed order",
       AgentEvent{"0", SessionId("s1"),
                  AgentEventKind::SessionStarted{RuntimeId("codex"), "vscode", "fix bug",
                                                 caps({Capability::transcript,
                                                       Capability::turns})},
                  std::nullopt},
       R"({"protocol_version":"0","session":"s1","kind":{"event":"session_started",)"
       R"("runtime":"codex","origin":"vscode","label":"fix bug",)"
       R"("capabilities":["turns","transcript"]}})"},
      {"started with no capabilities writes an empty list",
       AgentEvent{"0", SessionId("s1"),
                  AgentEventKind::SessionStarted{RuntimeId("mcp"), std::nullopt, std::nullopt,
                                                 Capabilities::none()},
                  std::nullopt},
       R"({"protocol_version":"0","session":"s1","kind":{"event":"session_started",)"
       R"("runtime":"mcp","origin":null,"label":null,"capabilities":[]}})"},
      {"ended without reason writes reason null",
       AgentEvent{"0", SessionId("s2"), AgentEventKind::SessionEnded{}, std::nullopt},
       R"({"protocol_version":"0","session":"s2","kind":{"event":"session_ended","reason":null}})"},
      {"ended with reason",
       AgentEvent{"1", SessionId("s2"), AgentEventKind::SessionEnded{"exit"}, t2},
       R"({"protocol_version":"1","session":"s2","kind":{"event":"session_ended",)"
       R"("reason":"exit"},"at":"2026-03-01T10:05:00.250Z"})"},
      {"turn started is the tag alone",
       AgentEvent{"0", SessionId("s3"), AgentEventKind::TurnStarted{}, std::nullopt},
       R"({"protocol_version":"0","session":"s3","kind":{"event":"turn_started"}})"},
      {"turn ended without text leaves text out",
       AgentEvent{"0", SessionId("s3"), AgentEventKind::TurnEnded{}, std::nullopt},
       R"({"protocol_version":"0","session":"s3","kind":{"event":"turn_ended"}})"},
      {"turn ended with text",
       AgentEvent{"0", SessionId("s3"), AgentEventKind::TurnEnded{"done"}, std::nullopt},
       R"({"protocol_version":"0","session":"s3","kind":{"event":"turn_ended","text":"done"}})"},
  };
  // The description is the sole clue to which row failed, so keep it distinct when adding rows.
  for (const auto& c : cases) expect_form(c.event, c.text, c.what);
}

// Covers input that is accepted but not written back as it came, which expect_form could not
// express. Each row gives the list as received, the value it reads to and the list as written
// again.
TEST(AgentEventForm, CapabilitiesReadLeniently) {
  struct Case {
    std::string what;
    std::string list;  // the capabilities member, or empty for none
    Capabilities read;
    std::string written;  // the capabilities member as written back, or empty
  };
  // In the first row, prompt, turns, prompt, telepathy loses the repeat and the unknown word,
  // leaving {turns, prompt}, which is written in the fixed order as turns, prompt. In the last row
  // "Turns" counts as unknown because matching is case-sensitive, and a list with nothing
  // recognised stays an empty set instead of turning into the full one.
  const std::vector<Case> cases = {
      {"repeats count once, unknown words are dropped",
       R"(,"capabilities":["prompt","turns","prompt","telepathy"])",
       caps({Capability::turns, Capability::prompt}), R"(,"capabilities":["turns","prompt"])"},
      {"all five in any order are left out",
       R"(,"capabilities":["transcript","commands","prompt","boundary","turns"])",
       Capabilities::full(), ""},
      {"a missing list is all five", "", Capabilities::full(), ""},
      {"an empty list is none", R"(,"capabilities":[])", Capabilities::none(),
       R"(,"capabilities":[])"},
      {"only unknown words is none", R"(,"capabilities":["Turns","unknown"])",
       Capabilities::none(), R"(,"capabilities":[])"},
  };
  // Left without its closing brace so that a row can append a capabilities member, or nothing,
  // before the "}" is added. The list strings therefore begin with a comma.
  const std::string head = R"({"event":"session_started","runtime":"r","origin":null,"label":null)";
  for (const auto& c : cases) {
    auto kind = from_text<AgentEventKind>(head + c.list + "}");
    ASSERT_TRUE(kind.has_value()) << c.what << ": " << kind.error().message;
    // The get depends on the kind being a session start, which the event tag in head settles; with
    // another alternative held it would throw instead of failing an expectation.
    const auto& started = std::get<AgentEventKind::SessionStarted>(*kind);
    EXPECT_EQ(started.capabilities, c.read) << c.what;
    EXPECT_EQ(to_text(*kind), head + c.written + "}") << c.what;
  }
}

// The sentences are compared in full, so rewording an error, renaming a variant or reordering the
// listed variants breaks these rows.
TEST(AgentEventForm, RefusesWithExactSentences) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  // Leniency about capabilities ends at the word itself: an unknown string is dropped, but the
  // integer 5 in the list, or a bare string in place of the list, refuses the whole event. The
  // last row shows that an event given by position is refused as well, even with its values in
  // member order.
  const std::vector<Case> cases = {
      {"unknown event word",
       R"({"protocol_version":"0","session":"s","kind":{"event":"turn_paused"}})",
       "unknown variant `turn_paused`, expected one of `session_started`, `session_ended`, "
       "`turn_started`, `turn_ended`"},
      {"event tag missing", R"({"protocol_version":"0","session":"s","kind":{"text":"x"}})",
       "missing field `event`"},
      {"kind given as a string", R"({"protocol_version":"0","session":"s","kind":"turn_started"})",
       "invalid type: string \"turn_started\", expected internally tagged enum AgentEventKind"},
      {"session missing", R"({"protocol_version":"0","kind":{"event":"turn_started"}})",
       "missing field `session`"},
      {"protocol version missing", R"({"session":"s","kind":{"event":"turn_started"}})",
       "missing field `protocol_version`"},
      {"runtime missing from a start",
       R"({"protocol_version":"0","session":"s","kind":{"event":"session_started"}})",
       "missing field `runtime`"},
      {"a capability word that is not a string",
       R"({"protocol_version":"0","session":"s","kind":{"event":"session_started",)"
       R"("runtime":"r","capabilities":["turns",5]}})",
       "invalid type: integer `5`, expected variant identifier"},
      {"capabilities that are not a list",
       R"({"protocol_version":"0","session":"s","kind":{"event":"session_started",)"
       R"("runtime":"r","capabilities":"turns"}})",
       "invalid type: string \"turns\", expected a sequence"},
      {"event tag given twice",
       R"({"protocol_version":"0","session":"s","kind":{"event":"turn_started","event":"turn_ended"}})",
       "duplicate field `event`"},
      {"the event as a list", R"(["0","s",{"event":"turn_started"}])",
       "invalid type: sequence, expected struct AgentEvent"},
  };
  for (const auto& c : cases) {
    auto r = from_text<AgentEvent>(c.text);
    // This ASSERT stands in the test body, so a text that is wrongly accepted ends the test and
    // the rows after it do not run. It also guards the error() call below.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
}

TEST(AgentEventForm, TagMayStandAnywhereAndUnknownKeysAreIgnored) {
  // Here text comes before the event tag that says which variant it belongs to, so the reader
  // cannot depend on meeting the tag first. Unknown keys are placed both in the event and inside
  // its kind, and the missing at reads as absent.
  auto r = from_text<AgentEvent>(
      R"({"extra":1,"kind":{"text":"ok","future":[1],"event":"turn_ended"},"session":"s",)"
      R"("protocol_version":"0"})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (AgentEvent{"0", SessionId("s"), AgentEventKind::TurnEnded{"ok"}, std::nullopt}));
}

TEST(AgentEventForm, DiagnosticTextNamesRecordAndVariant) {
  const AgentEvent started{"0", SessionId("s1"),
                           AgentEventKind::SessionStarted{RuntimeId("claude"), "cli",
                                                          std::nullopt,
                                                          caps({Capability::prompt})},
                           t1};
  // The debug text differs from the JSON: ids and timestamps carry their type name, an absent
  // value prints as none, a present optional prints bare, and the kind shows its variant name
  // without AgentEventKind. Capabilities are listed here even in cases where JSON would leave them
  // out.
  EXPECT_EQ(debug(started),
            "AgentEvent { protocol_version: \"0\", session: SessionId(\"s1\"), kind: "
            "SessionStarted { runtime: RuntimeId(\"claude\"), origin: \"cli\", label: none, "
            "capabilities: [prompt] }, at: Timestamp(\"2026-03-01T10:00:00.000Z\") }");
  // A variant without members prints as its bare name, with no empty braces.
  EXPECT_EQ(debug(AgentEventKind{AgentEventKind::TurnStarted{}}), "TurnStarted");
  EXPECT_EQ(debug(AgentEventKind{AgentEventKind::TurnEnded{}}), "TurnEnded { text: none }");
  EXPECT_EQ(debug(AgentEventKind{AgentEventKind::SessionEnded{"bye"}}),
            "SessionEnded { reason: \"bye\" }");
}

TEST(Capabilities, WordsAndFullSet) {
  EXPECT_EQ(known(CapabilityWord::turns), Capability::turns);
  EXPECT_EQ(known(CapabilityWord::transcript), Capability::transcript);
  // The unknown word maps to no capability, which fits the way unrecognised words vanish from a
  // list when it is read.
  EXPECT_EQ(known(CapabilityWord::unknown), std::nullopt);
  EXPECT_EQ(Capabilities::full().words.size(), 5u);
  // Written on its own, the full set is spelled out. Leaving it out is something the enclosing
  // record does, not the set.
  EXPECT_EQ(to_text(Capabilities::full()),
            R"(["turns","boundary","prompt","commands","transcript"])");
  // Reading a single word succeeds for an unrecognised string and gives unknown, so the leniency
  // begins at the word and not at the list.
  auto word = from_text<CapabilityWord>(R"("anything")");
  ASSERT_TRUE(word.has_value());
  EXPECT_EQ(*word, CapabilityWord::unknown);
}

TEST(SessionInfoForm, WrittenFormsReadBack) {
  // Members not set below keep their defaults. The expected text relies on in_turn starting as
  // false and on the capabilities starting as the full set, since neither is assigned.
  SessionInfo bare{SessionId("s1"), RuntimeId("claude")};
  bare.connected = true;
  bare.started_at = t1;
  bare.last_seen_at = t2;

  // Starts from the bare record and then sets the members that were still at their defaults, so
  // that no key has a reason to be left out.
  SessionInfo full = bare;
  full.label = "refactor";
  full.origin = "cli";
  full.in_turn = true;
  full.state = AgentState::blocked;
  full.commands = {RuntimeCommand{"review", "review the diff", "[path]", "project"},
                   RuntimeCommand{"clear", "clear context", std::nullopt, "user"}};
  full.title = "pane 3";
  full.repo = "git@example.org:a/b";
  // Deliberately not in sorted order: the expected text has prj_b before prj_a, so the list keeps
  // the order it was given, unlike capabilities.
  full.projects = {ProjectId("prj_b"), ProjectId("prj_a")};
  full.machine = MachineId("mch_host");
  full.capabilities = caps({Capability::boundary, Capability::commands});

  // Ends without the closing brace, so it serves both as the complete bare record and as the start
  // of the text with the older key.
  const std::string bare_head =
      R"({"id":"s1","runtime":"claude","label":null,"origin":null,"connected":true,)"
      R"("in_turn":false,"started_at":"2026-03-01T10:00:00.000Z",)"
      R"("last_seen_at":"2026-03-01T10:05:00.250Z")";
  expect_form(bare, bare_head + "}",
              "empty lists, no state, title, repo or machine are left out");
  expect_form(full,
              R"({"id":"s1","runtime":"claude","label":"refactor","origin":"cli",)"
              R"("connected":true,"in_turn":true,"started_at":"2026-03-01T10:00:00.000Z",)"
              R"("last_seen_at":"2026-03-01T10:05:00.250Z","state":"blocked","commands":[)"
              R"({"name":"review","description":"review the diff","hint":"[path]","scope":"project"},)"
              R"({"name":"clear","description":"clear context","hint":null,"scope":"user"}],)"
              R"("title":"pane 3","repo":"git@example.org:a/b","projects":["prj_b","prj_a"],)"
              R"("machine":"mch_host","capabilities":["boundary","commands"]})",
              "every key present, in table order");

  // The older name of `state` reads and is written back as "state".
  auto old = from_text<SessionInfo>(bare_head + R"(,"terminal":"working"})");
  // The round trip changes the key from terminal to state, so the value and the rewritten text are
  // checked separately here.
  ASSERT_TRUE(old.has_value()) << old.error().message;
  EXPECT_EQ(old->state, AgentState::working);
  EXPECT_EQ(to_text(*old), bare_head + R"(,"state":"working"})");
}

TEST(SessionInfoForm, RefusesWithExactSentences) {
  // Omits last_seen_at and the closing brace. A row has to supply last_seen_at itself, or it would
  // be refused for that member rather than for the one it is about.
  const std::string head =
      R"({"id":"s1","runtime":"claude","connected":true,"in_turn":false,)"
      R"("started_at":"2026-03-01T10:00:00.000Z")";
  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  // The first row gives both names the same value and is still refused, with the sentence naming
  // state and not terminal: the two keys count as one member given twice.
  const std::vector<Case> cases = {
      {"state and its older name together",
       head + R"(,"last_seen_at":"x","state":"idle","terminal":"idle"})",
       "duplicate field `state`"},
      {"last seen missing", head + "}", "missing field `last_seen_at`"},
      {"unknown agent state", head + R"(,"last_seen_at":"x","state":"sleeping"})",
       "unknown variant `sleeping`, expected one of `idle`, `working`, `blocked`, `unknown`"},
      {"connected not a boolean",
       R"({"id":"s1","runtime":"c","connected":1,"in_turn":false,"started_at":"a","last_seen_at":"b"})",
       "invalid type: integer `1`, expected a boolean"},
      {"a runtime command without scope",
       head + R"(,"last_seen_at":"x","commands":[{"name":"a","description":"b"}]})",
       "missing field `scope`"},
  };
  for (const auto& c : cases) {
    auto r = from_text<SessionInfo>(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
  // A missing or null label and origin read as absent.
  auto nulls = from_text<SessionInfo>(head + R"(,"last_seen_at":"x","label":null})");
  // Reading succeeds with "x" as last_seen_at, so a timestamp's text is not checked for its format
  // at this point. The input has label as null and origin missing, which covers both ways of being
  // absent.
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message;
  EXPECT_EQ(nulls->label, std::nullopt);
  EXPECT_EQ(nulls->origin, std::nullopt);
  EXPECT_EQ(nulls->capabilities, Capabilities::full());
}

TEST(TranscriptForms, WrittenFormsReadBack) {
  expect_form(TranscriptLink{SessionId("s1"), RuntimeId("codex"), "/home/a/t.jsonl", "ab12"},
              R"({"session":"s1","runtime":"codex","path":"/home/a/t.jsonl","hash":"ab12"})",
              "transcript link");
  // The entry is tagged by kind, while what it carries has its own tag: type inside an intent's
  // payload, event inside a turn's event. The tags sit in separate objects and so do not clash.
  expect_form(TranscriptEntry{TranscriptEntry::Intent{t1, IntentPayload{AskPayload{"why?"}}}},
              R"({"kind":"intent","at":"2026-03-01T10:00:00.000Z",)"
              R"("payload":{"type":"ask","text":"why?"}})",
              "intent entry");
  expect_form(TranscriptEntry{TranscriptEntry::Turn{t2, AgentEventKind::TurnEnded{"ok"}}},
              R"({"kind":"turn","at":"2026-03-01T10:05:00.250Z",)"
              R"("event":{"event":"turn_ended","text":"ok"}})",
              "turn entry");
  // Puts the four statuses in one list, so a single comparison covers the spelling of them all.
  expect_form(std::vector<TranscriptStatus>{TranscriptStatus::ok, TranscriptStatus::no_link,
                                            TranscriptStatus::not_found,
                                            TranscriptStatus::unreadable},
              R"(["ok","no_link","not_found","unreadable"])", "transcript statuses");

  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  // With two variants to choose from, the sentence reads "expected `intent` or `turn`" and not
  // "expected one of", the wording used elsewhere for longer lists.
  const std::vector<Case> refused = {
      {"unknown entry kind", R"({"kind":"note","at":"x"})",
       "unknown variant `note`, expected `intent` or `turn`"},
      {"turn without event", R"({"kind":"turn","at":"x"})", "missing field `event`"},
      {"intent without at", R"({"kind":"intent","payload":{"type":"edits"}})",
       "missing field `at`"},
      {"entry given as null", "null",
       "invalid type: null, expected internally tagged enum TranscriptEntry"},
  };
  for (const auto& c : refused) {
    auto r = from_text<TranscriptEntry>(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
  // A link without its hash is refused, not read with an empty one. It stands outside the table
  // because the loop above reads entries, not links.
  auto no_hash = from_text<TranscriptLink>(R"({"session":"s","runtime":"r","path":"p"})");
  ASSERT_FALSE(no_hash.has_value());
  EXPECT_EQ(no_hash.error().message, "missing field `hash`");
}

}  // namespace agent_test
}  // namespace corvane::protocol
