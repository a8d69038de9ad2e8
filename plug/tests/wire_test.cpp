/*
 * Checks the JSON wire text of the frames that pass between host and plug in both directions, and
 * which answer kind fits which ask. The tests are tables of rows handed to shared helpers, which
 * pick the reader by frame type: `ToMachine` for what the host says, `FromMachine` for what the
 * plug says. One helper demands an exact round trip, one reads looser text and compares its
 * rewritten form, and one compares the sentence of a refusal. Texts and sentences are compared
 * whole, so a change in member order, spacing or wording shows up as a failure here.
 */
#include "corvane/plug/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::plug {
namespace {

using protocol::BridgeError;
using protocol::MachineId;
using protocol::ProjectId;
using protocol::RuntimeId;
using protocol::SessionHandle;

// One row of a round-trip table. `Frame` is `ToMachine` or `FromMachine`, and the rows are
// brace-initialised in the order of the members, so reordering the members breaks the tables
// below.
template <class Frame>
struct Written {
  // Appended to the message of a failed check, since the helpers loop over many rows and the
  // failing line alone would not tell which row it was.
  const char* name;
  // Compared with the frame read back, so both frame types need an equality that covers their
  // nested members.
  Frame frame;
  // The exact compact form, with members in the order the writer gives them. An equivalent JSON
  // text with other spacing or order does not match.
  std::string text;
};

// Lets the three helpers below be written once for both directions. The caller has to name
// `Frame`, as in `read<ToMachine>(text)`, because it appears only in the return type and cannot be
// deduced from the text.
template <class Frame>
json::Result<Frame> read(std::string_view text) {
  // The choice is made at compile time, so only the reader whose result matches the return type is
  // compiled for a given `Frame`. With a plain `if`, both returns would have to convert to the
  // same result type.
  if constexpr (std::is_same_v<Frame, ToMachine>) {
    return read_to_machine(text);
  } else {
    // Taken for every type other than `ToMachine`. A third frame type would need a branch of its
    // own here.
    return read_from_machine(text);
  }
}

// Each frame is written as its text, and the text reads back as the same frame.
template <class Frame>
void check_written(const std::vector<Written<Frame>>& cases) {
  // The row's type depends on `Frame`, which a braced list cannot supply, so callers spell it out:
  // `check_written<ToMachine>({...})`.
  for (const auto& c : cases) {
    // A mismatch is recorded without leaving the loop, so the same row is still read back and the
    // later rows still run.
    EXPECT_EQ(write_frame(c.frame), c.text) << c.name;
    // Reads the expected text and not the writer's output, so the reader is tested on its own even
    // when the writer has just failed.
    const auto back = read<Frame>(c.text);
    // Has to be fatal, because the next line dereferences the result. It returns from this helper
    // alone: the rows after it are skipped, while the calling test goes on with its next
    // statement.
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message;
    // Catches a reader that accepts the text but drops or misplaces a member, which the comparison
    // of texts above cannot see.
    EXPECT_EQ(*back, c.frame) << c.name;
  }
}

// A text read, and the text the frame it reads as is written back as.
struct Lenient {
  // Says which leniency the row shows, and labels its failures.
  const char* name;
  // Valid JSON that differs from what the writer gives: members left out, null, reordered, unknown
  // or spaced out.
  std::string in;
  // The writer's own form of the same frame. For example, an `in` with `"path":null` has an `out`
  // with no `path` at all.
  std::string out;
};

// Judges what was read by writing it out again, so no frame has to be built by hand for each row.
// This leans on the round-trip tests, which tie the written text to the members of a frame.
template <class Frame>
void check_lenient(const std::vector<Lenient>& cases) {
  for (const auto& c : cases) {
    const auto frame = read<Frame>(c.in);
    // Guards the dereference below. The streamed `frame.error()` is evaluated only when the check
    // fails, which is when an error exists.
    ASSERT_TRUE(frame.has_value()) << c.name << ": " << frame.error().message;
    EXPECT_EQ(write_frame(*frame), c.out) << c.name;
  }
}

// A text refused, and the sentence it is refused with.
struct Refused {
  // Names the fault in the row's text, and labels its failures.
  const char* name;
  // Passed to the reader byte for byte, so it may be empty, cut short or hold more than one JSON
  // value.
  std::string in;
  // The whole message, compared for equality. Rewording a sentence in the reader means changing
  // the rows that quote it.
  std::string error;
};

// Passes a row only if the text is refused and for the stated reason. A refusal with a different
// sentence fails too, so a row cannot pass because of some other fault in its text.
template <class Frame>
void check_refused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    const auto frame = read<Frame>(c.in);
    // If the text was accepted after all, the failure shows what it was read as. `*frame` is
    // evaluated only on that path, where a value is present, and the check has to be fatal because
    // the next line needs an error.
    ASSERT_FALSE(frame.has_value()) << c.name << " read as " << write_frame(*frame);
    EXPECT_EQ(frame.error().message, c.error) << c.name;
  }
}

// Text that is not JSON is refused with the parser's own sentence.
std::string parse_error(std::string_view text) {
  // Asks the same parser for its sentence instead of quoting it, so the rows built on this keep to
  // the parser's wording when it changes.
  auto parsed = json::parse(text);
  // The marker covers a text that parses, where there is no error to ask for. A row using it would
  // then expect "(parsed)" and fail visibly as a mismatch.
  return parsed ? std::string("(parsed)") : parsed.error().message;
}

// One fixed request, built afresh on each call. Members not set here keep their defaults. The
// round-trip table uses it twice, once as a frame member and once as JSON text, and the two agree
// only because each call gives equal values.
protocol::StartRequest start_request() {
  protocol::StartRequest r;
  r.runtime = RuntimeId("claude");
  r.project = ProjectId("prj_one");
  r.directory = "/home/ada/repo";
  r.workspace_label = "repo";
  r.label = "claude 1";
  r.name = "agent-1";
  return r;
}

// Builds a file record with the fixed hash "h1", leaving only path and anchor to vary. The two
// empty optionals are written differently: without an anchor the text still holds `"anchor":null`,
// while the last member, empty here, does not appear at all.
protocol::FileContent card(std::string path, std::optional<std::string> anchor) {
  return protocol::FileContent{std::move(path), std::move(anchor), "h1", std::nullopt};
}

// Shows which empty values stay in the text. A missing `path` or project folder and an empty
// project list are left out, while empty `records` and `paths` are written as `[]` and a limit of
// 0 as `0`. The largest ask number, 18446744073709551615, is 2^64 - 1: held as a double it would
// round up to 2^64, so the row fails if the number ever loses its integer form.
TEST(PlugWire, EveryHostFrameIsWrittenAndReadBack) {
  // Spliced into the "start" row's expected text. That row therefore proves that the request is
  // nested unchanged under `request`, but not what the request's own members look like.
  const std::string request = json::to_text(start_request());
  // Raw strings keep `\n` as two characters, the JSON escape, while the plain literal in the frame
  // holds a real newline. The "deliver" row depends on that difference.
  check_written<ToMachine>({
      {"plugged", ToMachine::Plugged{MachineId("mch_ab12"), ProjectId("prj_one")},
       R"({"says":"plugged","machine":"mch_ab12","project":"prj_one"})"},
      {"refused with projects",
       ToMachine::Refused{"name a project",
                          {PlugProject{ProjectId("prj_one"), "One", "/srv/one"},
                           PlugProject{ProjectId("prj_two"), "Two", std::nullopt}}},
       R"({"says":"refused","message":"name a project","projects":[)"
       R"({"id":"prj_one","name":"One","folder":"/srv/one"},{"id":"prj_two","name":"Two"}]})"},
      {"refused without projects", ToMachine::Refused{"no such project", {}},
       R"({"says":"refused","message":"no such project"})"},
      {"list_directory without a path", ToMachine::Ask{1, MachineAsk::ListDirectory{}},
       R"({"says":"ask","ask":1,"of":{"ask":"list_directory"}})"},
      {"list_directory", ToMachine::Ask{2, MachineAsk::ListDirectory{"/tmp"}},
       R"({"says":"ask","ask":2,"of":{"ask":"list_directory","path":"/tmp"}})"},
      {"find_files with a limit of 0", ToMachine::Ask{3, MachineAsk::FindFiles{"/r", "ma", 0}},
       R"({"says":"ask","ask":3,"of":{"ask":"find_files","folder":"/r","query":"ma","limit":0}})"},
      {"view_at", ToMachine::Ask{4, MachineAsk::ViewAt{"/r/a.md"}},
       R"({"says":"ask","ask":4,"of":{"ask":"view_at","path":"/r/a.md"}})"},
      {"view", ToMachine::Ask{5, MachineAsk::View{card("a.md", "Intro")}},
       R"({"says":"ask","ask":5,"of":{"ask":"view","record":)"
       R"({"path":"a.md","anchor":"Intro","hash":"h1"}}})"},
      {"settled_views", ToMachine::Ask{6, MachineAsk::SettledViews{{card("a.md", std::nullopt)}}},
       R"({"says":"ask","ask":6,"of":{"ask":"settled_views","records":)"
       R"([{"path":"a.md","anchor":null,"hash":"h1"}]}})"},
      {"settled_views of none", ToMachine::Ask{7, MachineAsk::SettledViews{}},
       R"({"says":"ask","ask":7,"of":{"ask":"settled_views","records":[]}})"},
      {"git_word", ToMachine::Ask{8, MachineAsk::GitWord{"/r"}},
       R"({"says":"ask","ask":8,"of":{"ask":"git_word","folder":"/r"}})"},
      {"watch nothing", ToMachine::Ask{9, MachineAsk::Watch{}},
       R"({"says":"ask","ask":9,"of":{"ask":"watch","paths":[]}})"},
      {"watch", ToMachine::Ask{10, MachineAsk::Watch{{"/r", "/r/docs"}}},
       R"({"says":"ask","ask":10,"of":{"ask":"watch","paths":["/r","/r/docs"]}})"},
      {"sessions", ToMachine::Ask{11, MachineAsk::Sessions{1}},
       R"({"says":"ask","ask":11,"of":{"ask":"sessions","bridge":1}})"},
      {"deliver", ToMachine::Ask{12, MachineAsk::Deliver{0, SessionHandle("pane:3"), "go\n"}},
       R"({"says":"ask","ask":12,"of":{"ask":"deliver","bridge":0,"handle":"pane:3","text":"go\n"}})"},
      {"probe", ToMachine::Ask{13, MachineAsk::Probe{2}},
       R"({"says":"ask","ask":13,"of":{"ask":"probe","bridge":2}})"},
      {"can_start", ToMachine::Ask{14, MachineAsk::CanStart{0, RuntimeId("codex")}},
       R"({"says":"ask","ask":14,"of":{"ask":"can_start","bridge":0,"runtime":"codex"}})"},
      {"start", ToMachine::Ask{15, MachineAsk::Start{1, start_request()}},
       R"({"says":"ask","ask":15,"of":{"ask":"start","bridge":1,"request":)" + request + "}}"},
      {"watch_sessions",
       ToMachine::Ask{16, MachineAsk::WatchSessions{0, {SessionHandle("a"), SessionHandle("b")}}},
       R"({"says":"ask","ask":16,"of":{"ask":"watch_sessions","bridge":0,"handles":["a","b"]}})"},
      {"the largest ask number", ToMachine::Ask{18446744073709551615u, MachineAsk::Probe{0}},
       R"({"says":"ask","ask":18446744073709551615,"of":{"ask":"probe","bridge":0}})"},
  });
}

// Shortens the rows below: the answer kind converts to `MachineAnswer` at the call, is moved into
// the frame next to its ask number, and the whole converts to `FromMachine` on return.
FromMachine answer(std::uint64_t ask, MachineAnswer a) {
  return FromMachine::Answer{ask, std::move(a)};
}

// The plug's counterpart of the test above. Beyond the frames themselves it fixes how results are
// carried: success as `{"Ok":...}`, failure as `{"Err":...}`, with a bare string as the directory
// error and a tagged object as a bridge error.
TEST(PlugWire, EveryPlugFrameIsWrittenAndReadBack) {
  using Answer = MachineAnswer;
  // Shared by the "view" row and, twice over, by the "views" row. Its empty language is written as
  // `null`, unlike the optionals of a hello, which are left out.
  const protocol::FileView view{protocol::FileStatus::ok, "# A\n", "h2",
                                protocol::FileMedia::markdown, std::nullopt};
  // Has to be kept in step with `view` above by hand: it is the literal form of the same value,
  // spliced into the expected texts so that it is spelled out once.
  const std::string view_text =
      R"({"status":"ok","text":"# A\n","hash":"h2","media_type":"markdown","language":null})";
  // Holds one entry without a media type and one with it, to show that `media` is left out for the
  // directory and written for the file.
  const protocol::DirectoryListing listing{
      "/r", {protocol::DirectoryEntry{"docs", true, std::nullopt},
             protocol::DirectoryEntry{"a.md", false, protocol::FileMedia::markdown}}};
  // The changed files are a map from path to letter, so the text has an object, `{"a.md":"M"}`,
  // and not a list of pairs.
  const protocol::GitWord git{"main", 3, 1, {{"a.md", protocol::GitLetter::modified}}};
  // Leaves the session and the title empty on purpose: both must appear as `null` in the text.
  const protocol::BridgeSession session{SessionHandle("pane:3"), RuntimeId("claude"),
                                        std::nullopt, "/r", protocol::AgentState::idle,
                                        std::nullopt};
  // Here too the empty session is written as `null` between the handle and the workspace.
  const protocol::Started started{SessionHandle("pane:4"), std::nullopt, "ws-1"};

  // A default-made `Delivered` or `Probed` means success and is written as `{"Ok":null}`, whereas
  // a default `Git` is written as a plain `null` with no `Ok` around it. `Done` has no `said`
  // member at all.
  check_written<FromMachine>({
      {"hello in full",
       FromMachine::Hello{MachineId("mch_ab12"), "ada-laptop", "/home/ada/repo",
                          "/home/ada/repo", "git@example.org:ada/repo.git", "main",
                          ProjectId("prj_one"),
                          {PlugBridge{"acp", "local", false}, PlugBridge{"tavix", "/run/t.sock", true}}},
       R"({"says":"hello","machine":"mch_ab12","name":"ada-laptop","folder":"/home/ada/repo",)"
       R"("repository":"/home/ada/repo","remote":"git@example.org:ada/repo.git","branch":"main",)"
       R"("project":"prj_one","bridges":[{"name":"acp","address":"local","owns_terminals":false},)"
       R"({"name":"tavix","address":"/run/t.sock","owns_terminals":true}]})"},
      {"first hello outside git",
       FromMachine::Hello{std::nullopt, "box", "/srv/x", std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt, {}},
       R"({"says":"hello","name":"box","folder":"/srv/x","bridges":[]})"},
      {"directory listed", answer(1, Answer::Directory{listing}),
       R"({"says":"answer","ask":1,"answer":{"answer":"directory","said":{"Ok":{"path":"/r",)"
       R"("entries":[{"name":"docs","directory":true},)"
       R"({"name":"a.md","directory":false,"media":"markdown"}]}}}})"},
      {"directory refused",
       answer(2, Answer::Directory{std::unexpected(std::string("/nope does not exist"))}),
       R"({"says":"answer","ask":2,"answer":{"answer":"directory","said":{"Err":"/nope does not exist"}}})"},
      {"paths", answer(3, Answer::Paths{{"docs/a.md", "main.cpp"}}),
       R"({"says":"answer","ask":3,"answer":{"answer":"paths","said":["docs/a.md","main.cpp"]}})"},
      {"no paths", answer(4, Answer::Paths{}),
       R"({"says":"answer","ask":4,"answer":{"answer":"paths","said":[]}})"},
      {"view", answer(5, Answer::View{view}),
       R"({"says":"answer","ask":5,"answer":{"answer":"view","said":)" + view_text + "}}"},
      {"views", answer(6, Answer::Views{{view, view}}),
       R"({"says":"answer","ask":6,"answer":{"answer":"views","said":[)" + view_text + "," +
           view_text + "]}}"},
      {"git", answer(7, Answer::Git{git}),
       R"({"says":"answer","ask":7,"answer":{"answer":"git","said":)"
       R"({"branch":"main","added":3,"removed":1,"files":{"a.md":"M"}}}})"},
      {"git outside a repository", answer(8, Answer::Git{}),
       R"({"says":"answer","ask":8,"answer":{"answer":"git","said":null}})"},
      {"done", answer(9, Answer::Done{}), R"({"says":"answer","ask":9,"answer":{"answer":"done"}})"},
      {"says", answer(10, Answer::Says{true}),
       R"({"says":"answer","ask":10,"answer":{"answer":"says","said":true}})"},
      {"sessions", answer(11, Answer::Sessions{std::vector{session}}),
       R"({"says":"answer","ask":11,"answer":{"answer":"sessions","said":{"Ok":[{"handle":"pane:3",)"
       R"("runtime":"claude","session":null,"directory":"/r","state":"idle","title":null}]}}})"},
      {"sessions refused",
       answer(12, Answer::Sessions{std::unexpected(BridgeError{BridgeError::Busy{"try later"}})}),
       R"({"says":"answer","ask":12,"answer":{"answer":"sessions","said":)"
       R"({"Err":{"refused":"busy","detail":"try later"}}}})"},
      {"delivered", answer(13, Answer::Delivered{}),
       R"({"says":"answer","ask":13,"answer":{"answer":"delivered","said":{"Ok":null}}})"},
      {"delivery refused",
       answer(14, Answer::Delivered{std::unexpected(BridgeError{BridgeError::Blocked{"a dialog"}})}),
       R"({"says":"answer","ask":14,"answer":{"answer":"delivered","said":)"
       R"({"Err":{"refused":"blocked","detail":"a dialog"}}}})"},
      {"probed", answer(15, Answer::Probed{}),
       R"({"says":"answer","ask":15,"answer":{"answer":"probed","said":{"Ok":null}}})"},
      {"probe refused",
       answer(16, Answer::Probed{std::unexpected(
                      BridgeError{BridgeError::Unreachable{"tavix", "/run/t.sock", "no socket"}})}),
       R"({"says":"answer","ask":16,"answer":{"answer":"probed","said":{"Err":{"refused":"unreachable",)"
       R"("bridge":"tavix","address":"/run/t.sock","detail":"no socket"}}}})"},
      {"started", answer(17, Answer::Started{started}),
       R"({"says":"answer","ask":17,"answer":{"answer":"started","said":{"Ok":)"
       R"({"handle":"pane:4","session":null,"workspace":"ws-1"}}}})"},
      {"start refused",
       answer(18, Answer::Started{std::unexpected(BridgeError{BridgeError::NoKind{RuntimeId("x")}})}),
       R"({"says":"answer","ask":18,"answer":{"answer":"started","said":)"
       R"({"Err":{"refused":"no_kind","runtime":"x"}}}})"},
      {"changed", FromMachine::Changed{{"/r/a.md"}},
       R"({"says":"changed","paths":["/r/a.md"]})"},
      {"reported",
       FromMachine::Reported{1, protocol::BridgeEvent::Gone{SessionHandle("pane:3")}},
       R"({"says":"reported","bridge":1,"event":{"reported":"gone","handle":"pane:3"}})"},
  });
}

// Fixes what a reader forgives, separately for each direction. A fatal failure in the first table
// does not keep the second from running, since it leaves only the helper.
TEST(PlugWire, LeftOutMembersReadAsTheirDefaults) {
  // A `path` given as `null` and one left out end up as the same frame. Unknown members such as
  // `extra` are skipped, and do not come back when the frame is written.
  check_lenient<ToMachine>({
      {"refused without projects", R"({"message":"no","says":"refused"})",
       R"({"says":"refused","message":"no"})"},
      {"list_directory with a null path",
       R"({"says":"ask","ask":1,"of":{"ask":"list_directory","path":null}})",
       R"({"says":"ask","ask":1,"of":{"ask":"list_directory"}})"},
      {"other members skipped, spaces allowed",
       " {\"says\" : \"plugged\", \"extra\": [1], \"machine\":\"mch_a\",\"project\":\"prj_b\"}\n",
       R"({"says":"plugged","machine":"mch_a","project":"prj_b"})"},
  });
  // The "said before answer" row matters most for the reader: the value comes before the word that
  // tells its type, so it cannot be interpreted as it is met. Only some kinds forgive a missing
  // `said`: `git` reads it as null, while `paths` and `delivered` are refused in the malformed
  // table below. A `said` given to `done` is ignored.
  check_lenient<FromMachine>({
      {"hello without bridges", R"({"says":"hello","name":"box","folder":"/x"})",
       R"({"says":"hello","name":"box","folder":"/x","bridges":[]})"},
      {"git without said", R"({"says":"answer","ask":1,"answer":{"answer":"git"}})",
       R"({"says":"answer","ask":1,"answer":{"answer":"git","said":null}})"},
      {"said before answer", R"({"says":"answer","answer":{"said":false,"answer":"says"},"ask":2})",
       R"({"says":"answer","ask":2,"answer":{"answer":"says","said":false}})"},
      {"done with a said", R"({"says":"answer","ask":3,"answer":{"answer":"done","said":1}})",
       R"({"says":"answer","ask":3,"answer":{"answer":"done"}})"},
      {"result with another member", R"({"says":"answer","ask":4,"answer":{"answer":"probed","said":{"Ok":null,"note":1}}})",
       R"({"says":"answer","ask":4,"answer":{"answer":"probed","said":{"Ok":null}}})"},
  });
}

// The two directions do not share tags: `hello` is a valid frame from the plug, and is refused
// here as an unknown variant.
TEST(PlugWire, MalformedHostFramesAreRefusedWithTheirSentence) {
  // The word `ask` names two things, the number in the frame and the kind inside `of`. The "ask
  // without number" row shows that the inner one does not stand in for the outer. The
  // unknown-variant sentences list the accepted words in order, so a new kind of ask has to be
  // added there as well. For numbers, -1 is an invalid value, while "5" and 0.5 are invalid types.
  check_refused<ToMachine>({
      {"not JSON", "{\"says\":", parse_error("{\"says\":")},
      {"an array", R"(["plugged","mch_a","prj_b"])",
       "invalid type: sequence, expected internally tagged enum ToMachine"},
      {"a string", R"("plugged")",
       "invalid type: string \"plugged\", expected internally tagged enum ToMachine"},
      {"no tag", R"({"machine":"mch_a","project":"prj_b"})", "missing field `says`"},
      {"tag twice", R"({"says":"plugged","says":"plugged","machine":"mch_a","project":"prj_b"})",
       "duplicate field `says`"},
      {"unknown tag", R"({"says":"hello","name":"x","folder":"/"})",
       "unknown variant `hello`, expected one of `plugged`, `refused`, `ask`"},
      {"numeric tag", R"({"says":0,"machine":"mch_a","project":"prj_b"})",
       "invalid type: integer `0`, expected variant identifier"},
      {"missing machine", R"({"says":"plugged","project":"prj_b"})", "missing field `machine`"},
      {"missing message", R"({"says":"refused","projects":[]})", "missing field `message`"},
      {"project without name", R"({"says":"refused","message":"m","projects":[{"id":"prj_a"}]})",
       "missing field `name`"},
      {"ask without of", R"({"says":"ask","ask":1})", "missing field `of`"},
      {"ask without number", R"({"says":"ask","of":{"ask":"probe","bridge":0}})",
       "missing field `ask`"},
      {"ask number twice", R"({"says":"ask","ask":1,"ask":2,"of":{"ask":"probe","bridge":0}})",
       "duplicate field `ask`"},
      {"negative ask number", R"({"says":"ask","ask":-1,"of":{"ask":"probe","bridge":0}})",
       "invalid value: integer `-1`, expected u64"},
      {"unknown ask", R"({"says":"ask","ask":1,"of":{"ask":"format_disk"}})",
       "unknown variant `format_disk`, expected one of `list_directory`, `find_files`, "
       "`view_at`, `view`, `settled_views`, `git_word`, `watch`, `sessions`, `deliver`, "
       "`probe`, `can_start`, `start`, `watch_sessions`"},
      {"find_files without limit", R"({"says":"ask","ask":1,"of":{"ask":"find_files","folder":"/","query":"a"}})",
       "missing field `limit`"},
      {"limit as text", R"({"says":"ask","ask":1,"of":{"ask":"find_files","folder":"/","query":"a","limit":"5"}})",
       "invalid type: string \"5\", expected u64"},
      {"settled_views without records", R"({"says":"ask","ask":1,"of":{"ask":"settled_views"}})",
       "missing field `records`"},
      {"watch without paths", R"({"says":"ask","ask":1,"of":{"ask":"watch"}})",
       "missing field `paths`"},
      {"watch_sessions without handles", R"({"says":"ask","ask":1,"of":{"ask":"watch_sessions","bridge":0}})",
       "missing field `handles`"},
      {"bridge as a fraction", R"({"says":"ask","ask":1,"of":{"ask":"probe","bridge":0.5}})",
       "invalid type: floating point `0.5`, expected u64"},
      {"deliver without text", R"({"says":"ask","ask":1,"of":{"ask":"deliver","bridge":0,"handle":"h"}})",
       "missing field `text`"},
  });
}

// Adds the rules for results to the checks on tags and members: a result is an object holding
// exactly one of `Ok` and `Err`, neither of them repeated, and an `Ok` without a value must be
// `null`.
TEST(PlugWire, MalformedPlugFramesAreRefusedWithTheirSentence) {
  // One text carries one frame, so a second value after the first is refused by the parser itself.
  // "answer without answer" and "answer without its kind" expect the same sentence because the
  // frame's member and the tag inside it are both called `answer`.
  check_refused<FromMachine>({
      {"empty text", "", parse_error("")},
      {"two frames in one text", "{\"says\":\"changed\",\"paths\":[]}{}",
       parse_error("{\"says\":\"changed\",\"paths\":[]}{}")},
      {"null", "null", "invalid type: null, expected internally tagged enum FromMachine"},
      {"unknown tag", R"({"says":"plugged","machine":"mch_a","project":"prj_b"})",
       "unknown variant `plugged`, expected one of `hello`, `answer`, `changed`, `reported`"},
      {"hello without folder", R"({"says":"hello","name":"box"})", "missing field `folder`"},
      {"hello with a null name", R"({"says":"hello","name":null,"folder":"/"})",
       "invalid type: null, expected a string"},
      {"bridge without owns_terminals",
       R"({"says":"hello","name":"b","folder":"/","bridges":[{"name":"acp","address":"x"}]})",
       "missing field `owns_terminals`"},
      {"answer without answer", R"({"says":"answer","ask":1})", "missing field `answer`"},
      {"answer without its kind", R"({"says":"answer","ask":1,"answer":{"said":true}})",
       "missing field `answer`"},
      {"unknown answer", R"({"says":"answer","ask":1,"answer":{"answer":"maybe"}})",
       "unknown variant `maybe`, expected one of `directory`, `paths`, `view`, `views`, "
       "`git`, `done`, `says`, `sessions`, `delivered`, `probed`, `started`"},
      {"paths without said", R"({"says":"answer","ask":1,"answer":{"answer":"paths"}})",
       "missing field `said`"},
      {"delivered without said", R"({"says":"answer","ask":1,"answer":{"answer":"delivered"}})",
       "missing field `said`"},
      {"said twice", R"({"says":"answer","ask":1,"answer":{"answer":"says","said":true,"said":false}})",
       "duplicate field `said`"},
      {"says as text", R"({"says":"answer","ask":1,"answer":{"answer":"says","said":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {"result not an object", R"({"says":"answer","ask":1,"answer":{"answer":"probed","said":null}})",
       "invalid type: null, expected a result"},
      {"result empty", R"({"says":"answer","ask":1,"answer":{"answer":"probed","said":{}}})",
       "missing field `Ok` or `Err`"},
      {"result both", R"({"says":"answer","ask":1,"answer":{"answer":"probed","said":{"Ok":null,"Err":{"refused":"busy","detail":"x"}}}})",
       "a result holds `Ok` or `Err`, not both"},
      {"Ok twice", R"({"says":"answer","ask":1,"answer":{"answer":"probed","said":{"Ok":null,"Ok":null}}})",
       "duplicate field `Ok`"},
      {"Ok with a value where none is", R"({"says":"answer","ask":1,"answer":{"answer":"probed","said":{"Ok":true}}})",
       "invalid type: boolean `true`, expected null"},
      {"directory error not a string", R"({"says":"answer","ask":1,"answer":{"answer":"directory","said":{"Err":{"refused":"busy","detail":"x"}}}})",
       "invalid type: map, expected a string"},
      {"unknown bridge error", R"({"says":"answer","ask":1,"answer":{"answer":"started","said":{"Err":{"refused":"tired"}}}})",
       "unknown variant `tired`, expected one of `unreachable`, `blocked`, `busy`, `gone`, "
       "`no_kind`, `sign_in`, `protocol`"},
      {"changed without paths", R"({"says":"changed"})", "missing field `paths`"},
      {"reported without event", R"({"says":"reported","bridge":0})", "missing field `event`"},
      {"negative bridge", R"({"says":"reported","bridge":-2,"event":{"reported":"gone","handle":"h"}})",
       "invalid value: integer `-2`, expected u64"},
  });
}

// Only operations read the array form and numeric tags: a nested ask, answer
// or bridge event in either form is refused, as is a frame's own tag.
TEST(PlugWire, NestedAsksAndAnswersReadTheirObjectFormAlone) {
  // The numbers are real positions, so these rows would read well if indexes were accepted.
  // Counting from 0 in the list of asks, 9 is `probe`, and `[9,0]` would be a probe of bridge 0.
  // Likewise 2 is `ask` among the host's frames.
  check_refused<ToMachine>({
      {"ask as an array", R"({"says":"ask","ask":1,"of":["probe",0]})",
       "invalid type: sequence, expected internally tagged enum MachineAsk"},
      {"ask as an array of its index", R"({"says":"ask","ask":1,"of":[9,0]})",
       "invalid type: sequence, expected internally tagged enum MachineAsk"},
      {"ask with a numeric tag", R"({"says":"ask","ask":1,"of":{"ask":9,"bridge":0}})",
       "invalid type: integer `9`, expected variant identifier"},
      {"frame with a numeric tag around an ask", R"({"says":2,"ask":1,"of":{"ask":"probe","bridge":0}})",
       "invalid type: integer `2`, expected variant identifier"},
  });
  // Again the indexes point at real kinds: counting from 0, 5 is `done` among the answers, which
  // needs no `said`, and 2 is `busy` among the bridge errors, which takes the `detail` given. The
  // refusal is thus due to the form and not to an unknown kind.
  check_refused<FromMachine>({
      {"answer as an array", R"({"says":"answer","ask":1,"answer":["says",true]})",
       "invalid type: sequence, expected internally tagged enum MachineAnswer"},
      {"answer as an array of its index", R"({"says":"answer","ask":1,"answer":[5]})",
       "invalid type: sequence, expected internally tagged enum MachineAnswer"},
      {"answer with a numeric tag", R"({"says":"answer","ask":1,"answer":{"answer":5}})",
       "invalid type: integer `5`, expected variant identifier"},
      {"bridge error with a numeric tag",
       R"({"says":"answer","ask":1,"answer":{"answer":"probed","said":{"Err":{"refused":2,"detail":"x"}}}})",
       "invalid type: integer `2`, expected variant identifier"},
      {"bridge event as an array", R"({"says":"reported","bridge":0,"event":["gone","h"]})",
       "invalid type: sequence, expected internally tagged enum BridgeEvent"},
      {"frame as an array", R"(["answer",1,{"answer":"done"}])",
       "invalid type: sequence, expected internally tagged enum FromMachine"},
  });
}

// Tries `answers` on the full table of 13 asks by 11 answer kinds, 143 pairs, and expects true for
// 13 of them. Two kinds serve two asks each: `view` answers both `view_at` and `view`, and `done`
// answers both `watch` and `watch_sessions`.
TEST(PlugWire, EachAskIsAnsweredByItsOwnKindAlone) {
  // Default-made, as only the kind of each ask counts here. The order has to follow `pairs` below,
  // because the two are walked by one index.
  const std::vector<MachineAsk> asks = {
      MachineAsk::ListDirectory{}, MachineAsk::FindFiles{}, MachineAsk::ViewAt{},
      MachineAsk::View{},          MachineAsk::SettledViews{}, MachineAsk::GitWord{},
      MachineAsk::Watch{},         MachineAsk::Sessions{},  MachineAsk::Deliver{},
      MachineAsk::Probe{},         MachineAsk::CanStart{},  MachineAsk::Start{},
      MachineAsk::WatchSessions{},
  };
  // The order is free here, since each kind is matched by its word and not by its position. A new
  // answer kind has to be added by hand, or it goes untested.
  const std::vector<MachineAnswer> kinds = {
      MachineAnswer::Directory{}, MachineAnswer::Paths{},     MachineAnswer::View{},
      MachineAnswer::Views{},     MachineAnswer::Git{},       MachineAnswer::Done{},
      MachineAnswer::Says{},      MachineAnswer::Sessions{},  MachineAnswer::Delivered{},
      MachineAnswer::Probed{},    MachineAnswer::Started{},
  };
  // The one answer kind each ask takes, by its word.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"list_directory", "directory"}, {"find_files", "paths"}, {"view_at", "view"},
      {"view", "view"},                {"settled_views", "views"}, {"git_word", "git"},
      {"watch", "done"},               {"sessions", "sessions"}, {"deliver", "delivered"},
      {"probe", "probed"},             {"can_start", "says"},   {"start", "started"},
      {"watch_sessions", "done"},
  };
  // Fatal, because the loop indexes `pairs` with positions taken from `asks`; a shorter `pairs`
  // would be read past its end.
  ASSERT_EQ(asks.size(), pairs.size());
  for (std::size_t i = 0; i < asks.size(); ++i) {
    // Takes the ask's word from its own JSON tag, so the test needs no second table of names. The
    // word is copied into a string, as the temporary JSON value is gone after this statement.
    const std::string ask = json::to_value(asks[i]).as_object().find("ask")->as_string();
    // Proves that row `i` of both lists means the same ask. If they drifted apart, the checks
    // below would compare against the wrong kind, so the test stops here.
    ASSERT_EQ(ask, pairs[i].first);
    for (const auto& kind : kinds) {
      const std::string word = json::to_value(kind).as_object().find("answer")->as_string();
      // Compares two booleans, so it fails both when the right kind is turned down and when a
      // wrong one is let through. For `view_at`, `view` must give true and `views` must give
      // false.
      EXPECT_EQ(answers(asks[i], kind), word == pairs[i].second) << ask << " answered by " << word;
    }
  }
}

}  // namespace
}  // namespace corvane::plug
