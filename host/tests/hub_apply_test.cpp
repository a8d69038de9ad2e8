#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include "../../core/tests/support.hpp"
#include "hub_support.hpp"

#include "corvane/core/sqlite.hpp"
#include "corvane/host/hub/live_mode.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Ops = std::vector<WorkspaceOp>;

const Actor kPerson = Actor::human("web");

// A session whose origin lies in no project's folder, recorded as a member
// of prj_a: refiling it empties its projects and publishes the change.
void seed_misfiled_session(HubOver& over) {
  run(over.io(), [&]() -> asio::awaitable<void> {
    auto host = co_await over.hub().lock_host();
    host->sessions().seed(SessionInfo{.id = SessionId("s-away"),
                                      .runtime = RuntimeId("codex"),
                                      .origin = (over.dir() / "elsewhere").string(),
                                      .connected = true,
                                      .projects = {ProjectId("prj_a")}});
  }());
}

TEST(HubApply, ConcurrentBatchesApplyInLockOrderEachAgainstTheStateThePreviousLeft) {
  HubOver over;
  auto subscription = over.hub().messages.subscribe();
  const ProjectId project("prj_a");
  const Ops make{card("obj_note", "obj_canvas_a")};
  const Ops move{WorkspaceOp::MovePlacement{.id = PlacementId("plc_obj_note"),
                                            .geometry = Geometry{.x = 40, .y = 40, .width = 100, .height = 50}}};
  std::optional<core::StoreResult<host_core::Outcome>> first, second;
  auto& io = over.io();
  asio::co_spawn(io, keep(over.hub().apply_ops(project, kPerson, make, BatchId("bch_first")), first), asio::detached);
  asio::co_spawn(io, keep(over.hub().apply_ops(project, kPerson, move, BatchId("bch_second")), second),
                 asio::detached);
  ASSERT_TRUE(async::testing::run_until(io, [&] { return first && second; }));
  ASSERT_TRUE(*first) << first->error().message();
  ASSERT_TRUE(*second) << second->error().message() << " (checked against the state before the first batch)";
  const auto lines = drain(subscription);
  ASSERT_FALSE(lines.empty());
  // Every message of the first call reaches the subscriber before any of the second.
  std::vector<std::string> order;
  for (const auto& line : lines) {
    if (line.starts_with("applied")) order.push_back(line);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"applied prj_a bch_first", "applied prj_a bch_second"}));
  const auto last_of_first = std::find(lines.begin(), lines.end(), "applied prj_a bch_first");
  const auto first_of_second = std::find(lines.begin(), lines.end(), "applied prj_a bch_second");
  EXPECT_LT(last_of_first, first_of_second);
}

TEST(HubApply, ARefusedBatchAnswersTheHostCoresErrorUnchangedAfterTheFollowUp) {
  HubOver over;
  const auto refused =
      run(over.io(), over.hub().apply_ops(ProjectId("prj_nowhere"), kPerson, {card("obj_x", "obj_canvas_a")},
                                          std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::StoreError(core::StoreError::UnknownProject{ProjectId("prj_nowhere")}));
  EXPECT_EQ(refused.error().message(), "this host does not serve project prj_nowhere");
}

// The hub's lock order around a call that fails: its effects are settled under
// the lock (messages broadcast, ledger saved), the lock is released, and the
// follow-up runs (wake-ups, then refiling, which takes the lock again) before
// the failure is answered.
TEST(HubApply, AFailingCallIsSettledThenFollowedUpThenAnswered) {
  HubOver over;
  over.hub().live_mode().enabled.store(true);  // an edit wakes live mode only while it is on
  seed_misfiled_session(over);
  auto subscription = over.hub().messages.subscribe();
  remove_ledger_file(over.hub());

  bool called = false;
  auto failing = [&](host_core::Host&, host_core::Effects& effects) -> core::StoreResult<int> {
    called = true;
    effects.publish(ServerMessage::Error{.message = "from the failing call"});
    effects.ledger_changed = true;
    effects.live_edit = true;
    effects.changed = true;
    effects.folders_changed = true;
    return std::unexpected(core::StoreError::UnknownProject{ProjectId("prj_gone")});
  };
  const auto answer = run(over.io(), over.hub().change(std::move(failing)));
  ASSERT_TRUE(called);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "this host does not serve project prj_gone");
  EXPECT_TRUE(ledger_file_exists(over.hub())) << "settled: the ledger was saved";
  EXPECT_TRUE(over.hub().live_mode().wake.try_take()) << "followed up: live mode woken";
  EXPECT_TRUE(over.file_watch_woken()) << "followed up: the file watch woken";
  // The settle's message comes first; the refile's follows, so the follow-up
  // could take the lock: it had been released.
  EXPECT_EQ(drain(subscription),
            (std::vector<std::string>{"error from the failing call", "session_updated s-away"}));
}

TEST(HubApply, AnIntentWithoutASessionIsQueuedAndAnsweredAfterItsSettle) {
  HubOver over;
  auto subscription = over.hub().messages.subscribe();
  const auto queued = run(over.io(), over.hub().queue_intent(ProjectId("prj_a"), kPerson, ObjectId("obj_canvas_a"),
                                                             std::nullopt, {}, {}, IntentPayload::Edits{}, {},
                                                             BatchId("bch_intent")));
  ASSERT_TRUE(queued) << queued.error().message();
  const auto lines = drain(subscription);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "intent_updated prj_a"), lines.end()) << ::testing::PrintToString(lines);
}

TEST(HubApply, ACallerThatStopsWaitingForTheLockLeavesNothingDone) {
  HubOver over;
  auto& io = over.io();
  std::optional<Hub::HostGuard> held;
  run(io, [&]() -> asio::awaitable<void> { held.emplace(co_await over.hub().lock_host()); }());

  bool called = false;
  auto call = [&](host_core::Host&, host_core::Effects&) {
    called = true;
    return 0;
  };
  asio::cancellation_signal stop;
  // Named: a coroutine lambda's captures live in the lambda, which must outlive the task.
  auto waiting = [&]() -> asio::awaitable<void> { co_await over.hub().change(std::move(call)); };
  auto outcome = async::testing::spawn(io, waiting(), &stop);
  async::testing::settle(io);
  stop.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(async::testing::run_until(io, [&] { return outcome->done.load(); }));
  EXPECT_TRUE(outcome->aborted());
  held.reset();
  async::testing::settle(io);
  EXPECT_FALSE(called);
  // The lock passed on to nobody and is free again.
  run(io, [&]() -> asio::awaitable<void> { auto again = co_await over.hub().lock_host(); }());
}

TEST(HubApply, ACallerThatStopsWaitingDuringTheFollowUpLeavesItRunningToItsEnd) {
  HubOver over;
  seed_misfiled_session(over);
  auto subscription = over.hub().messages.subscribe();
  auto& io = over.io();

  auto refile_everything = [](host_core::Host&, host_core::Effects& effects) {
    effects.folders_changed = true;
    return 0;
  };
  asio::cancellation_signal stop;
  auto change = [&]() -> asio::awaitable<void> { co_await over.hub().change(std::move(refile_everything)); };
  auto changing = async::testing::spawn(io, change(), &stop);
  // Queued right behind the change: it holds the lock while the change's
  // follow-up waits for it.
  async::Notify let_go;
  bool holding = false;
  auto hold = [&]() -> asio::awaitable<void> {
    auto host = co_await over.hub().lock_host();
    holding = true;
    co_await let_go.wait();
  };
  auto holder = async::testing::spawn(io, hold());
  ASSERT_TRUE(async::testing::run_until(io, [&] { return holding; }));
  async::testing::settle(io);
  EXPECT_FALSE(changing->done) << "the change waits for its follow-up";

  stop.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(async::testing::run_until(io, [&] { return changing->done.load(); }));
  EXPECT_TRUE(changing->aborted());
  EXPECT_TRUE(drain(subscription).empty());

  let_go.notify();
  ASSERT_TRUE(async::testing::run_until(io, [&] { return holder->done.load(); }));
  std::vector<std::string> lines;
  ASSERT_TRUE(async::testing::run_until(io, [&] {
    for (auto& line : drain(subscription)) lines.push_back(line);
    return !lines.empty();
  }));
  EXPECT_EQ(lines, std::vector<std::string>{"session_updated s-away"});
}

// A grouped change that applies `ops` to the project as a person.
asio::awaitable<core::StoreResult<host_core::Outcome>> grouped_apply(Hub& hub, Ops ops, std::string batch) {
  auto call = [ops = std::move(ops), batch = BatchId(std::move(batch))](host_core::Host& host, host_core::Effects& effects,
                                                                         LogHold& hold) {
    hold.enter(ProjectId("prj_a"));
    auto outcome = host.apply_ops(ProjectId("prj_a"), kPerson, ops, batch, effects);
    if (!outcome) hold.refused_by(outcome.error());
    return outcome;
  };
  auto lost = [](const core::LogError& error) -> core::StoreResult<host_core::Outcome> {
    return std::unexpected(core::StoreError::Log{error});
  };
  co_return co_await hub.grouped(std::move(call), std::move(lost));
}

// Three grouped changes queued before the host lock comes free: the first and
// the last move the card, the middle one applies `middle`; their answers.
std::vector<core::StoreResult<host_core::Outcome>> three_grouped(HubOver& over, const Ops& middle) {
  const auto move_to = [](double x) {
    return Ops{WorkspaceOp::MovePlacement{.id = PlacementId("plc_obj_note"),
                                          .geometry = Geometry{.x = x, .y = 0, .width = 100, .height = 50}}};
  };
  std::vector<std::optional<core::StoreResult<host_core::Outcome>>> answers(3);
  auto& io = over.io();
  // The lock is held while they queue: a change that finds it free and
  // nobody in line runs at once, alone.
  std::optional<Hub::HostGuard> held(run(io, over.hub().lock_host()));
  asio::co_spawn(io, keep(grouped_apply(over.hub(), move_to(10), "bch_one"), answers[0]), asio::detached);
  asio::co_spawn(io, keep(grouped_apply(over.hub(), middle, "bch_two"), answers[1]), asio::detached);
  asio::co_spawn(io, keep(grouped_apply(over.hub(), move_to(30), "bch_three"), answers[2]), asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(answers[0] || answers[1] || answers[2]) << "answered while the lock was held";
  held.reset();
  EXPECT_TRUE(async::testing::run_until(io, [&] { return answers[0] && answers[1] && answers[2]; }));
  std::vector<core::StoreResult<host_core::Outcome>> out;
  for (auto& answer : answers) out.push_back(std::move(answer.value()));
  return out;
}

// The card the grouped changes move, and the triggers that refuse a card's
// row (the statement alone, before or once the row is written), roll back the
// whole transaction it is written in, or have that transaction's commit
// refused (a deferred check).
void card_and_refusing_triggers(HubOver& over) {
  ASSERT_TRUE(run(over.io(), over.hub().apply_ops(ProjectId("prj_a"), kPerson, {card("obj_note", "obj_canvas_a")},
                                                  BatchId("bch_card"))));
  core::testing::sqlite3(over.data_dir() / "workspace.db",
                         "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.payload LIKE '%obj_boom%' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"
                         "CREATE TRIGGER refuse_written AFTER INSERT ON events WHEN NEW.payload LIKE '%obj_late_boom%' "
                         "BEGIN SELECT RAISE(ABORT, 'refused once written'); END;"
                         "CREATE TRIGGER undo BEFORE INSERT ON events WHEN NEW.payload LIKE '%obj_undo%' "
                         "BEGIN SELECT RAISE(ROLLBACK, 'rolled back by the test'); END;"
                         "CREATE TABLE guard (id INTEGER PRIMARY KEY, "
                         "parent INTEGER REFERENCES guard (id) DEFERRABLE INITIALLY DEFERRED);"
                         "CREATE TRIGGER dangle AFTER INSERT ON events WHEN NEW.payload LIKE '%obj_dangle%' "
                         "BEGIN INSERT INTO guard (parent) VALUES (999); END;");
}

std::string rows_of(const fs::path& db) {
  return core::testing::sqlite3(db,
                                "SELECT json_extract(payload, '$.batch') FROM events "
                                "WHERE actor LIKE '%human%' ORDER BY seq;");
}

std::optional<double> card_x(HubOver& over) {
  return run(over.io(), [&]() -> asio::awaitable<std::optional<double>> {
    auto host = co_await over.hub().lock_host();
    const auto* placement = (*host->store(ProjectId("prj_a")))->state().placements.get(PlacementId("plc_obj_note"));
    if (placement == nullptr || !placement->geometry) co_return std::nullopt;
    co_return placement->geometry->x;
  }());
}

// Changes queued together are committed together. A batch whose row is
// refused drops out alone, whether SQLite refuses the row before or after
// writing it, and a batch of two rows whose second is refused leaves neither;
// the others land, answered and published in their order. A transaction
// SQLite rolls back, or whose commit it refuses, takes every batch held in
// it: each change of it answers so, nothing of them is published, and the
// store is read back from the file, so the same batches apply again
// afterwards.
TEST(HubGrouped, ChangesQueuedTogetherShareOneCommit) {
  struct Case {
    const char* name;
    Ops middle;
    const char* why;
    bool all_lost;
  };
  const Case cases[] = {
      {"a row refused before it is written", {card("obj_boom", "obj_canvas_a")}, "refused by the test", false},
      {"a row refused once written", {card("obj_late_boom", "obj_canvas_a")}, "refused once written", false},
      {"the second row of two",
       {card("obj_fine", "obj_canvas_a"), card("obj_boom", "obj_canvas_a")},
       "refused by the test",
       false},
      {"rolled back",
       {card("obj_undo", "obj_canvas_a")},
       "the transaction holding the batches was rolled back: rolled back by the test",
       true},
      {"its commit refused", {card("obj_dangle", "obj_canvas_a")}, "FOREIGN KEY constraint failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubOver over;
    card_and_refusing_triggers(over);
    if (HasFatalFailure()) return;
    auto subscription = over.hub().messages.subscribe();
    const fs::path db = over.data_dir() / "workspace.db";

    const auto answers = three_grouped(over, c.middle);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE("answer " + std::to_string(i));
      if (c.all_lost || i == 1) {
        ASSERT_FALSE(answers[i]);
        EXPECT_EQ(answers[i].error().message(), c.why);
      } else {
        ASSERT_TRUE(answers[i]) << answers[i].error().message();
      }
    }
    const auto lines = drain(subscription);
    if (c.all_lost) {
      EXPECT_EQ(rows_of(db), "bch_card\n");
      EXPECT_EQ(card_x(over), 0);
      EXPECT_TRUE(lines.empty());
      const auto again = three_grouped(over, {card("obj_fine", "obj_canvas_a")});
      for (const auto& answer : again) ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(rows_of(db), "bch_card\nbch_one\nbch_two\nbch_three\n");
      EXPECT_EQ(card_x(over), 30);
      continue;
    }
    EXPECT_EQ(rows_of(db), "bch_card\nbch_one\nbch_three\n");
    EXPECT_EQ(core::testing::sqlite3(db, "SELECT count(*) FROM events WHERE payload LIKE '%obj_fine%' "
                                         "OR payload LIKE '%boom%';"),
              "0\n");
    EXPECT_EQ(card_x(over), 30);
    std::vector<std::string> applied;
    for (const auto& line : lines) {
      if (line.starts_with("applied")) applied.push_back(line);
    }
    EXPECT_EQ(applied, (std::vector<std::string>{"applied prj_a bch_one", "applied prj_a bch_three"}));
  }
}

// A batch refused inside a transaction whose commit then fails was never
// part of what failed: it keeps its own refusal, while the batches held in
// the transaction answer that they were lost.
TEST(HubGrouped, ARefusedBatchKeepsItsRefusalWhenTheCommitFails) {
  HubOver over;
  card_and_refusing_triggers(over);
  if (HasFatalFailure()) return;
  const auto move_to = [](double x) {
    return Ops{WorkspaceOp::MovePlacement{.id = PlacementId("plc_obj_note"),
                                          .geometry = Geometry{.x = x, .y = 0, .width = 100, .height = 50}}};
  };
  const Ops refused{WorkspaceOp::MovePlacement{.id = PlacementId("plc_nowhere"),
                                               .geometry = Geometry{.x = 1, .y = 0, .width = 100, .height = 50}}};
  std::vector<std::optional<core::StoreResult<host_core::Outcome>>> answers(4);
  auto& io = over.io();
  std::optional<Hub::HostGuard> held(run(io, over.hub().lock_host()));
  asio::co_spawn(io, keep(grouped_apply(over.hub(), move_to(10), "bch_one"), answers[0]), asio::detached);
  asio::co_spawn(io, keep(grouped_apply(over.hub(), refused, "bch_refused"), answers[1]), asio::detached);
  asio::co_spawn(io, keep(grouped_apply(over.hub(), {card("obj_dangle", "obj_canvas_a")}, "bch_dangle"), answers[2]),
                 asio::detached);
  asio::co_spawn(io, keep(grouped_apply(over.hub(), move_to(30), "bch_three"), answers[3]), asio::detached);
  io.restart();
  io.poll();
  held.reset();
  ASSERT_TRUE(async::testing::run_until(io, [&] { return answers[0] && answers[1] && answers[2] && answers[3]; }));
  const char* names[] = {"the first", "the refused", "the one whose commit is refused", "the last"};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_FALSE(*answers[i]) << names[i];
    const auto& error = answers[i]->error();
    if (i == 1) {
      EXPECT_FALSE(std::holds_alternative<core::StoreError::Log>(error.as_variant())) << names[i] << ": " << error.message();
      EXPECT_NE(error.message().find("plc_nowhere"), std::string::npos) << names[i] << ": " << error.message();
    } else {
      EXPECT_EQ(error.message(), "FOREIGN KEY constraint failed") << names[i];
    }
  }
  EXPECT_EQ(rows_of(over.data_dir() / "workspace.db"), "bch_card\n");
}

// A change that finds the host lock free and nobody in line runs at once,
// before its caller waits for anything, and is committed on its own.
TEST(HubGrouped, AChangeAloneRunsAtOnce) {
  HubOver over;
  card_and_refusing_triggers(over);
  if (HasFatalFailure()) return;
  std::optional<core::StoreResult<host_core::Outcome>> answer;
  const Ops ops{WorkspaceOp::MovePlacement{.id = PlacementId("plc_obj_note"),
                                           .geometry = Geometry{.x = 5, .y = 0, .width = 100, .height = 50}}};
  asio::co_spawn(over.io(), keep(grouped_apply(over.hub(), ops, "bch_alone"), answer), asio::detached);
  // Only the spawned task's first step runs: no other handler is needed.
  over.io().restart();
  over.io().run_one();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().message();
  EXPECT_EQ(rows_of(over.data_dir() / "workspace.db"), "bch_card\nbch_alone\n");
  EXPECT_EQ(card_x(over), 5);
}

// A change alone is written in a transaction of its own: one that SQLite
// rolls back loses that change only, the store is read back to what the file
// holds, and the next change alone lands.
TEST(HubGrouped, AChangeAloneRolledBackLosesOnlyItself) {
  HubOver over;
  card_and_refusing_triggers(over);
  if (HasFatalFailure()) return;
  auto alone = [&](Ops ops, const char* batch) {
    std::optional<core::StoreResult<host_core::Outcome>> answer;
    asio::co_spawn(over.io(), keep(grouped_apply(over.hub(), std::move(ops), batch), answer), asio::detached);
    EXPECT_TRUE(async::testing::run_until(over.io(), [&] { return answer.has_value(); }));
    return std::move(answer.value());
  };
  const auto lost = alone({card("obj_undo", "obj_canvas_a")}, "bch_undone");
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find("rolled back by the test"), std::string::npos) << lost.error().message();
  const auto moved = alone({WorkspaceOp::MovePlacement{.id = PlacementId("plc_obj_note"),
                                                       .geometry = Geometry{.x = 7, .y = 0, .width = 100, .height = 50}}},
                           "bch_after");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(rows_of(over.data_dir() / "workspace.db"), "bch_card\nbch_after\n");
  EXPECT_EQ(card_x(over), 7);
  const bool kept = run(over.io(), [&]() -> asio::awaitable<bool> {
    auto host = co_await over.hub().lock_host();
    co_return (*host->store(ProjectId("prj_a")))->state().objects.contains(protocol::ObjectId("obj_undo")) == false;
  }());
  EXPECT_TRUE(kept) << "the lost card is not in the state";
}

// Keeps the task's answer, and what the file held, read through a connection
// of its own, when the answer came.
template <class T>
asio::awaitable<void> keep_seeing(asio::awaitable<T> task, std::optional<T>& answer, std::string& rows,
                                  fs::path db) {
  auto got = co_await std::move(task);
  rows = rows_of(db);
  answer.emplace(std::move(got));
}

// A change queued while a turn runs joins that turn before its commit and
// shares its transaction, whether the turn's first change stood in line for
// the host lock or found it free and ran at once: it lands after the others,
// each of them is answered only once every row of the commit is in the file,
// and a rollback of that transaction loses it with them (alone, it would lose
// only itself).
TEST(HubGrouped, AChangeQueuedWhileATurnRunsJoinsItsCommit) {
  struct Case {
    const char* name;
    bool first_waits;
    bool rolled_back;
    const char* rows;
    std::optional<double> x;
  };
  const Case cases[] = {
      {"in line, committed", true, false, "bch_card\nbch_one\nbch_two\nbch_late\n", 20},
      {"in line, rolled back", true, true, "bch_card\n", 0},
      {"at once, committed", false, false, "bch_card\nbch_one\nbch_late\n", 10},
      {"at once, rolled back", false, true, "bch_card\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubOver over;
    card_and_refusing_triggers(over);
    if (HasFatalFailure()) return;
    const fs::path db = over.data_dir() / "workspace.db";
    auto subscription = over.hub().messages.subscribe();
    const auto move_to = [](double x) {
      return Ops{WorkspaceOp::MovePlacement{.id = PlacementId("plc_obj_note"),
                                            .geometry = Geometry{.x = x, .y = 0, .width = 100, .height = 50}}};
    };
    // The late change comes from a loop of its own, polled by the turn's
    // first call until it stands in line.
    asio::io_context other(1);
    std::optional<core::StoreResult<host_core::Outcome>> late;
    std::string late_saw;
    const Ops late_ops{card(c.rolled_back ? "obj_undo" : "obj_late", "obj_canvas_a")};
    bool late_in_line = false;
    auto first = [&](host_core::Host& host, host_core::Effects& effects, LogHold& hold) {
      asio::co_spawn(other, keep_seeing(grouped_apply(over.hub(), late_ops, "bch_late"), late, late_saw, db),
                     asio::detached);
      other.restart();
      other.poll();
      late_in_line = !late.has_value();
      hold.enter(ProjectId("prj_a"));
      return host.apply_ops(ProjectId("prj_a"), kPerson, move_to(10), BatchId("bch_one"), effects);
    };
    auto lost = [](const core::LogError& error) -> core::StoreResult<host_core::Outcome> {
      return std::unexpected(core::StoreError::Log{error});
    };
    const std::size_t count = c.first_waits ? 2 : 1;
    std::vector<std::optional<core::StoreResult<host_core::Outcome>>> answers(count);
    std::vector<std::string> saw(count);
    auto& io = over.io();
    std::optional<Hub::HostGuard> held;
    if (c.first_waits) held.emplace(run(io, over.hub().lock_host()));
    asio::co_spawn(io, keep_seeing(over.hub().grouped(first, lost), answers[0], saw[0], db), asio::detached);
    if (c.first_waits) {
      asio::co_spawn(io, keep_seeing(grouped_apply(over.hub(), move_to(20), "bch_two"), answers[1], saw[1], db),
                     asio::detached);
      io.restart();
      io.poll();
      EXPECT_FALSE(answers[0] || answers[1]) << "answered while the lock was held";
      held.reset();
    }
    ASSERT_TRUE(async::testing::run_until(io, [&] {
      other.restart();
      other.poll();
      return std::ranges::all_of(answers, [](const auto& answer) { return answer.has_value(); }) && late;
    }));
    EXPECT_TRUE(late_in_line) << "the late change was answered before the turn's first call went on";
    answers.push_back(std::move(late));
    saw.push_back(late_saw);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE("answer " + std::to_string(i));
      const auto& answer = *answers[i];
      if (c.rolled_back) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "the transaction holding the batches was rolled back: rolled back by the test");
      } else {
        ASSERT_TRUE(answer) << answer.error().message();
      }
      EXPECT_EQ(saw[i], c.rows) << "the file when the answer came";
    }
    EXPECT_EQ(rows_of(db), c.rows);
    EXPECT_EQ(card_x(over), c.x);
    if (c.rolled_back) {
      EXPECT_TRUE(drain(subscription).empty());
    }
  }
}

// Moves the card to a spot of its own as grouped change number `n`, and
// counts the answer, and whether the row of an applied change was in the file
// when it came, as `reader`, a connection of the answering loop's own, sees it.
asio::awaitable<void> move_as(Hub& hub, int n, core::SqliteLog& reader, std::atomic<int>& answered,
                              std::atomic<int>& applied, std::atomic<int>& seen) {
  const Ops move{WorkspaceOp::MovePlacement{.id = PlacementId("plc_obj_note"),
                                            .geometry = Geometry{.x = double(n), .y = 0, .width = 100, .height = 50}}};
  auto answer = co_await grouped_apply(hub, move, "bch_many_" + std::to_string(n));
  if (answer) {
    if (const auto* done = std::get_if<host_core::Outcome::Applied>(&answer->result)) {
      ++applied;
      const auto rows = reader.visible_seqs_after(ProjectId("prj_a"), done->seq - 1, 1);
      if (rows && *rows == std::vector<std::int64_t>{done->seq}) ++seen;
    }
  }
  ++answered;
}

// Changes that come from several threads at once, as those of connections on
// several event loops do: every one is answered once, as applied, only once
// its row is in the file, whichever thread ran the turn it was in.
TEST(HubGrouped, ChangesFromManyThreadsAreEachAnsweredOnceAndLogged) {
  HubOver over;
  ASSERT_TRUE(run(over.io(), over.hub().apply_ops(ProjectId("prj_a"), kPerson, {card("obj_note", "obj_canvas_a")},
                                                  BatchId("bch_card"))));
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::atomic<int> answered = 0;
  std::atomic<int> applied = 0;
  std::atomic<int> seen = 0;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<core::SqliteLog> readers;
  for (int t = 0; t < kThreads; ++t) {
    auto reader = core::SqliteLog::open(over.data_dir() / "workspace.db");
    ASSERT_TRUE(reader) << reader.error().message();
    readers.push_back(std::move(*reader));
  }
  for (int t = 0; t < kThreads; ++t) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < kEach; ++i) {
      asio::co_spawn(*loops.back(), move_as(over.hub(), 1 + t * kEach + i, readers[t], answered, applied, seen),
                     asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run_for(std::chrono::seconds(30)); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(applied.load(), kThreads * kEach);
  EXPECT_EQ(seen.load(), kThreads * kEach) << "answered before the row was committed";
  EXPECT_EQ(core::testing::sqlite3(over.data_dir() / "workspace.db",
                                   "SELECT COUNT(DISTINCT json_extract(payload, '$.batch')) FROM events "
                                   "WHERE json_extract(payload, '$.batch') GLOB 'bch_many_*';"),
            std::to_string(kThreads * kEach) + "\n");
}

}  // namespace
}  // namespace corvane::host
