/*
 * Drives a Hub built over real stores in scratch directories and checks which log identity it
 * takes, how published messages reach subscribers, how settle sends effects and saves the ledger,
 * how live mode is stored and told, and what a greeting needs made ready beforehand. The tests run
 * the hub's coroutines to their end on an io_context with run, and read what a subscriber received
 * as short text lines through drain. A subscription has to exist before the publish it should see,
 * and stores, settle and greetings are reached through the host lock that lock_host hands out.
 * Failures the hub survives are looked for in the text of a CapturedLog.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../core/tests/support.hpp"
#include "corvane/host/connect.hpp"
#include "corvane/host/hub/greeting.hpp"
#include "corvane/host/hub/live_mode.hpp"
#include "corvane/host/hub/machines.hpp"
#include "hub_support.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(HubBuilding, WithoutStoresTakesTheIdentityOfTheDataDirectorysLogCreatingIt) {
  ScratchDir dir;
  const auto config = config_in(dir.path());
  // The directory is known to be absent here, so the database found below can only have come from
  // building the hub.
  ASSERT_FALSE(fs::exists(config.data_dir));
  const auto hub = Hub::with_bridges(config, {}, {});
  EXPECT_TRUE(fs::exists(config.data_dir / "workspace.db"));
  // Read back from disk, so the comparison shows that the identity was stored and is not just a
  // value the hub holds in memory.
  const auto identity = core::Store::identity_of(config.data_dir);
  ASSERT_TRUE(identity);
  EXPECT_EQ(hub->log_id, *identity);
  EXPECT_FALSE(hub->live_mode().on());
  EXPECT_EQ(hub->machines().own()->id(), host_machine());
}

TEST(HubBuilding, WithAnUnusableDataDirectoryGreetsWithAFreshIdentityAndOneWarning) {
  ScratchDir dir;
  auto config = config_in(dir.path());
  // A regular file sits where the data directory belongs, so no database can be opened beneath it.
  // Unlike removed permissions, this also fails for a test run as root.
  std::ofstream(dir.path() / "data") << "a file where the directory should be";
  // Set up before the hub, because the warning is written while the hub is being built.
  CapturedLog log;
  const auto hub = Hub::with_bridges(config, {}, {});
  EXPECT_TRUE(hub->log_id.text().starts_with("log_"));
  // The prefix "log_" takes 4 of the 12 characters, which leaves 8 for the fresh part.
  EXPECT_EQ(hub->log_id.text().size(), 12u);
  EXPECT_NE(log.text().find("warning could not read the log's identity; greeting with a fresh one err="),
            std::string::npos)
      << log.text();
}

TEST(HubBuilding, TakesTheFirstStoresIdentity) {
  ScratchDir dir;
  auto first = open_store(dir.path() / "one", "prj_a");
  auto second = open_store(dir.path() / "two", "prj_b");
  // Taken before the store is moved into the vector below, after which `first` must not be asked
  // any more.
  const auto expected = first.log().identity();
  // With equal identities the last check would pass whichever store the hub had asked.
  ASSERT_NE(expected, second.log().identity());
  // The stores are moved in one at a time, since a braced list would have to copy them. Their
  // order matters: the store at the front gives the hub its identity.
  std::vector<core::Store> stores;
  stores.push_back(std::move(first));
  stores.push_back(std::move(second));
  const auto hub = Hub::with_bridges(config_in(dir.path()), std::move(stores), {});
  EXPECT_EQ(hub->log_id, expected);
}

TEST(HubBroadcast, AMessagePublishedBeforeAnySubscriberIsLost) {
  HubOver over;
  over.hub().publish(ServerMessage::Error{.message = "early"});
  // The queue of a subscriber begins at its subscription; "early" is not kept anywhere for it, so
  // the drain below finds "late" alone.
  auto subscription = over.hub().messages.subscribe();
  over.hub().publish(ServerMessage::Error{.message = "late"});
  EXPECT_EQ(drain(subscription), (std::vector<std::string>{"error late"}));
}

TEST(HubBroadcast, EverySubscriberSharesOneMessageWrittenOnce) {
  HubOver over;
  auto one = over.hub().messages.subscribe();
  auto two = over.hub().messages.subscribe();
  over.hub().publish(ServerMessage::LiveModeChanged{.enabled = true});
  auto a = one.try_receive();
  auto b = two.try_receive();
  // Two levels are checked for each subscriber: the outer value says that something was waiting,
  // the inner one that it was a message and not a notice of missed ones.
  ASSERT_TRUE(a && *a && b && *b);
  // Addresses are compared, not contents: both subscribers hold the same message object, and the
  // JSON text inside it is the same string, so a message is not serialised once per subscriber.
  EXPECT_EQ(a->value().get(), b->value().get());
  EXPECT_EQ(&a->value()->text(), &b->value()->text());
  EXPECT_EQ(a->value()->text(), R"({"type":"live_mode_changed","enabled":true})");
}

TEST(HubBroadcast, ASubscriberMoreThan256BehindIsToldHowManyItMissed) {
  HubOver over;
  auto subscription = over.hub().messages.subscribe();
  // The queue holds 256 messages and 257 are sent, numbered 0 to 256. Number 0 is pushed out, so
  // the drain gives "lagged 1" and then "error 1" to "error 256", again 257 lines in all.
  for (int i = 0; i < 257; ++i) over.hub().publish(ServerMessage::Error{.message = std::to_string(i)});
  const auto lines = drain(subscription);
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(lines.front(), "lagged 1");
  EXPECT_EQ(lines[1], "error 1");
  EXPECT_EQ(lines.back(), "error 256");
}

TEST(HubSettle, SendsTheQueuedMessagesInOrderAndSavesTheLedgerOnceWhenItChanged) {
  HubOver over;
  auto subscription = over.hub().messages.subscribe();
  // Taken away so that a file seen later must have been written by the settle just before it.
  remove_ledger_file(over.hub());

  host_core::Effects effects;
  // The lambda object is a temporary that lives until run returns, and the coroutine reads its
  // captures through it. Starting the coroutine without waiting for it in the same statement would
  // leave those captures dangling.
  run(over.io(), [&]() -> asio::awaitable<void> {
    auto host = co_await over.hub().lock_host();
    over.hub().settle(*host, effects);
    EXPECT_FALSE(ledger_file_exists(over.hub())) << "nothing changed, nothing written";

    effects.publish(ServerMessage::Error{.message = "first"});
    effects.publish(ServerMessage::Error{.message = "second"});
    effects.ledger_changed = true;
    // Set only to be found again after settle, which takes the messages and the ledger flag but
    // must leave the other members to its caller.
    effects.changed = true;
    over.hub().settle(*host, effects);
    EXPECT_TRUE(ledger_file_exists(over.hub()));
    EXPECT_TRUE(effects.messages.empty());
    EXPECT_FALSE(effects.ledger_changed);
    EXPECT_TRUE(effects.changed) << "the follow-up's members are left alone";

    remove_ledger_file(over.hub());
    // The same effects are settled a second time. The messages were moved out and the flag
    // cleared, so nothing is written, and the drain at the end would show "first" and "second"
    // twice if they had stayed.
    over.hub().settle(*host, effects);
    EXPECT_FALSE(ledger_file_exists(over.hub())) << "the flag was cleared by the first settle";
  }());
  EXPECT_EQ(drain(subscription), (std::vector<std::string>{"error first", "error second"}));
}

TEST(HubSettle, ALedgerThatCannotBeWrittenIsAWarning) {
  HubOver over;
  remove_ledger_file(over.hub());
  fs::create_directory(over.data_dir() / "sessions.json");  // a directory where the file goes
  CapturedLog log;
  host_core::Effects effects;
  effects.ledger_changed = true;
  run(over.io(), [&]() -> asio::awaitable<void> {
    auto host = co_await over.hub().lock_host();
    over.hub().settle(*host, effects);
  }());
  // The write may still be under way when settle returns. Waiting for the writer makes sure that
  // its warning is in the log before the log is read.
  over.hub().ledger_writer.flush();
  EXPECT_NE(log.text().find("warning could not write the session ledger err="), std::string::npos) << log.text();
}

// The text of a ledger of `sessions` sessions.
host_core::LedgerText ledger_text(int sessions) {
  host_core::SessionLedger ledger;
  for (int i = 0; i < sessions; ++i) {
    // Each distinct session id makes one entry, "s-0" up to "s-" and sessions - 1, so the number
    // of entries tells the texts of a burst apart.
    ledger.note(SessionId("s-" + std::to_string(i)), RuntimeId("codex"), AgentEventKind::TurnStarted{});
  }
  return ledger.text();
}

// Gives the bytes of the file unchanged. A file that cannot be opened gives an empty text and no
// error, so a missing ledger shows up as a failed comparison.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LedgerWriter, WritesTheLatestTextOfABurstAndWhatWaitsWhenItGoes) {
  ScratchDir dir;
  const auto file = dir.path() / "sessions.json";
  std::vector<host_core::LedgerText> burst;
  // Made ahead so that the offers below follow each other closely. The text at index i - 1 holds i
  // sessions: the last one holds 40 and burst[2] holds 3.
  for (int i = 1; i <= 40; ++i) burst.push_back(ledger_text(i));
  {
    // The block bounds the writer's life. Its destructor has to write what was offered and not yet
    // flushed, and the check after the block relies on that.
    LedgerWriter writer(dir.path());
    writer.flush();  // nothing offered: returns at once
    EXPECT_FALSE(fs::exists(file));
    // The writer may skip texts that a newer one has overtaken; after the flush only the last of
    // the 40 has to be on disk.
    for (const auto& text : burst) writer.offer(text);
    writer.flush();
    EXPECT_EQ(file_text(file), burst.back().joined());
    EXPECT_EQ(host_core::SessionLedger::load(dir.path()).all().size(), 40u);

    // Three sessions against the 40 now in the file, so the check after the block cannot pass on
    // the older content.
    writer.offer(burst[2]);  // not waited for
  }
  EXPECT_EQ(file_text(file), burst[2].joined()) << "written before the writer went";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"sessions.json"}) << "no temporary file stays";
}

TEST(HubLiveMode, TurningOffTellsClientsAndWakesNothingTurningOnWakesOnce) {
  HubOver over;
  auto subscription = over.hub().messages.subscribe();
  over.hub().live_mode().set(false);
  // Clients are told of each set, but turning off leaves the wake signal alone.
  EXPECT_FALSE(over.hub().live_mode().wake.try_take());
  over.hub().live_mode().set(true);
  // A repeated value is still told to clients, which gives the third line in the drain below. The
  // wake signal is a flag and not a count, so the first try_take empties it.
  over.hub().live_mode().set(true);
  EXPECT_TRUE(over.hub().live_mode().on());
  EXPECT_TRUE(over.hub().live_mode().wake.try_take());
  EXPECT_FALSE(over.hub().live_mode().wake.try_take()) << "two wakes before the loop ran count as one";
  EXPECT_EQ(drain(subscription), (std::vector<std::string>{"live_mode_changed off", "live_mode_changed on",
                                                           "live_mode_changed on"}));
}

// Turned on and off from two threads at once, the last change told is the
// one stored: each is stored and told in one step.
TEST(HubLiveMode, TheLastChangeToldIsTheOneStored) {
  HubOver over;
  auto subscription = over.hub().messages.subscribe();
  // With `first` true the values run on, off, on and so forth; with false they run the other way
  // round. At the last step, i = 1999, one thread turns live mode off and the other turns it on,
  // so the final value depends on which thread came last.
  const auto toggle = [&](bool first) {
    for (int i = 0; i < 2000; ++i) over.hub().live_mode().set((i % 2 == 0) == first);
  };
  std::thread one(toggle, true);
  std::thread other(toggle, false);
  one.join();
  other.join();
  // The two threads send 4000 messages and nobody reads until both are done, so the queue of 256
  // has overflowed. Only the newest change counts, and a lag drops the oldest.
  std::optional<bool> last;
  while (auto received = subscription.try_receive()) {
    if (!*received) continue;  // lagged: the newest messages are still there
    if (const auto* told = std::get_if<protocol::server::LiveModeChanged>(&(**received)->message())) {
      last = told->enabled;
    }
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, over.hub().live_mode().on());
}

// A client that comes back after a restart is behind stores that noted
// nothing from before their opening: the replays its greeting needs are read
// without the host lock and taken by the stores, and the greeting is then
// told from their notes, as a greeting that replayed under the lock tells it.
TEST(HubGreeting, TheReplaysAGreetingNeedsAreReadOffTheLockAndTakenByTheStores) {
  ScratchDir dir;
  const auto config = config_in(dir.path());
  const std::vector<std::string> letters = {"a", "b"};
  asio::io_context io;
  const auto apply = [&](Hub& hub, const std::string& letter, WorkspaceOp op) {
    const auto applied = run(io, hub.apply_ops(ProjectId("prj_" + letter), Actor::system(), {std::move(op)},
                                               std::nullopt));
    EXPECT_TRUE(applied) << applied.error().message();
  };
  // Acts as a restart: the stores are opened again on the same database, so the log identity and
  // the events stay while whatever the former hub kept in memory is gone.
  const auto reopened = [&] {
    std::vector<core::Store> stores;
    for (const auto& letter : letters) stores.push_back(open_store(config.data_dir, "prj_" + letter));
    return Hub::with_bridges(config, std::move(stores), {});
  };
  std::int64_t after = 0;
  {
    // This hub lives only inside the block, so it is closed before the stores are opened again
    // below.
    const auto hub = reopened();
    for (const auto& letter : letters) {
      apply(*hub, letter, canvas("obj_canvas_" + letter));
      apply(*hub, letter, card("obj_seen_" + letter, "obj_canvas_" + letter));
    }
    // Both projects write to one log, so the first store's last seq covers the canvas and the seen
    // card of each. The lock sits in a temporary and is let go at the end of this statement,
    // before the next ops are applied.
    after = run(io, hub->lock_host())->stores().begin()->log().last_seq().value();
    for (const auto& letter : letters) apply(*hub, letter, card("obj_missed_" + letter, "obj_canvas_" + letter));
  }
  // Shell facts and the callback's list are left empty, so two greetings made this way differ only
  // by what the hub and its stores contribute.
  const auto greeted = [&](Hub& hub) {
    auto host = run(io, hub.lock_host());
    return host->greeting(after, hub.log_id, host_core::ShellFacts{}, [] { return std::vector<std::string>{}; });
  };
  // The text to compare with comes from a reopened hub that was not prepared, so its greeting has
  // to replay by itself. That hub is a temporary and ends with this statement.
  const std::string replayed = json::to_text(protocol::KeptGreeting(greeted(*reopened())));

  const auto hub = reopened();
  {
    auto host = run(io, hub->lock_host());
    // Both projects have events after the client's position. The position counts only within the
    // log it was taken from, so another log's identity, or no position at all, makes no replay
    // due.
    EXPECT_EQ(host->replays_due(after, hub->log_id).size(), letters.size());
    EXPECT_TRUE(host->replays_due(after, LogId("log_elsewhere")).empty());
    EXPECT_TRUE(host->replays_due(std::nullopt, hub->log_id).empty());
  }
  // The block above has released the host lock, which prepare needs in order to hand the replays
  // to the stores.
  run(io, hub->greeting().prepare(after, hub->log_id));
  EXPECT_TRUE(run(io, hub->lock_host())->replays_due(after, hub->log_id).empty());
  // A replay would now stop at each project's card seen before the restart;
  // the notes do not need it.
  core::testing::sqlite3(config.data_dir / "workspace.db",
                         "UPDATE events SET payload = '{' WHERE seq <= " + std::to_string(after) +
                             " AND seq NOT IN (SELECT min(seq) FROM events GROUP BY project);");
  // The events up to `after`, apart from the first of each project, no longer parse. A greeting
  // that read them again could not match the text kept above, so two deltas, no snapshot and equal
  // text mean that the notes were used.
  const auto welcome = greeted(*hub);
  EXPECT_TRUE(welcome.snapshots.empty());
  EXPECT_EQ(welcome.deltas.size(), letters.size());
  EXPECT_EQ(json::to_text(protocol::KeptGreeting(welcome)), replayed);
}

// A change whose commit made its store's checkpoint due is settled with the
// checkpoint taken, for the blocking pool to write, and nothing is left
// named for the next settle to look at.
TEST(HubSettle, ACheckpointThatFellDueIsTakenBySettle) {
  HubOver over({"a", "b"});
  Hub& hub = over.hub();
  // Writes kCheckpointEvery + 1 events straight into the database, past the hub, for a project it
  // does not serve. They still move the shared log forward, so the next change to prj_a carries
  // its store over all of them at once: with its own event that is kCheckpointEvery + 2, enough to
  // make a checkpoint due.
  core::testing::sqlite3(over.data_dir() / "workspace.db",
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(core::Store::kCheckpointEvery + 1) +
                             ") INSERT INTO events (project, at, actor, payload) SELECT 'prj_filler', "
                             "'2026-01-01T00:00:00.000Z', '{\"actor\":\"system\"}', "
                             "'{\"kind\":\"op\",\"op\":{\"op\":\"pin_placement\",\"id\":\"plc_x\"}}' FROM n;");
  const auto folded_before = run(over.io(), hub.lock_host())->stores().find(ProjectId("prj_a"))->folded();
  const auto applied = run(over.io(), hub.apply_ops(ProjectId("prj_a"), Actor::system(),
                                                    {card("obj_later", "obj_canvas_a")}, std::nullopt));
  ASSERT_TRUE(applied) << applied.error().message();
  auto host = run(over.io(), hub.lock_host());
  // The reference points into the stores behind the host lock, so it may be used only while `host`
  // is held.
  core::Store& store = *host->stores().find(ProjectId("prj_a"));
  // Without this the checks below would also pass if no checkpoint had ever become due.
  ASSERT_GT(store.folded() - folded_before, core::Store::kCheckpointEvery) << "the change made a checkpoint due";
  EXPECT_FALSE(store.take_checkpoint()) << "settle took it";
  EXPECT_TRUE(host->stores().take_due().empty());
}

// A fresh client's greeting finds the snapshot texts written ahead of it,
// without the host lock, from each project as it stands, and the projects'
// founders read.
TEST(HubGreeting, SnapshotTextsFoundersAndDismissalsAreReadiedAheadOfAFreshGreeting) {
  HubOver over({"a", "b", "c"});
  Hub& hub = over.hub();
  // Gives prj_b a card that the other projects lack, so a text written from an older state would
  // differ from the present one.
  const auto apply = run(over.io(), hub.apply_ops(ProjectId("prj_b"), Actor::system(),
                                                  {card("obj_later", "obj_canvas_b")}, std::nullopt));
  ASSERT_TRUE(apply) << apply.error().message();
  // Counts the stores whose snapshot text still has to be written. It takes the host lock by
  // itself, so it must not be called while the test holds that lock: run would wait for it without
  // end.
  const auto unwritten = [&] {
    std::size_t count = 0;
    auto host = run(over.io(), hub.lock_host());
    for (const core::Store& store : host->stores()) count += store.snapshot_due().has_value();
    return count;
  };
  ASSERT_EQ(unwritten(), 3u);
  {
    auto host = run(over.io(), hub.lock_host());
    // Shows that the founders are unknown beforehand, so that finding them known later is the work
    // of prepare.
    for (const core::Store& store : host->stores()) EXPECT_FALSE(store.founder_known()) << store.project().text();
    EXPECT_TRUE(host->dismissed_due());
  }
  {
    auto host = run(over.io(), hub.lock_host());
    EXPECT_TRUE(host->snapshots_due(std::int64_t{0}, host->log()).empty())
        << "a catch-up of this host's log writes none ahead";
    // A position in another log says nothing about this one, so such a client is treated as a
    // fresh one and needs all three snapshots.
    EXPECT_EQ(host->snapshots_due(std::int64_t{0}, LogId("log_elsewhere")).size(), 3u);
  }
  // Neither a position nor a log: this is the client that knows nothing yet.
  run(over.io(), hub.greeting().prepare(std::nullopt, std::nullopt));
  EXPECT_EQ(unwritten(), 0u);
  auto host = run(over.io(), hub.lock_host());
  EXPECT_FALSE(host->dismissed_due());
  for (const core::Store& store : host->stores()) {
    // The kept text is compared with one serialised now from the current state, which catches a
    // text that went stale.
    EXPECT_EQ(store.snapshot_text().text(), json::to_text(store.state().snapshot())) << store.project().text();
    EXPECT_TRUE(store.founder_known()) << store.project().text();
  }
  EXPECT_EQ(host->greeting(std::nullopt, std::nullopt, host_core::ShellFacts{}, [] { return std::vector<std::string>{}; })
                .minted,
            (std::vector<ProjectId>{ProjectId("prj_a"), ProjectId("prj_b"), ProjectId("prj_c")}));
}

TEST(HubRuntimes, TheAdapterContextCarriesTheConfiguredPlaces) {
  HubOver over;
  const auto context = over.hub().adapter_context();
  EXPECT_EQ(context.data_dir, over.hub().config.data_dir);
  EXPECT_EQ(context.host_url, over.hub().config.host_url);
  EXPECT_EQ(context.home, over.hub().config.home);
  EXPECT_EQ(context.spawn_root, over.hub().config.spawn_root);
  // On Linux this link leads to the running program, here the test binary.
  EXPECT_EQ(context.executable, fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(context.terminal);
  EXPECT_FALSE(context.session);
}

TEST(HubRuntimes, BeforeStartOfARuntimeNoAdapterServesSucceedsWithoutTouchingAnything) {
  HubOver over;
  const auto hook = over.hub().before_start();
  EXPECT_TRUE(hook(RuntimeId("nobody-serves-this")));
  // Holds only if building the hub and running the hook both leave the home folder uncreated.
  EXPECT_FALSE(fs::exists(over.hub().config.home));
}

TEST(HubRuntimes, ConnectionFactsJoinTheHostAddressAndMcpWithOneSlash) {
  struct Case {
    std::string host_url;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:4517", "http://127.0.0.1:4517/mcp"},
           {"http://127.0.0.1:4517/", "http://127.0.0.1:4517/mcp"},
           {"https://host.example/base", "https://host.example/base/mcp"},
           {"https://host.example/base/", "https://host.example/base/mcp"},
       }) {
    // The address belongs to the configuration a hub is built with, so each case needs a hub of
    // its own.
    ScratchDir dir;
    const auto hub = Hub::with_bridges(config_in(dir.path(), c.host_url), {}, {});
    const auto facts = hub->connect();
    EXPECT_EQ(facts.url, c.url) << c.host_url;
    EXPECT_EQ(facts.args, std::vector<std::string>{"mcp"}) << c.host_url;
    EXPECT_EQ(facts.command, fs::read_symlink("/proc/self/exe").string()) << c.host_url;
  }
}

TEST(HubRuntimes, DismissedSuggestionsOfAnUnreadableLogAreNoneWithAWarning) {
  ScratchDir dir;
  // Made before the hub, so that the hub's blocking threads, which answer on
  // it, are joined before it goes.
  asio::io_context io;
  const auto hub = Hub::with_bridges(config_in(dir.path()), {}, {});
  // A readable log without dismissals gives the same empty answer as a failed read, so only the
  // warning tells the two apart.
  EXPECT_TRUE(run(io, hub->greeting().dismissed_off_the_log()).empty());
  // The directory is replaced by a file after the hub was built, so the next read fails although
  // the first one worked.
  fs::remove_all(hub->config.data_dir);
  std::ofstream(hub->config.data_dir) << "not a directory";
  CapturedLog log;
  EXPECT_TRUE(run(io, hub->greeting().dismissed_off_the_log()).empty());
  EXPECT_NE(log.text().find("warning could not read the dismissed suggestions; greeting with none err="),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace corvane::host
