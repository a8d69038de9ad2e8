/*
 * Exercises the session ledger at two levels: the sessions.json text it saves and loads, and the
 * operations that change its records. The file tests fill ledgers through seed and discover, save
 * them into a scratch directory and compare bytes, or compare whole ledgers by equality. The
 * operation tests work in memory on records dated far in the past, so a moved last_seen_at shows
 * which calls stamp a session. The last test joins the two: after a long random run of operations,
 * the text assembled in pieces must equal the text written whole.
 */
#include "corvane/host_core/sessions.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "host_support.hpp"

namespace corvane::host_core {
namespace {

namespace fs = std::filesystem;
using protocol::Capabilities;
using protocol::Capability;
using protocol::RuntimeId;
using protocol::Timestamp;
using testing::CapturedLog;
using testing::file_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// Far enough back that a stamp taken from the clock is later: EXPECT_GT against it shows that an
// operation stamped the record, EXPECT_EQ that it did not.
const Timestamp kLongAgo("2020-01-01T00:00:00.000Z");

// Builds a disconnected record and leaves the optional members unset. Tests that need a connected
// session set the flag on the result before seeding it.
SessionInfo plain(const std::string& id, const std::string& runtime = "codex") {
  SessionInfo info;
  info.id = SessionId(id);
  info.runtime = RuntimeId(runtime);
  info.connected = false;
  info.started_at = kLongAgo;
  info.last_seen_at = kLongAgo;
  return info;
}

// Starts from plain and fills what that left unset, with values that can be told apart in the
// saved text: the two times differ, one command has a hint and the other none, and prj_b stands
// before prj_a, so a writer that sorted the projects would fail the byte comparison.
SessionInfo every_member(const std::string& id) {
  SessionInfo info = plain(id, "claude");
  info.label = "Refactor";
  info.origin = "terminal";
  info.connected = true;
  info.in_turn = true;
  info.started_at = Timestamp("2026-01-02T03:04:05.006Z");
  info.last_seen_at = Timestamp("2026-01-02T03:04:07.000Z");
  info.state = AgentState::working;
  info.commands = {RuntimeCommand{"review", "Review the diff", "[file]", "project"},
                   RuntimeCommand{"plan", "Plan the work", std::nullopt, "user"}};
  info.title = "Tidy the parser";
  info.repo = "/work/repo";
  info.projects = {ProjectId("prj_b"), ProjectId("prj_a")};
  info.machine = MachineId("mch_other");
  info.capabilities = Capabilities{{Capability::turns, Capability::prompt}};
  return info;
}

// Empty containers stay on their member's line, and the text ends at the closing brace without a
// newline.
TEST(SessionLedgerFile, EmptyLedgerIsOneMemberPerLine) {
  EXPECT_EQ(SessionLedger{}.to_text(),
            "{\n"
            "  \"sessions\": {},\n"
            "  \"discovered\": [],\n"
            "  \"listed\": []\n"
            "}");
}

// Pins the layout of the file. An absent label or origin is written as null, while an absent
// state, title, machine and the like is left out, as s-plain shows beside s-full. Records stand in
// id order, not in the order they were seeded: s-plain goes in first but s-full is written first.
// Being listed does not make a seeded session discovered, so only s-seen is in both lists.
TEST(SessionLedgerFile, EveryOptionalMemberPresentAndAbsentByteForByte) {
  ScratchDir dir;
  SessionLedger ledger;
  ledger.seed(plain("s-plain"));
  ledger.seed(every_member("s-full"));
  // Listed without a change: same title and machine, an origin already held.
  EXPECT_EQ(ledger.discover(SessionId("s-full"), RuntimeId("claude"), "elsewhere", "Tidy the parser",
                            MachineId("mch_other")),
            (Discovery{false, false}));
  // First met through a listing: discovered, stamped now.
  ledger.discover(SessionId("s-seen"), RuntimeId("acp"), std::nullopt, std::nullopt, protocol::host_machine());
  // This stamp comes from the clock, so it is read back and spliced into the expected text, where
  // both times of the new record must be this one value.
  const std::string seen_at = ledger.get(SessionId("s-seen"))->started_at.text();
  ASSERT_TRUE(ledger.save(dir.path()));
  EXPECT_EQ(file_bytes(dir.path() / "sessions.json"),
            "{\n"
            "  \"sessions\": {\n"
            "    \"s-full\": {\n"
            "      \"id\": \"s-full\",\n"
            "      \"runtime\": \"claude\",\n"
            "      \"label\": \"Refactor\",\n"
            "      \"origin\": \"terminal\",\n"
            "      \"connected\": true,\n"
            "      \"in_turn\": true,\n"
            "      \"started_at\": \"2026-01-02T03:04:05.006Z\",\n"
            "      \"last_seen_at\": \"2026-01-02T03:04:07.000Z\",\n"
            "      \"state\": \"working\",\n"
            "      \"commands\": [\n"
            "        {\n"
            "          \"name\": \"review\",\n"
            "          \"description\": \"Review the diff\",\n"
            "          \"hint\": \"[file]\",\n"
            "          \"scope\": \"project\"\n"
            "        },\n"
            "        {\n"
            "          \"name\": \"plan\",\n"
            "          \"description\": \"Plan the work\",\n"
            "          \"hint\": null,\n"
            "          \"scope\": \"user\"\n"
            "        }\n"
            "      ],\n"
            "      \"title\": \"Tidy the parser\",\n"
            "      \"repo\": \"/work/repo\",\n"
            "      \"projects\": [\n"
            "        \"prj_b\",\n"
            "        \"prj_a\"\n"
            "      ],\n"
            "      \"machine\": \"mch_other\",\n"
            "      \"capabilities\": [\n"
            "        \"turns\",\n"
            "        \"prompt\"\n"
            "      ]\n"
            "    },\n"
            "    \"s-plain\": {\n"
            "      \"id\": \"s-plain\",\n"
            "      \"runtime\": \"codex\",\n"
            "      \"label\": null,\n"
            "      \"origin\": null,\n"
            "      \"connected\": false,\n"
            "      \"in_turn\": false,\n"
            "      \"started_at\": \"2020-01-01T00:00:00.000Z\",\n"
            "      \"last_seen_at\": \"2020-01-01T00:00:00.000Z\"\n"
            "    },\n"
            "    \"s-seen\": {\n"
            "      \"id\": \"s-seen\",\n"
            "      \"runtime\": \"acp\",\n"
            "      \"label\": null,\n"
            "      \"origin\": null,\n"
            "      \"connected\": true,\n"
            "      \"in_turn\": false,\n"
            "      \"started_at\": \"" + seen_at + "\",\n"
            "      \"last_seen_at\": \"" + seen_at + "\"\n"
            "    }\n"
            "  },\n"
            "  \"discovered\": [\n"
            "    \"s-seen\"\n"
            "  ],\n"
            "  \"listed\": [\n"
            "    \"s-full\",\n"
            "    \"s-seen\"\n"
            "  ]\n"
            "}");
  // The members left out of s-plain have to load as unset again for the two ledgers to compare
  // equal.
  EXPECT_EQ(SessionLedger::load(dir.path()), ledger);
}

// A record may lack label, origin and capabilities, the top level may lack discovered and listed,
// and unknown members may stand in either place; none of this makes the text unreadable.
TEST(SessionLedgerFile, MissingMembersAndCapabilitiesReadAsEmptyAndFull) {
  const auto ledger = SessionLedger::from_text(
      R"({"sessions": {"s1": {"id": "s1", "runtime": "codex", "connected": true, "in_turn": false,
          "started_at": "2026-01-01T00:00:00.000Z", "last_seen_at": "2026-01-01T00:00:00.000Z",
          "unknown": 1}}, "other": []})");
  ASSERT_TRUE(ledger) << ledger.error();
  const SessionInfo* s1 = ledger->get(SessionId("s1"));
  ASSERT_NE(s1, nullptr);
  // No capabilities member means the full set, and the full set is left out again on writing, so
  // reading and saving does not add the member to a record that had none.
  EXPECT_EQ(s1->capabilities, Capabilities::full());
  EXPECT_TRUE(ledger->listed().empty());
  EXPECT_EQ(ledger->to_text().find("capabilities"), std::string::npos);
  // An object without members is a valid empty ledger, unlike an empty file, which the test of
  // unreadable files counts as damage.
  EXPECT_EQ(SessionLedger::from_text("{}").value(), SessionLedger{});
}

// A directory that does not exist is an ordinary way to start: the result is empty and nothing is
// logged, whereas a file that is there but cannot be read brings a warning.
TEST(SessionLedgerFile, MissingFileLoadsEmptyWithoutALine) {
  ScratchDir dir;
  CapturedLog log;
  EXPECT_EQ(SessionLedger::load(dir.path() / "never-made"), SessionLedger{});
  EXPECT_EQ(log.text(), "");
}

// Each of these loads as empty, and the file is kept aside rather than lost
// at the next save.
TEST(SessionLedgerFile, UnreadableFileIsKeptAsideWithAWarning) {
  // The cases fail at different depths: no JSON at all, JSON that breaks off, a member of the
  // wrong kind, a record without a required member, and a name given twice. The record lacking
  // last_seen_at spoils the whole file; it is not skipped or filled with a default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty file", ""},
      {"not json", "sessions: none"},
      {"cut short", R"({"sessions": {"s1": {"id": "s1")"},
      {"sessions not an object", R"({"sessions": []})"},
      {"record lacking last_seen_at",
       R"({"sessions": {"s1": {"id": "s1", "runtime": "x", "connected": true, "in_turn": false,
           "started_at": "2026-01-01T00:00:00.000Z"}}})"},
      {"duplicated member", R"({"listed": [], "listed": []})"},
  };
  for (const auto& [name, text] : cases) {
    // A new directory for each case, so that the .bad file found below comes from this case and
    // not from the one before.
    ScratchDir dir;
    write_bytes(dir.path() / "sessions.json", text);
    // Made before the load, so that the warning logged there is captured.
    CapturedLog log;
    EXPECT_EQ(SessionLedger::load(dir.path()), SessionLedger{}) << name;
    // The file is moved, not copied: its old name must be free and its bytes unchanged under the
    // new one.
    EXPECT_FALSE(fs::exists(dir.path() / "sessions.json")) << name;
    EXPECT_EQ(file_bytes(dir.path() / "sessions.json.bad"), text) << name;
    // What follows err= depends on the case, so only the fixed start of the line is looked for.
    EXPECT_NE(log.text().find("warning could not read the session ledger; kept it aside and started empty err="),
              std::string::npos)
        << name << ": " << log.text();
  }
}

// A regular file stands where the directory should be, so nothing can be created beneath it. The
// save has to report this through its result, with the path in the message, and leave the records
// in memory as they were.
TEST(SessionLedgerFile, SaveFailsWhenTheDataDirectoryIsAFile) {
  ScratchDir dir;
  write_bytes(dir.path() / "plain", "x");
  SessionLedger ledger;
  ledger.seed(plain("s1"));
  const auto saved = ledger.save(dir.path() / "plain");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("plain"), std::string::npos) << saved.error().message;
  EXPECT_EQ(ledger.get(SessionId("s1"))->id, SessionId("s1"));
}

// A writer killed at any moment of a save leaves a ledger that loads whole:
// the one saved before, or the one being saved.
TEST(SessionLedgerFile, CrashWhileSavingLeavesThePreviousLedgerReadable) {
  ScratchDir dir;
  SessionLedger first;
  SessionLedger second;
  // Four hundred records make a save long enough for a kill to land inside it. The ids and
  // contents of the two ledgers differ throughout, so a mixture of both could equal neither.
  for (int i = 0; i < 400; ++i) {
    first.seed(every_member("s" + std::to_string(i)));
    second.seed(plain("t" + std::to_string(i)));
  }
  ASSERT_TRUE(first.save(dir.path()));
  // The fixed seed repeats the sequence of delays, but where in a save each kill lands still
  // depends on scheduling.
  std::mt19937 random(20261217);
  for (int cycle = 0; cycle < 30; ++cycle) {
    // The child saves the two ledgers in turn until it is killed, 0 to 15 ms later. It must not
    // leave its loop: it would go on with the parent's test in a second process and run the
    // parent's destructors there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        (void)second.save(dir.path());
        (void)first.save(dir.path());
      }
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 15'000)(random));
    ::kill(child, SIGKILL);
    // Waiting for the child ensures that no writer is still at work when the ledger is loaded, and
    // leaves no zombie behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    CapturedLog log;
    const SessionLedger loaded = SessionLedger::load(dir.path());
    EXPECT_TRUE(loaded == first || loaded == second) << "cycle " << cycle << ": " << log.text();
    // A .bad file would mean that a half-written ledger had stood under the real name. The test
    // stops there because the directory is shared by the cycles, and the leftover would fail the
    // later ones too.
    ASSERT_FALSE(fs::exists(dir.path() / "sessions.json.bad")) << "cycle " << cycle;
  }
  // The dead writers' temporary files are never read as the ledger.
  ASSERT_TRUE(second.save(dir.path()));
  EXPECT_EQ(SessionLedger::load(dir.path()), second);
}

// Operations.

TEST(SessionLedger, NoteAppliesEachEventKind) {
  // One row of the table: the flags of the record before the event, whether a listing has named
  // the session, and the flags expected afterwards. The first two rows differ in their outcome
  // only through listed: with the same flags before, SessionEnded leaves the listed session
  // connected and disconnects the other, and clears in_turn in both.
  struct Case {
    std::string name;
    bool listed;
    bool connected_before;
    bool in_turn_before;
    AgentEventKind event;
    bool connected_after;
    bool in_turn_after;
  };
  const std::vector<Case> cases = {
      {"session_ended of a listed session keeps it connected", true, true, true,
       AgentEventKind::SessionEnded{}, true, false},
      {"session_ended of an unlisted session disconnects it", false, true, true,
       AgentEventKind::SessionEnded{"done"}, false, false},
      {"turn_started connects a disconnected session", false, false, false, AgentEventKind::TurnStarted{}, true,
       true},
      {"turn_ended leaves the connection", false, true, true, AgentEventKind::TurnEnded{}, true, false},
  };
  for (const auto& c : cases) {
    SessionLedger ledger;
    SessionInfo info = plain("s1");
    info.connected = c.connected_before;
    info.in_turn = c.in_turn_before;
    ledger.seed(info);
    // Listing a session that is already known, with the same absent title and machine, changes
    // nothing in its record, so the flags of the row still hold when the event arrives.
    if (c.listed) ledger.discover(SessionId("s1"), RuntimeId("codex"), std::nullopt, std::nullopt, std::nullopt);
    const SessionInfo noted = ledger.note(SessionId("s1"), RuntimeId("codex"), c.event);
    EXPECT_EQ(noted.connected, c.connected_after) << c.name;
    EXPECT_EQ(noted.in_turn, c.in_turn_after) << c.name;
    EXPECT_GT(noted.last_seen_at, kLongAgo) << c.name;
    // What note returns must equal the record the ledger holds, so a caller can pass it on without
    // another lookup.
    EXPECT_EQ(*ledger.get(SessionId("s1")), noted) << c.name;
  }
}

// Three ways an event can meet the ledger: a start over a known session, a first event of a
// discovered one, and an event for an id never seen.
TEST(SessionLedger, SessionStartedRewritesTheRecordButKeepsAnOriginWhenNoneIsGiven) {
  SessionLedger ledger;
  SessionInfo info = every_member("s1");
  info.connected = false;
  ledger.seed(info);
  ledger.discover(SessionId("s2"), RuntimeId("acp"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ledger.is_discovered(SessionId("s2")));

  // The runtime inside the event wins over the one passed beside it: codex, not claude. The
  // missing label wipes "Refactor", but the missing origin leaves "terminal" in place.
  const SessionInfo started = ledger.note(
      SessionId("s1"), RuntimeId("claude"),
      AgentEventKind::SessionStarted{RuntimeId("codex"), std::nullopt, std::nullopt, Capabilities::none()});
  EXPECT_EQ(started.runtime, RuntimeId("codex"));
  EXPECT_EQ(started.label, std::nullopt);
  EXPECT_EQ(started.origin, "terminal");
  EXPECT_TRUE(started.connected);
  EXPECT_EQ(started.capabilities, Capabilities::none());

  // The first event of its own takes a session out of the discovered ids, but it stays among the
  // listed ones.
  const SessionInfo first = ledger.note(SessionId("s2"), RuntimeId("acp"), AgentEventKind::TurnStarted{});
  EXPECT_FALSE(ledger.is_discovered(SessionId("s2")));
  EXPECT_TRUE(ledger.is_listed(SessionId("s2")));
  EXPECT_TRUE(first.in_turn);

  // TurnEnded names no runtime here, so the argument supplies it. A record made this way is
  // connected, has full capabilities and takes both times from one stamp.
  const SessionInfo fresh = ledger.note(SessionId("s3"), RuntimeId("mcp"), AgentEventKind::TurnEnded{});
  EXPECT_EQ(fresh.runtime, RuntimeId("mcp"));
  EXPECT_TRUE(fresh.connected);
  EXPECT_EQ(fresh.started_at, fresh.last_seen_at);
  EXPECT_EQ(fresh.capabilities, Capabilities::full());
}

// The flags of Discovery say, in order, whether the record changed and whether the session was new
// to the ledger: a repeated title gives {false, false}, a new title {true, false}, an unknown id
// {true, true}.
TEST(SessionLedger, DiscoverReportsChangesAndStampsOnlyThen) {
  SessionLedger ledger;
  SessionInfo known = plain("s1");
  known.connected = true;
  known.title = "Old";
  known.machine = MachineId("mch_far");
  ledger.seed(known);
  const SessionId s1("s1");
  const RuntimeId other("another");

  // With the same title and machine and no origin offered, the call only adds s1 to the listed
  // ids, so last_seen_at must not move.
  EXPECT_EQ(ledger.discover(s1, other, std::nullopt, "Old", MachineId("mch_far")), (Discovery{false, false}));
  EXPECT_EQ(ledger.get(s1)->last_seen_at, kLongAgo);
  EXPECT_TRUE(ledger.is_listed(s1));
  EXPECT_FALSE(ledger.is_discovered(s1));

  // The new title is a change and so stamps the record. The runtime passed also differs from the
  // recorded one, but it is not taken over for a known session.
  EXPECT_EQ(ledger.discover(s1, other, std::nullopt, "New", MachineId("mch_far")), (Discovery{true, false}));
  EXPECT_GT(ledger.get(s1)->last_seen_at, kLongAgo);
  EXPECT_EQ(ledger.get(s1)->title, "New");
  EXPECT_EQ(ledger.get(s1)->runtime, RuntimeId("codex"));

  // The host's own machine is never recorded and clears a recorded one.
  EXPECT_EQ(ledger.discover(s1, other, "pane", "New", protocol::host_machine()), (Discovery{true, false}));
  EXPECT_EQ(ledger.get(s1)->machine, std::nullopt);
  EXPECT_EQ(ledger.get(s1)->origin, "pane");
  // An origin is never replaced; an absent title clears the title.
  EXPECT_EQ(ledger.discover(s1, other, "other pane", std::nullopt, std::nullopt), (Discovery{true, false}));
  EXPECT_EQ(ledger.get(s1)->origin, "pane");
  EXPECT_EQ(ledger.get(s1)->title, std::nullopt);

  // For an unknown id there is no record to keep to, so runtime, origin and machine are all taken
  // from the arguments.
  EXPECT_EQ(ledger.discover(SessionId("s2"), other, "o", "t", MachineId("mch_far")), (Discovery{true, true}));
  const SessionInfo* s2 = ledger.get(SessionId("s2"));
  EXPECT_EQ(s2->runtime, other);
  EXPECT_EQ(s2->origin, "o");
  EXPECT_EQ(s2->machine, MachineId("mch_far"));
  EXPECT_TRUE(ledger.is_discovered(SessionId("s2")));
  // s1 was listed four times but appears once, ahead of s2.
  EXPECT_EQ(ledger.listed(), (std::vector<SessionId>{s1, SessionId("s2")}));
}

// These calls return the record when they changed something worth telling and nullopt otherwise.
// An unknown id, a repeated value and a move of last_seen_at alone all count as nothing to tell.
TEST(SessionLedger, GoneAtTheDoorAndSetState) {
  SessionLedger ledger;
  const SessionId s1("s1");
  EXPECT_EQ(ledger.gone(s1), std::nullopt);
  SessionInfo unlisted = plain("s0");
  unlisted.connected = true;
  ledger.seed(unlisted);
  EXPECT_EQ(ledger.gone(SessionId("s0")), std::nullopt) << "a session no bridge listed";

  ledger.discover(s1, RuntimeId("acp"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ledger.set_state(s1, AgentState::working));
  EXPECT_EQ(ledger.set_state(s1, AgentState::working), std::nullopt);
  // gone disconnects the session and clears its state, here working, but the id stays listed. The
  // second call finds it already disconnected and so reports nothing.
  const auto first = ledger.gone(s1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->connected);
  EXPECT_EQ(first->state, std::nullopt);
  EXPECT_EQ(ledger.gone(s1), std::nullopt);
  EXPECT_TRUE(ledger.is_listed(s1));

  // Disconnected: the reading is not taken, but the session was seen.
  SessionInfo away = plain("s2");
  ledger.seed(away);
  EXPECT_EQ(ledger.at_the_door(SessionId("s2"), AgentState::working), std::nullopt);
  EXPECT_GT(ledger.get(SessionId("s2"))->last_seen_at, kLongAgo);
  EXPECT_EQ(ledger.get(SessionId("s2"))->state, std::nullopt);

  // s0 is connected, so its reading is taken although no listing ever named it; the same reading
  // again is no change.
  EXPECT_EQ(ledger.at_the_door(SessionId("s0"), AgentState::blocked)->state, AgentState::blocked);
  EXPECT_EQ(ledger.at_the_door(SessionId("s0"), AgentState::blocked), std::nullopt);
  EXPECT_EQ(ledger.at_the_door(SessionId("nobody"), AgentState::idle), std::nullopt);
  EXPECT_EQ(ledger.set_state(SessionId("nobody"), AgentState::idle), std::nullopt);
}

// Membership can be set only for a session the ledger knows, while a report of commands makes a
// record for one it does not.
TEST(SessionLedger, SetMembershipSeedAndCommands) {
  SessionLedger ledger;
  const SessionId s1("s1");
  EXPECT_EQ(ledger.set_membership(s1, "/r", {ProjectId("prj_a")}), std::nullopt);
  ledger.seed(plain("s1"));
  SessionInfo other = plain("s1", "other");
  ledger.seed(other);
  EXPECT_EQ(ledger.get(s1)->runtime, RuntimeId("codex")) << "seeding keeps the known record";

  const std::vector<ProjectId> ab{ProjectId("prj_a"), ProjectId("prj_b")};
  const std::vector<ProjectId> ba{ProjectId("prj_b"), ProjectId("prj_a")};
  // Each of these calls is compared with what the one before left: the same list again reports
  // nothing, a new order does, and so does taking the repo away with the list unchanged.
  EXPECT_TRUE(ledger.set_membership(s1, "/r", ab));
  EXPECT_EQ(ledger.set_membership(s1, "/r", ab), std::nullopt);
  EXPECT_TRUE(ledger.set_membership(s1, "/r", ba)) << "another order is a change";
  EXPECT_TRUE(ledger.set_membership(s1, std::nullopt, ba));
  // Changing the membership is no sign of life from the session, so none of the calls above may
  // stamp it.
  EXPECT_EQ(ledger.get(s1)->last_seen_at, kLongAgo);

  const auto commands = std::vector<RuntimeCommand>{{"go", "Go", std::nullopt, "user"}};
  // s9 is unknown, so this makes a connected record for it; with s1 that gives the two counted at
  // the end.
  const SessionInfo reported = ledger.set_commands(SessionId("s9"), RuntimeId("codex"), commands);
  EXPECT_EQ(reported.commands, commands);
  EXPECT_TRUE(reported.connected);
  EXPECT_EQ(ledger.all().size(), 2u);
}

// The second save goes over the first file, so the load also shows that nothing of the empty
// ledger remains. The discovered c gives the discovered and listed ids something to carry through.
TEST(SessionLedgerFile, SaveThenLoadGivesEveryRecordBack) {
  ScratchDir dir;
  SessionLedger ledger;
  ASSERT_TRUE(ledger.save(dir.path()));
  EXPECT_EQ(SessionLedger::load(dir.path()), SessionLedger{});
  ledger.seed(every_member("a"));
  ledger.seed(plain("b"));
  ledger.discover(SessionId("c"), RuntimeId("acp"), "o", "t", MachineId("mch_x"));
  ASSERT_TRUE(ledger.save(dir.path()));
  EXPECT_EQ(SessionLedger::load(dir.path()), ledger);
}


// The text in pieces, whose records are made again only when they change,
// is the text the JSON kit writes whole, after every step of a generated
// run of every change the ledger takes, over ids that need escaping; a
// text taken earlier stays as it was taken, and a ledger read back, or
// copied, goes on from there.
TEST(SessionLedgerFile, TheTextInPiecesIsTheWholeTextAfterEveryChange) {
  // Only eight ids for six hundred steps, so the same records change again and again and their
  // kept pieces must be remade. Quotes, a newline, a tab and letters beyond ASCII put the escaping
  // of ids to the test.
  const std::vector<std::string> ids{"s0", "s1", "ses_mcp_a", "a \"quoted\"\nid", "\xc3\xa9t\xc3\xa9", "tab\there",
                                     "z", ""};
  // The two starts differ in label, origin and capabilities, so one following the other on the
  // same id has members both to add and to take away.
  const std::vector<AgentEventKind> events{
      AgentEventKind::SessionStarted{RuntimeId("codex"), "Label", "pane", Capabilities::none()},
      AgentEventKind::SessionStarted{RuntimeId("mcp"), std::nullopt, std::nullopt, Capabilities::full()},
      AgentEventKind::SessionEnded{}, AgentEventKind::TurnStarted{}, AgentEventKind::TurnEnded{}};
  std::mt19937 random(34);
  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps round to the largest size.
  const auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  SessionLedger ledger;
  // Each text is kept with the string it stood for at that step and joined only after the run, so
  // a later change that reached into a text already taken would show.
  std::vector<std::pair<LedgerText, std::string>> taken;
  for (int step = 0; step < 600; ++step) {
    const SessionId id(ids[pick(ids.size())]);
    // Results are ignored on purpose: calls that change nothing, such as gone for an unknown id,
    // belong in the run as much as those that do.
    switch (pick(9)) {
      case 0: ledger.seed(pick(2) == 0 ? plain(std::string(id.text())) : every_member(std::string(id.text()))); break;
      case 1: ledger.note(id, RuntimeId("codex"), events[pick(events.size())]); break;
      case 2:
        ledger.set_commands(id, RuntimeId("claude"),
                            {RuntimeCommand{"go" + std::to_string(pick(3)), "Go", std::nullopt, "user"}});
        break;
      case 3:
        ledger.discover(id, RuntimeId("acp"), pick(2) == 0 ? std::optional<std::string>("o") : std::nullopt,
                        "title " + std::to_string(pick(3)), pick(2) == 0 ? MachineId("mch_far") : protocol::host_machine());
        break;
      case 4: ledger.gone(id); break;
      case 5: ledger.at_the_door(id, pick(2) == 0 ? AgentState::working : AgentState::idle); break;
      case 6: ledger.set_state(id, pick(2) == 0 ? std::optional(AgentState::blocked) : std::nullopt); break;
      case 7: ledger.set_membership(id, "/r" + std::to_string(pick(2)), {ProjectId("prj_" + std::to_string(pick(3)))}); break;
      case 8:
        // The run continues with a ledger read from its own text or with a copy, so the next
        // changes start from one that did not build its pieces step by step.
        if (pick(2) == 0) {
          auto read = SessionLedger::from_text(ledger.to_text());
          ASSERT_TRUE(read) << read.error();
          ledger = std::move(*read);
        } else {
          const SessionLedger copy = ledger;
          ledger = copy;
        }
        break;
    }
    if (pick(4) == 0) continue;  // changes that pile up before a text is taken
    const std::string whole = ledger.written_whole();
    ASSERT_EQ(ledger.to_text(), whole) << "step " << step;
    // About one in twenty of the compared steps. Some 450 of the 600 steps get that far, so around
    // 22 texts are kept.
    if (pick(20) == 0) taken.emplace_back(ledger.text(), whole);
  }
  // Without a text taken, the loop below would pass without checking anything.
  ASSERT_FALSE(taken.empty());
  for (const auto& [text, whole] : taken) EXPECT_EQ(text.joined(), whole);
}

}  // namespace
}  // namespace corvane::host_core
