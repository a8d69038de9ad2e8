/*
 * Checks what a host tells a connecting client, which machines it lists, and how a computer plugs
 * into a project. Tests that need projects write them into a scratch directory, reopen them as
 * stores and hand those to a host in a chosen order. Greetings are written as JSON and read back,
 * so comparisons are made on what a client would receive. Several tests save the last sequence
 * number before they act: it stands for a client that missed the change, or shows that a refused
 * call recorded nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../../core/tests/support.hpp"
#include "corvane/host_core/host.hpp"
#include "host_fixture.hpp"
#include "host_support.hpp"

namespace corvane::host_core {
namespace host_welcome_test {

using namespace protocol;
using Op = WorkspaceOp;
using testing::canvas;
using testing::card;
using testing::CapturedLog;
using testing::open_store;
using testing::ScratchDir;
using testing::StillMachine;
using testing::Writer;

// Pushing one store at a time moves it into the vector, where a braced list would copy its
// elements. The fold runs left to right, so argument order becomes the host's project order, and
// no arguments give an empty vector.
template <class... S>
std::vector<Store> list(S&&... stores) {
  std::vector<Store> out;
  (out.push_back(std::move(stores)), ...);
  return out;
}

// This computer with a name and, when given, a place for new workspaces.
class NamedMachine final : public Machine {
 public:
  explicit NamedMachine(std::optional<std::string> workspace = std::nullopt, bool lends = true)
      : workspace_(std::move(workspace)), lends_(lends) {}
  std::string debug() const override { return "NamedMachine"; }
  MachineId id() const override { return host_machine(); }
  std::string name() const override { return "studio"; }
  bool lends_folder() const override { return lends_; }
  std::optional<std::string> workspace_dir() const override { return workspace_; }
  std::expected<DirectoryListing, ListError> list_directory(const std::optional<std::string>&) override {
    // Listing fails, and the file, git and bridge methods below return empty values, so nothing a
    // test compares is read from disk through this class.
    return std::unexpected(ListError{});
  }
  std::vector<std::string> find_files(const std::string&, const std::string&, std::size_t) override { return {}; }
  FileView view_at(const std::string&) override { return {}; }
  FileView view(const FileContent&) override { return {}; }
  // The braces make a disengaged optional, not an engaged one that holds an empty list.
  std::optional<std::vector<FileView>> settled_views(const std::vector<FileContent>&) override { return {}; }
  std::optional<GitWord> git_word(const std::string&) override { return std::nullopt; }
  void watch_directories(std::set<std::string>) override {}
  std::vector<std::shared_ptr<Bridge>> bridges() const override { return {}; }

 private:
  std::optional<std::string> workspace_;
  bool lends_;
};

// For hosts with projects, whose dismissals are read from their log; a host without projects asks
// the callback instead.
std::function<std::vector<std::string>()> no_dismissals() {
  return [] { return std::vector<std::string>{}; };
}

// The welcome as a client reads the text the host writes of it.
server::Welcome as_welcome(const server::KeptWelcome& kept) {
  auto read = json::from_text<ServerMessage>(json::to_text(KeptGreeting(kept)));
  // The error is read only when the check fails; asking a successful result for its error would be
  // undefined.
  EXPECT_TRUE(read) << read.error().message;
  // A failed parse is already recorded, so an empty welcome lets the caller go on comparing. Text
  // that parses as another kind of message makes std::get throw.
  return read ? std::get<server::Welcome>(*read) : server::Welcome{};
}

// Two projects with a little history each, on a host whose log identity is
// the data directory's.
struct TwoProjects {
  // Declared first and so destroyed last: the host and its open stores go before the directory
  // they live in.
  ScratchDir dir;
  LogId log;
  std::unique_ptr<Host> host;

  TwoProjects() {
    {
      // The inner scope ends both writers before the stores are opened again for the host.
      Writer a(dir.path(), "prj_a");
      a.write(Actor::human("web"), {canvas("obj_a")}, BatchId("bch_a1"));
      Writer b(dir.path(), "prj_b");
      b.write(Actor::human("web"), {canvas("obj_b")}, BatchId("bch_b1"));
    }
    log = Store::identity_of(dir.path()).value();
    host = std::make_unique<Host>(list(open_store(dir.path(), "prj_a"), open_store(dir.path(), "prj_b")),
                                  SessionLedger{}, log, std::make_shared<NamedMachine>());
  }
  std::int64_t seq() { return host::last_seq_of(host->stores()); }
  WorkspaceSnapshot snapshot(const char* project) { return host->store(ProjectId(project)).value()->state().snapshot(); }
};

// A sequence number means something only within one log, so the host needs both the number and the
// log's identity before it sends deltas. Four of the five clients lack one or name another log and
// get snapshots; the last has both.
TEST(Greeting, SnapshotsUnlessTheClientNamesThisLogAndASequenceNumber) {
  TwoProjects world;
  const std::int64_t seq = world.seq();
  struct Case {
    const char* name;
    std::optional<std::int64_t> after;
    std::optional<LogId> log;
    bool deltas;
  };
  const std::vector<Case> cases = {
      {"a new client", std::nullopt, std::nullopt, false},
      {"after without a log", seq, std::nullopt, false},
      {"another host's log", seq, LogId("log_other"), false},
      {"this log without after", std::nullopt, world.log, false},
      {"this log, up to date", seq, world.log, true},
  };
  for (const Case& c : cases) {
    const server::Welcome welcome = as_welcome(world.host->greeting(c.after, c.log, ShellFacts{}, no_dismissals()));
    EXPECT_EQ(welcome.seq, seq) << c.name;
    EXPECT_EQ(welcome.log, world.log) << c.name;
    // Nothing was applied after seq, so there is no batch to report, even to the client that gets
    // deltas.
    EXPECT_TRUE(welcome.landed.empty()) << c.name;
    if (c.deltas) {
      EXPECT_TRUE(welcome.snapshots.empty()) << c.name;
      // An up-to-date client still gets an entry for both projects, in host order, with nothing in
      // its delta.
      EXPECT_EQ(welcome.deltas, (std::vector<ProjectDelta>{{ProjectId("prj_a"), {}}, {ProjectId("prj_b"), {}}}))
          << c.name;
    } else {
      EXPECT_EQ(welcome.snapshots, (std::vector<WorkspaceSnapshot>{world.snapshot("prj_a"), world.snapshot("prj_b")}))
          << c.name;
      EXPECT_TRUE(welcome.deltas.empty()) << c.name;
    }
  }
}

// One new batch goes to prj_b, then three clients of the same log connect: one ten past its end,
// one at 0, and one at the number saved before the batch. The last alone can be told what changed.
TEST(Greeting, AProjectWhoseChangesCannotBeToldGetsASnapshot) {
  TwoProjects world;
  const std::int64_t seen = world.seq();
  Effects effects;
  ASSERT_TRUE(world.host->apply_ops(ProjectId("prj_b"), Actor::human("web"), {card("obj_n", "obj_b")},
                                    BatchId("bch_new"), effects));
  // Ahead of this log: every project as a snapshot.
  const server::Welcome ahead =
      as_welcome(world.host->greeting(world.seq() + 10, world.log, ShellFacts{}, no_dismissals()));
  EXPECT_EQ(ahead.snapshots.size(), 2u);
  EXPECT_TRUE(ahead.deltas.empty());

  // From the very beginning: nothing at or below 0 was seen, so snapshots.
  const server::Welcome fresh = as_welcome(world.host->greeting(0, world.log, ShellFacts{}, no_dismissals()));
  EXPECT_EQ(fresh.snapshots.size(), 2u);

  const server::Welcome behind = as_welcome(world.host->greeting(seen, world.log, ShellFacts{}, no_dismissals()));
  ASSERT_EQ(behind.deltas.size(), 2u);
  EXPECT_EQ(behind.deltas[0], (ProjectDelta{ProjectId("prj_a"), {}}));
  EXPECT_EQ(behind.deltas[1].project, ProjectId("prj_b"));
  // The delta holds obj_n and leaves out obj_b, which was written before the saved number.
  ASSERT_EQ(behind.deltas[1].delta.objects.size(), 1u);
  EXPECT_EQ(behind.deltas[1].delta.objects[0].id, ObjectId("obj_n"));
  EXPECT_EQ(behind.landed, std::vector<BatchId>{BatchId("bch_new")});
}

// Three batches go through prj_a, and the middle one moves prj_b in front of it, which both
// projects see. Host order is then prj_b, prj_a: prj_b gives bch_order, then prj_a adds bch_card,
// skips the repeated bch_order and adds bch_late. Plain log order would have put bch_card first.
TEST(Greeting, ABatchSeenByTwoProjectsLandsOnce) {
  TwoProjects world;
  const std::int64_t seen = world.seq();
  Effects effects;
  ASSERT_TRUE(world.host->apply_ops(ProjectId("prj_a"), Actor::human("web"), {card("obj_1", "obj_a")},
                                    BatchId("bch_card"), effects));
  ASSERT_TRUE(world.host->apply_ops(ProjectId("prj_a"), Actor::human("web"),
                                    {Op::MoveProject{.project = ProjectId("prj_b"), .before = ProjectId("prj_a")}},
                                    BatchId("bch_order"), effects));
  ASSERT_TRUE(world.host->apply_ops(ProjectId("prj_a"), Actor::human("web"), {card("obj_2", "obj_a")},
                                    BatchId("bch_late"), effects));

  const server::Welcome welcome = as_welcome(world.host->greeting(seen, world.log, ShellFacts{}, no_dismissals()));
  EXPECT_EQ(welcome.projects, (std::vector<ProjectId>{ProjectId("prj_b"), ProjectId("prj_a")}));
  EXPECT_EQ(welcome.landed, (std::vector<BatchId>{BatchId("bch_order"), BatchId("bch_card"), BatchId("bch_late")}))
      << "host order, then log order within a project, each id once";
}

TEST(Greeting, AHostWithoutProjects) {
  ScratchDir dir;
  SessionLedger ledger;
  ledger.note(SessionId("s1"), RuntimeId("codex"), AgentEventKind::SessionStarted{});
  Host host(list(), std::move(ledger), LogId("log_h"), std::make_shared<NamedMachine>("/home/me/work"));
  // Counts the calls, since a callback asked twice would return the same list and leave no other
  // trace.
  int asked = 0;
  const auto dismissed = [&] {
    ++asked;
    return std::vector<std::string>{"/src/old"};
  };
  ShellFacts facts{.runtimes = {RuntimeInfo{.id = RuntimeId("codex"), .label = "Codex"}},
                   .live_mode = true,
                   .spawn_available = false,
                   .signed_in = true};
  // Names the right log but a number past its end, 3 against a last sequence number of 0. With no
  // projects, neither snapshots nor deltas have an entry.
  const server::KeptWelcome message = host.greeting(3, LogId("log_h"), facts, dismissed);
  const server::Welcome welcome = as_welcome(message);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(welcome.dismissed, std::vector<std::string>{"/src/old"});
  EXPECT_TRUE(welcome.snapshots.empty());
  EXPECT_TRUE(welcome.deltas.empty());
  EXPECT_TRUE(welcome.projects.empty());
  EXPECT_TRUE(welcome.minted.empty());
  // This computer is listed once per project, so a host without projects lists no machine at all.
  EXPECT_TRUE(welcome.machines.empty());
  EXPECT_EQ(welcome.sessions.size(), 1u);
  EXPECT_EQ(welcome.machine, "studio");
  EXPECT_EQ(welcome.workspace_dir, "/home/me/work");
  EXPECT_EQ(welcome.runtimes, facts.runtimes);
  EXPECT_TRUE(welcome.live_mode);
  EXPECT_TRUE(welcome.signed_in);
  EXPECT_EQ(welcome.seq, 0);

  // Members written only when there is something to say.
  const std::string text = json::to_text(KeptGreeting(message));
  EXPECT_EQ(text.find("\"machines\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"bridges\""), std::string::npos) << text;
  // The closing quote is part of the search, so the plural member cannot match here.
  EXPECT_EQ(text.find("\"bridge\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"blob_cap\":33554432"), std::string::npos) << text;
  // Pins the order of the leading members, which comparing the parsed welcome cannot see. An empty
  // snapshots list is still written, unlike the members above.
  EXPECT_TRUE(text.starts_with(R"({"type":"welcome","protocol_version":"0","snapshots":[],"sessions":[)")) << text;
}

TEST(Greeting, FactsCopiedAndDismissalsReadFromTheLog) {
  ScratchDir dir;
  {
    Writer a(dir.path(), "prj_a");
    a.write(Actor::system(), {canvas("obj_a")});
  }
  ASSERT_TRUE(Store::dismiss_suggestion_in(dir.path(), Actor::human("web"), "/src/one"));
  ASSERT_TRUE(Store::dismiss_suggestion_in(dir.path(), Actor::human("web"), "/src/two"));
  Host host(list(open_store(dir.path(), "prj_a")), SessionLedger{}, Store::identity_of(dir.path()).value(),
            std::make_shared<NamedMachine>());
  const ShellFacts facts{.bridges = {BridgeInfo{.name = "acp", .available = true, .terminal = false}},
                         .runtimes = {},
                         .bridge = "acp",
                         .spawn_runtimes = {{ProjectId("prj_a"), RuntimeId("claude")}},
                         .live_mode = false,
                         .spawn_available = true,
                         .signed_in = false};
  // Two guards on one rule: the flag shows a call, and the wrong path would turn up in the list if
  // the callback's result were used.
  bool asked = false;
  const server::KeptWelcome message = host.greeting(std::nullopt, std::nullopt, facts, [&] {
    asked = true;
    return std::vector<std::string>{"/wrong"};
  });
  const server::Welcome welcome = as_welcome(message);
  EXPECT_FALSE(asked);
  EXPECT_EQ(welcome.dismissed, (std::vector<std::string>{"/src/one", "/src/two"}));
  EXPECT_EQ(welcome.bridges, facts.bridges);
  EXPECT_EQ(welcome.bridge, "acp");
  EXPECT_EQ(welcome.spawn_runtimes, facts.spawn_runtimes);
  EXPECT_TRUE(welcome.spawn_available);
  EXPECT_EQ(welcome.minted, std::vector<ProjectId>{ProjectId("prj_a")});
  EXPECT_EQ(welcome.workspace_dir, std::nullopt);
  ASSERT_EQ(welcome.machines.size(), 1u) << "this computer, in its one project";
  EXPECT_EQ(welcome.machines[0].id, host_machine());
  EXPECT_EQ(welcome.blob_cap, 33554432u);
  const std::string text = json::to_text(KeptGreeting(message));
  EXPECT_NE(text.find("\"machines\":["), std::string::npos);
  EXPECT_NE(text.find("\"bridges\":["), std::string::npos);
}

// A log that cannot be read greets with snapshots and no dismissals, each
// with its warning; the greeting itself never fails.
TEST(Greeting, AnUnreadableLogGreetsWithSnapshots) {
  TwoProjects world;
  const std::int64_t seen = world.seq();
  const WorkspaceSnapshot a = world.snapshot("prj_a");
  // Removes the table under the open stores. Their state is already in memory, so snapshots can
  // still be made, while reading the tail or the dismissals fails.
  core::testing::sqlite3(world.dir.path() / "workspace.db", "DROP TABLE events;");
  CapturedLog captured;
  // This client names the right log and its last number, which would earn deltas from a readable
  // log, so the snapshots are due to the failed read. The callback is no fallback for that failure
  // either: the dismissals stay empty.
  const server::Welcome welcome = as_welcome(world.host->greeting(seen, world.log, ShellFacts{}, [] {
    return std::vector<std::string>{"/not/asked"};
  }));
  EXPECT_TRUE(welcome.deltas.empty());
  ASSERT_EQ(welcome.snapshots.size(), 2u);
  EXPECT_EQ(welcome.snapshots[0], a);
  EXPECT_TRUE(welcome.dismissed.empty());
  const std::string lines = captured.text();
  EXPECT_NE(lines.find("warning could not read the dismissed suggestions; greeting with none err="), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("warning could not read the tail; greeting with a snapshot err="), std::string::npos) << lines;
  EXPECT_NE(lines.find("project=prj_b"), std::string::npos) << lines;
}

// ---- machines ----------------------------------------------------------

struct PluggedProjects {
  ScratchDir dir;
  std::unique_ptr<Host> host;

  PluggedProjects() {
    {
      Writer a(dir.path(), "prj_a");
      a.write(Actor::human("web"), {canvas("obj_a")});
      Writer b(dir.path(), "prj_b");
      // The spaces around Bee stay part of the name, as the list of projects offered for plugging
      // shows.
      b.write(Actor::human("web"), {canvas("obj_b"),
                                     Op::SetProjectContext{.path = "/src/b", .repo = "/src"},
                                     Op::SetProjectName{.name = " Bee "}});
    }
    host = std::make_unique<Host>(list(open_store(dir.path(), "prj_a"), open_store(dir.path(), "prj_b")),
                                  SessionLedger{}, Store::identity_of(dir.path()).value(),
                                  std::make_shared<NamedMachine>());
  }
  // The caller hands these places to plug_in, and they need not agree with the stores: prj_a has a
  // folder here but none in its state, and prj_c has no store. Since prj_c lies inside prj_a's
  // folder, a path such as /work/a/c/d is held by both, and the deeper one must win.
  std::vector<ProjectPlace> places() const {
    return {ProjectPlace{ProjectId("prj_a"), "/work/a", std::nullopt},
            ProjectPlace{ProjectId("prj_b"), "/src/b", "/src"},
            ProjectPlace{ProjectId("prj_c"), "/work/a/c", std::nullopt}};
  }
  const reducer::WorkspaceState& state(const char* project) { return host->store(ProjectId(project)).value()->state(); }
  std::int64_t seq() { return host::last_seq_of(host->stores()); }
};

TEST(Machines, ThisComputerFirstThenThePluggedOnes) {
  PluggedProjects world;
  // prj_a has no recorded folder, which comes out as an empty string, and no repository, which
  // comes out as an empty optional.
  const std::vector<MachineInfo> bare = world.host->machines_in(ProjectId("prj_a"), world.state("prj_a"));
  EXPECT_EQ(bare, (std::vector<MachineInfo>{MachineInfo{.project = ProjectId("prj_a"), .id = host_machine(),
                                                        .name = "studio", .folder = "", .repository = std::nullopt,
                                                        .host = true, .reachable = true}}));
  EXPECT_EQ(world.host->machines_in(ProjectId("prj_b"), world.state("prj_b"))[0].folder, "/src/b");
  EXPECT_EQ(world.host->machines_in(ProjectId("prj_b"), world.state("prj_b"))[0].repository, "/src");

  Effects effects;
  ASSERT_TRUE(world.host->plug_in(world.places(), MachineId("mch_far"), "laptop", "/src/b/sub", "/src",
                                  ProjectId("prj_b"), effects));
  const std::vector<MachineInfo> listed = world.host->machines();
  ASSERT_EQ(listed.size(), 3u) << "this computer once per project, then the plugged one";
  EXPECT_EQ(listed[0].project, ProjectId("prj_a"));
  EXPECT_EQ(listed[1].id, host_machine());
  // Plugging in neither makes a machine reachable nor gives it a last-seen stamp; the host learns
  // those through its separate reach notes.
  const MachineInfo never_seen{.project = ProjectId("prj_b"), .id = MachineId("mch_far"), .name = "laptop",
                               .folder = "/src/b/sub", .repository = "/src", .host = false, .reachable = false};
  EXPECT_EQ(listed[2], never_seen);

  // A computer that lends no folder is not listed.
  Host lender(list(), SessionLedger{}, LogId("log_x"), std::make_shared<NamedMachine>(std::nullopt, false));
  EXPECT_TRUE(lender.machines_in(ProjectId("prj_a"), world.state("prj_a")).empty());
}

TEST(Machines, ReachStampsFollowThePlug) {
  PluggedProjects world;
  Effects effects;
  ASSERT_TRUE(world.host->plug_in(world.places(), MachineId("mch_far"), "laptop", "/x", std::nullopt,
                                  ProjectId("prj_a"), effects));
  // Returns a copy, so it has to be called again after each note. Index 0 is this computer and 1
  // the plugged machine; at() throws if it is missing.
  const auto far = [&] { return world.host->machines_in(ProjectId("prj_a"), world.state("prj_a")).at(1); };

  // The two times bracket the call, so the stamp can be checked without fixing the clock.
  // Comparing their texts relies on that form sorting in time order.
  const Timestamp before = Timestamp::now();
  world.host->note_machine_reachable(MachineId("mch_far"));
  const Timestamp after = Timestamp::now();
  MachineInfo seen = far();
  EXPECT_TRUE(seen.reachable);
  ASSERT_TRUE(seen.last_seen_at);
  EXPECT_LE(before.text(), seen.last_seen_at->text());
  EXPECT_LE(seen.last_seen_at->text(), after.text());

  world.host->note_machine_gone(MachineId("mch_far"));
  const MachineInfo gone = far();
  EXPECT_FALSE(gone.reachable);
  EXPECT_EQ(gone.last_seen_at, seen.last_seen_at) << "the last time it was reachable stays";

  // A machine never seen gets its first stamp when it goes.
  world.host->note_machine_gone(MachineId("mch_never"));
  // This machine is in no project, so its entry is looked up in the host's reach table, which is
  // kept by machine id, rather than in a machine list.
  const MachineReach& never = world.host->reach().at(MachineId("mch_never"));
  EXPECT_FALSE(never.reachable);
  EXPECT_TRUE(never.last_seen_at);
  EXPECT_EQ(MachineReach{}, (MachineReach{std::nullopt, false}));
}

// Five requests give two messages, in call order. The far machine and this computer are both in
// prj_a; an unknown id, a machine plugged into another project and a project the host does not
// hold add nothing.
TEST(Machines, PublishedByProjectAndId) {
  PluggedProjects world;
  // Kept apart so that the plug's own messages do not count among those published below.
  Effects plugged;
  ASSERT_TRUE(world.host->plug_in(world.places(), MachineId("mch_far"), "laptop", "/x", std::nullopt,
                                  ProjectId("prj_a"), plugged));
  Effects effects;
  world.host->publish_machine(ProjectId("prj_a"), MachineId("mch_far"), effects);
  world.host->publish_machine(ProjectId("prj_a"), host_machine(), effects);
  world.host->publish_machine(ProjectId("prj_a"), MachineId("mch_unknown"), effects);
  world.host->publish_machine(ProjectId("prj_b"), MachineId("mch_far"), effects);
  world.host->publish_machine(ProjectId("prj_gone"), host_machine(), effects);
  ASSERT_EQ(effects.messages.size(), 2u);
  EXPECT_EQ(std::get<server::MachineUpdated>(effects.messages[0]).machine.id, MachineId("mch_far"));
  const MachineInfo& here = std::get<server::MachineUpdated>(effects.messages[1]).machine;
  EXPECT_EQ(here.id, host_machine());
  EXPECT_TRUE(here.host);
}

// Takes one host through refusals, a first plug, an unchanged one, a changed one and one without
// an id. The order matters: the number saved after the first plug is the baseline for the two that
// follow.
TEST(PlugIn, RecordsOncePlugsAgainWhenChangedAndRefusesWithTheProjects) {
  PluggedProjects world;
  const std::vector<PlugProject> offered = {PlugProject{ProjectId("prj_a"), "", std::nullopt},
                                            PlugProject{ProjectId("prj_b"), " Bee ", "/src/b"}};
  EXPECT_EQ(world.host->plug_projects(), offered);

  struct Case {
    const char* name;
    std::optional<ProjectId> project;
    std::string folder;
    std::expected<ProjectId, PlugRefusal> expected;
  };
  // The first two fail on the places and carry the offered list. The last two find prj_c among the
  // places but fail on its missing store, with an empty list. For /work/a/c/d both /work/a and
  // /work/a/c match; the deeper prj_c is chosen and refused, with no falling back to prj_a.
  const std::vector<Case> refusals = {
      {"a project not among the places", ProjectId("prj_z"), "/src/b",
       std::unexpected(PlugRefusal{"prj_z is not a project this host serves", offered})},
      {"a folder in no project", std::nullopt, "/elsewhere",
       std::unexpected(PlugRefusal{"/elsewhere is in no project this host serves; name one", offered})},
      {"a placed project without a store", ProjectId("prj_c"), "/work/a/c",
       std::unexpected(PlugRefusal{"prj_c is not a project this host serves", {}})},
      {"a folder whose deepest project has no store", std::nullopt, "/work/a/c/d",
       std::unexpected(PlugRefusal{"prj_c is not a project this host serves", {}})},
  };
  const std::int64_t start = world.seq();
  for (const Case& c : refusals) {
    Effects effects;
    const auto plugged =
        world.host->plug_in(world.places(), MachineId("mch_far"), "laptop", c.folder, std::nullopt, c.project, effects);
    ASSERT_FALSE(plugged) << c.name;
    EXPECT_EQ(plugged.error(), c.expected.error()) << c.name;
    EXPECT_TRUE(effects.messages.empty()) << c.name;
  }
  {
    Effects effects;
    // /work/a finds prj_a, so this gets as far as recording, where the rule that a machine needs a
    // name refuses a blank one. That reason is carried into the refusal's message.
    const auto blank = world.host->plug_in(world.places(), MachineId("mch_far"), " ", "/work/a", std::nullopt,
                                           std::nullopt, effects);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message,
              "the plug could not be recorded: containment invariant violated: mch_far plugs in with a name and a "
              "folder, and this names no name");
    EXPECT_TRUE(blank.error().projects.empty());
    EXPECT_TRUE(effects.messages.empty());
  }
  EXPECT_EQ(world.seq(), start) << "a refused plug records nothing";

  // The folder names the project: the deepest one that holds it.
  Effects first;
  // /work/a/x lies in /work/a but not in /work/a/c, so prj_a is chosen.
  const auto recorded =
      world.host->plug_in(world.places(), MachineId("mch_far"), "laptop", "/work/a/x", std::nullopt, std::nullopt, first);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, std::pair(MachineId("mch_far"), ProjectId("prj_a")));
  EXPECT_TRUE(first.changed);
  EXPECT_FALSE(first.live_edit) << "plugging is quiet";
  ASSERT_FALSE(first.messages.empty());
  EXPECT_TRUE(std::holds_alternative<server::Applied>(first.messages[0]));
  const std::int64_t once = world.seq();

  Effects again;
  // Names the project this time instead of letting the folder pick it; the same id, name and
  // folder still count as unchanged.
  EXPECT_TRUE(world.host->plug_in(world.places(), MachineId("mch_far"), "laptop", "/work/a/x", std::nullopt,
                                  ProjectId("prj_a"), again));
  EXPECT_EQ(world.seq(), once) << "an unchanged plug applies nothing";
  EXPECT_TRUE(again.messages.empty());

  Effects moved;
  EXPECT_TRUE(world.host->plug_in(world.places(), MachineId("mch_far"), "laptop", "/work/a/y", std::nullopt,
                                  ProjectId("prj_a"), moved));
  // Reads from just after the first plug. The limit of 10 leaves room beyond the two events
  // expected, so an extra one would be noticed.
  auto events = world.host->store(ProjectId("prj_a")).value()->log().read_visible_after(ProjectId("prj_a"), once, 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u) << "unplug then plug, in one batch";
  const auto op_of = [](const WorkspaceEvent& event) { return std::get<EventPayload::Op>(event.payload); };
  EXPECT_TRUE(std::holds_alternative<Op::UnplugMachine>(op_of((*events)[0]).op));
  EXPECT_TRUE(std::holds_alternative<Op::PlugMachine>(op_of((*events)[1]).op));
  EXPECT_EQ(op_of((*events)[0]).batch, op_of((*events)[1]).batch);
  EXPECT_EQ((*events)[1].actor, Actor::human("plug"));
  EXPECT_EQ(world.state("prj_a").machine(MachineId("mch_far"))->folder, "/work/a/y");

  // A plug that remembers no id gets a fresh one.
  Effects fresh;
  const auto minted =
      world.host->plug_in(world.places(), std::nullopt, "desk", "/src/b/q", std::nullopt, std::nullopt, fresh);
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->second, ProjectId("prj_b"));
  EXPECT_TRUE(minted->first.text().starts_with("mch_"));
  // Four characters of prefix and eight more.
  EXPECT_EQ(minted->first.text().size(), 12u);
  // The lookup gives a pointer, null when the project does not hold the machine.
  EXPECT_NE(world.state("prj_b").machine(minted->first), nullptr);
}

}  // namespace host_welcome_test
}  // namespace corvane::host_core
