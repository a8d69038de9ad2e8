/*
 * Exercises the host calls that take edits back or bring them again, together with the reads and
 * transfers that rest on the same log. A test builds projects in a scratch directory, logs edits
 * under a person, an agent or the system, makes one host call and then inspects three things: the
 * `Effects` the call filled in, the live store, and often a store reopened from disk. `described`
 * turns the published messages into short strings, so their order and number are compared as well
 * as their content. Calls that must change nothing are checked by comparing a `Footprint` of the
 * host taken before and after. Setup order matters throughout, because log positions, turn
 * boundaries and the undo stacks all follow from it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <limits>
#include <vector>

#include "../../core/tests/support.hpp"
#include "corvane/host_core/host.hpp"
#include "host_calls.hpp"
#include "host_fixture.hpp"
#include "host_support.hpp"

namespace corvane::host_core {
namespace host_history_test {

using namespace protocol;
using Op = WorkspaceOp;
using testing::card;
using testing::described;
using testing::Footprint;
using testing::open_store;
using testing::ScratchDir;
using testing::StillMachine;
using testing::ThreeProjects;

const ProjectId kA("prj_a");
const Actor kPerson = Actor::human("web");
// The session id is the one `record` logs turn events under, so edits made by this actor between a
// start and an end event belong to that turn.
const Actor kAgent = Actor::agent(SessionId("s-agent"), RuntimeId("codex"));

// The first star opens the result of the lookup and the second follows the pointer inside it.
// Neither is checked, so pass only a project the host serves.
const Store& store_of(Host& host, const ProjectId& project) { return **host.store(project); }

// Asks the live store's state. What the log holds is checked separately, by reopening a store.
bool has_object(Host& host, const ProjectId& project, const char* id) {
  return store_of(host, project).state().object(ObjectId(id)) != nullptr;
}

// Records an event of the agent's session in "prj_a".
void record(Host& host, AgentEventKind event) {
  Effects ignored;
  const auto recorded = host.record_agent_event(kA, SessionId("s-agent"), RuntimeId("codex"), std::move(event),
                                                std::nullopt, std::nullopt, ignored);
  // A fatal assertion in a helper returns from the helper only. The calling test is marked as
  // failed but carries on with its next statement.
  ASSERT_TRUE(recorded) << recorded.error().message();
}

// The cause every `applied` message of the call carries; each must carry one
// and no batch id.
std::vector<CompensationCause> causes(const Effects& effects) {
  // The causes come out in message order, and messages of other kinds, such as the history state,
  // are passed over.
  std::vector<CompensationCause> out;
  for (const ServerMessage& message : effects.messages) {
    const auto* applied = std::get_if<server::Applied>(&message);
    if (applied == nullptr) continue;
    // This has to be an EXPECT: the fatal ASSERT macros need a function that returns void, and
    // this one returns the list.
    EXPECT_FALSE(applied->batch) << "a compensation is published without a batch id";
    // A message without a cause adds nothing to the list, so a caller notices it by comparing the
    // list's length or contents.
    if (applied->cause) out.push_back(*applied->cause);
  }
  return out;
}

// One card goes through undo and redo, which moves the single entry from the undo stack to the
// redo stack and back: the flags go from undo=0 redo=1 to undo=1 redo=0.
TEST(Compensations, UndoAndRedoTakeAPersonsEditBackAndForth) {
  ThreeProjects projects;
  Host& host = projects.host();
  Effects ignored;
  // The batch id is given explicitly because the cause of the undo must name this very batch.
  projects.apply("prj_a", kPerson, {card("obj_card", "obj_canvas_a")}, ignored, BatchId("bch_card"));

  Effects undone;
  ASSERT_TRUE(host.undo(kA, kPerson, undone));
  EXPECT_FALSE(has_object(host, kA, "obj_card"));
  EXPECT_EQ(described(undone), (std::vector<std::string>{"applied prj_a cause", "history_state prj_a undo=0 redo=1"}));
  EXPECT_EQ(causes(undone), std::vector<CompensationCause>{CompensationCause::Undo{BatchId("bch_card")}});
  const auto& message = std::get<server::Applied>(undone.messages.front());
  // The undo is itself logged as something new, so its message carries the newest position in the
  // log and not that of the edit it takes back.
  EXPECT_EQ(message.seq, host::last_seq_of(host.stores()));
  EXPECT_TRUE(undone.live_edit) << "taking a card away is a content edit";
  EXPECT_TRUE(undone.changed);

  Effects redone;
  ASSERT_TRUE(host.redo(kA, kPerson, redone));
  EXPECT_TRUE(has_object(host, kA, "obj_card"));
  EXPECT_EQ(described(redone), (std::vector<std::string>{"applied prj_a cause", "history_state prj_a undo=1 redo=0"}));
  // The size must be asserted first, since calling front() on an empty vector is undefined.
  ASSERT_EQ(causes(redone).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cause::Redo>(causes(redone).front()));

  // The log holds every step: a reopened store sees the card and the same stacks.
  const Store reopened = open_store(projects.dir(), "prj_a");
  // Reopening builds the state and the ledger from disk, so equality with the live store shows
  // that undo and redo left nothing in memory alone.
  EXPECT_NE(reopened.state().object(ObjectId("obj_card")), nullptr);
  EXPECT_EQ(reopened.ledger(), store_of(host, kA).ledger());
}

// The figures in `history_state` are flags, not counts. Three entries start as undo=1 redo=0; the
// first undo leaves two to undo and one to redo, which turns the redo flag on. The next undo and
// the redo shift the counts but not the flags, so they publish no state. Two more undos bring the
// count from two to zero, and the undo flag goes off.
TEST(Compensations, AvailabilityIsPublishedOnlyWhenItChanges) {
  ThreeProjects projects;
  Host& host = projects.host();
  Effects ignored;
  // Each card is applied in a call of its own, which gives three separate undo entries. One call
  // with three cards would be a single entry.
  for (const char* id : {"obj_1", "obj_2", "obj_3"}) projects.apply("prj_a", kPerson, {card(id, "obj_canvas_a")}, ignored);
  // The pair reads can undo, can redo. The steps below are judged by how they differ from this
  // published starting point.
  ASSERT_EQ(host.published_history().at(kA), (std::pair{true, false}));

  struct Step {
    const char* name;
    std::function<StoreResult<void>(Effects&)> call;
    std::vector<std::string> messages;
  };
  // The steps share one host and build on each other, so they cannot be reordered or run singly
  // without changing the expected messages.
  const std::vector<Step> steps = {
      {"the first undo makes redo available", [&](Effects& e) { return host.undo(kA, kPerson, e); },
       {"applied prj_a cause", "history_state prj_a undo=1 redo=1"}},
      {"the second undo leaves both available", [&](Effects& e) { return host.undo(kA, kPerson, e); },
       {"applied prj_a cause"}},
      {"a redo leaves both available", [&](Effects& e) { return host.redo(kA, kPerson, e); },
       {"applied prj_a cause"}},
      {"the last undo empties the undo stack",
       [&](Effects& e) {
         // The first of the two undos reports into effects of its own, so only the messages of the
         // undo that empties the stack are compared. A failure of that first undo is returned as
         // the result of the step.
         Effects between;
         if (auto r = host.undo(kA, kPerson, between); !r) return r;
         return host.undo(kA, kPerson, e);
       },
       {"applied prj_a cause", "history_state prj_a undo=0 redo=1"}},
      {"nothing left to undo publishes nothing", [&](Effects& e) { return host.undo(kA, kPerson, e); }, {}},
  };
  for (const Step& step : steps) {
    Effects effects;
    const auto done = step.call(effects);
    ASSERT_TRUE(done) << step.name << ": " << done.error().message();
    EXPECT_EQ(described(effects), step.messages) << step.name;
  }
}

TEST(Compensations, NothingToCompensateIsASuccessThatTouchesNothing) {
  ThreeProjects projects;
  Host& host = projects.host();
  Effects ignored;
  // An agent's card: logged, but nothing a person can undo.
  projects.apply("prj_a", kAgent, {card("obj_card", "obj_canvas_a")}, ignored);
  // Taken after the setup, so a difference can come only from the calls under test. Its last_seq
  // also serves as the log position for the two restore cases.
  const Footprint before(host);
  struct Case {
    const char* name;
    std::function<StoreResult<void>(Effects&)> call;
  };
  // All cases run against the same host. That works because each must leave it untouched, so a
  // case that did change something would also upset those after it.
  const std::vector<Case> cases = {
      {"undo", [&](Effects& e) { return host.undo(kA, kPerson, e); }},
      {"redo", [&](Effects& e) { return host.redo(kA, kPerson, e); }},
      {"restore of something standing",
       [&](Effects& e) { return host.restore(kA, kPerson, ObjectId("obj_card"), before.last_seq, e); }},
      {"restore of something that never was",
       [&](Effects& e) { return host.restore(kA, kPerson, ObjectId("obj_never"), before.last_seq, e); }},
      {"revert of a session without turns",
       [&](Effects& e) { return host.revert_turn(kA, kPerson, SessionId("s-agent"), e); }},
      {"no plan", [&](Effects& e) { return host.apply_compensation(kA, kPerson, std::nullopt, e); }},
  };
  for (const Case& c : cases) {
    Effects effects;
    const auto done = c.call(effects);
    // Having nothing to do is a success here, not an error: a caller learns of it from the empty
    // effects and not from the result.
    ASSERT_TRUE(done) << c.name << ": " << done.error().message();
    EXPECT_TRUE(effects.messages.empty()) << c.name;
    EXPECT_FALSE(effects.changed || effects.live_edit) << c.name;
    EXPECT_TRUE(Footprint(host) == before) << c.name;
  }
}

// The live_edit flag needs both a person as the one compensating and a content change. The first
// case lacks the content change, the third lacks the person, and only the second has both.
TEST(Compensations, OnlyAPersonsContentCompensationWakesLiveMode) {
  struct Case {
    const char* name;
    std::vector<WorkspaceOp> edit;
    Actor undoer;
    bool live_edit;
  };
  // The helper `card` gives the placement of obj_card the id plc_obj_card, which is how the move
  // can name it.
  const std::vector<Case> cases = {
      {"a person undoing a move", {Op::MovePlacement{.id = PlacementId("plc_obj_card"), .geometry = Geometry{.x = 400}}},
       kPerson, false},
      {"a person undoing a content edit", {Op::UpdateObject{.id = ObjectId("obj_card"), .content = TextContent{}, .label = "x"}},
       kPerson, true},
      {"the system undoing a content edit", {Op::UpdateObject{.id = ObjectId("obj_card"), .content = TextContent{}, .label = "x"}},
       Actor::system(), false},
  };
  for (const Case& c : cases) {
    // Each case needs fresh projects, because an undo leaves the stacks changed for whatever runs
    // next.
    ThreeProjects projects;
    Effects ignored;
    // The card is made in a batch of its own before the person's edit, so that edit is the latest
    // entry and the undo meets it first.
    projects.apply("prj_a", Actor::system(), {card("obj_card", "obj_canvas_a")}, ignored);
    projects.apply("prj_a", kPerson, c.edit, ignored);
    Effects effects;
    // The edit was a person's in every case. What varies in the last one is who undoes it, and the
    // flag follows the undoer.
    ASSERT_TRUE(projects.host().undo(kA, c.undoer, effects)) << c.name;
    EXPECT_EQ(effects.live_edit, c.live_edit) << c.name;
    // Quiet or not, each of these undos still reports a change, so the two flags must not be
    // treated as one.
    EXPECT_TRUE(effects.changed) << c.name;
    EXPECT_EQ(causes(effects).size(), 1u) << c.name;
  }
}

// An agent both makes and deletes the card, and a person brings it back. The restore is logged as
// the person's own edit, which is why it appears on the undo stack although nothing before it did.
TEST(Compensations, RestoreBringsADeletedCardBack) {
  ThreeProjects projects;
  Host& host = projects.host();
  Effects ignored;
  projects.apply("prj_a", kAgent, {card("obj_card", "obj_canvas_a")}, ignored);
  // The position must be read between the creation and the deletion: it names a moment at which
  // the card still stood, and restore brings back the card of that moment.
  const std::int64_t standing = host::last_seq_of(host.stores());
  projects.apply("prj_a", kAgent, {Op::DeleteObject{.id = ObjectId("obj_card")}}, ignored);
  ASSERT_FALSE(has_object(host, kA, "obj_card"));

  Effects effects;
  ASSERT_TRUE(host.restore(kA, kPerson, ObjectId("obj_card"), standing, effects));
  EXPECT_TRUE(has_object(host, kA, "obj_card"));
  // Restoring the object alone would leave it standing nowhere, so the placement must return too,
  // on the canvas it was on.
  EXPECT_EQ(store_of(host, kA).state().placements.get(PlacementId("plc_obj_card"))->container,
            ObjectId("obj_canvas_a"));
  EXPECT_EQ(described(effects), (std::vector<std::string>{"applied prj_a cause", "history_state prj_a undo=1 redo=0"}))
      << "a person's restore can be undone";
  // The cause repeats both the object and the position asked for, so a receiver can tell which
  // state was brought back.
  EXPECT_EQ(causes(effects),
            (std::vector<CompensationCause>{CompensationCause::Restore{ObjectId("obj_card"), standing}}));
  EXPECT_TRUE(effects.live_edit);
}

// The order of the five setup calls is the test: one card before the turn starts, then one by the
// agent and one by a person while it runs. Only the agent's card from within the turn may go, so
// both the time and the actor count.
TEST(Compensations, RevertingATurnTakesBackWhatTheAgentDidInIt) {
  ThreeProjects projects;
  Host& host = projects.host();
  const SessionId session("s-agent");
  Effects ignored;
  projects.apply("prj_a", kAgent, {card("obj_before", "obj_canvas_a")}, ignored);
  record(host, agent_event::TurnStarted{});
  projects.apply("prj_a", kAgent, {card("obj_during", "obj_canvas_a")}, ignored);
  projects.apply("prj_a", kPerson, {card("obj_persons", "obj_canvas_a")}, ignored);
  record(host, agent_event::TurnEnded{});
  // `auto` makes this a copy, so it keeps the stacks as they were before the revert. The person's
  // card is on them, which means the later comparison is not between two empty ledgers.
  const auto ledger = store_of(host, kA).ledger();

  Effects effects;
  // A person asks for the revert, yet it adds no entry to the person's stacks. Availability stays
  // the same, and so no history state is published.
  ASSERT_TRUE(host.revert_turn(kA, kPerson, session, effects));
  EXPECT_FALSE(has_object(host, kA, "obj_during"));
  EXPECT_TRUE(has_object(host, kA, "obj_before")) << "before the turn";
  EXPECT_TRUE(has_object(host, kA, "obj_persons")) << "a person's, made during the turn";
  EXPECT_EQ(described(effects), std::vector<std::string>{"applied prj_a cause"}) << "a revert is nobody's undo entry";
  EXPECT_EQ(causes(effects), std::vector<CompensationCause>{CompensationCause::RevertTurn{session}});
  EXPECT_EQ(store_of(host, kA).ledger(), ledger);
  EXPECT_TRUE(effects.live_edit);

  // Repeating the revert must not take back the revert itself or reach for the agent's earlier
  // card. It succeeds with nothing to say.
  Effects again;
  ASSERT_TRUE(host.revert_turn(kA, kPerson, session, again));
  EXPECT_TRUE(again.messages.empty()) << "nothing of the turn is left to take back";
}

// A compensation whose batch changes nothing a client sees: no `applied`,
// but the changed availability is still told and the file watch woken.
TEST(Compensations, AnInvisibleCompensationStillTellsTheAvailability) {
  ThreeProjects projects;
  Host& host = projects.host();
  Effects ignored;
  // The plan below names this batch id in its cause; that match is what ties the pin to the entry
  // on the undo stack.
  projects.apply("prj_a", kPerson, {card("obj_card", "obj_canvas_a")}, ignored, BatchId("bch_card"));
  // Pinning changes no record a client is sent, but the plan's cause still
  // takes the edit off the undo stack.
  const core::CompensationPlan plan{.ops = {Op::PinPlacement{.id = PlacementId("plc_obj_card")}},
                                    .cause = CompensationCause::Undo{BatchId("bch_card")}};
  Effects effects;
  ASSERT_TRUE(host.apply_compensation(kA, kPerson, plan, effects));
  // Exactly one message, so the history state stands first; an `applied` message would have come
  // before it.
  ASSERT_EQ(effects.messages.size(), 1u) << ::testing::PrintToString(described(effects));
  const auto* told = std::get_if<server::HistoryState>(&effects.messages.front());
  ASSERT_NE(told, nullptr);
  // The card was the only entry, so once the cause takes it off the stack nothing is left to undo.
  EXPECT_FALSE(told->can_undo);
  EXPECT_TRUE(effects.changed);
  EXPECT_FALSE(effects.live_edit) << "pinning is quiet";
}

TEST(Compensations, AnUnservedProjectIsRefusedByEveryCall) {
  ThreeProjects projects;
  Host& host = projects.host();
  Effects ignored;
  // This gives prj_a something to undo and delete, so a call that fell back on a served project
  // would show up in the footprint.
  projects.apply("prj_a", kPerson, {card("obj_card", "obj_canvas_a")}, ignored);
  const Footprint before(host);
  const ProjectId gone("prj_zz");
  // The arrival must hold a batch: an empty one is answered with success before the project is
  // looked up.
  const ProjectArrival arrival{.batches = {CarriedBatch{.batch = BatchId("bch_in")}}};
  struct Case {
    const char* name;
    std::function<std::optional<StoreError>(Effects&)> call;
  };
  // The calls return results of different types, so this reduces each to its error, with nullopt
  // standing for success.
  const auto error_of = [](const auto& result) -> std::optional<StoreError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> cases = {
      {"undo", [&](Effects& e) { return error_of(host.undo(gone, kPerson, e)); }},
      {"redo", [&](Effects& e) { return error_of(host.redo(gone, kPerson, e)); }},
      {"restore", [&](Effects& e) { return error_of(host.restore(gone, kPerson, ObjectId("obj_card"), 1, e)); }},
      {"revert", [&](Effects& e) { return error_of(host.revert_turn(gone, kPerson, SessionId("s1"), e)); }},
      {"history", [&](Effects&) { return error_of(host.log_source(gone)); }},
      {"carried batches", [&](Effects&) { return error_of(host.carried_batches(gone, 0, 200)); }},
      {"carried from a mark", [&](Effects&) { return error_of(host.carried_from(gone, {}, 0, 200)); }},
      {"take batches", [&](Effects& e) { return error_of(host.take_batches(gone, arrival, e)); }},
      {"a plan for it",
       [&](Effects& e) {
         const core::CompensationPlan plan{.ops = {Op::DeleteObject{.id = ObjectId("obj_card")}},
                                           .cause = CompensationCause::Undo{BatchId("bch_x")}};
         return error_of(host.apply_compensation(gone, kPerson, plan, e));
       }},
  };
  for (const Case& c : cases) {
    Effects effects;
    const auto error = c.call(effects);
    // An empty optional here means the call succeeded, and reading its message on the next line
    // would be undefined.
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->message(), "this host does not serve project prj_zz") << c.name;
    EXPECT_TRUE(effects.messages.empty()) << c.name;
    EXPECT_FALSE(effects.changed) << c.name;
    EXPECT_TRUE(Footprint(host) == before) << c.name;
  }
}

TEST(Compensations, ALogThatRefusesTheBatchLeavesEverythingAsItWas) {
  ThreeProjects projects;
  Host& host = projects.host();
  const SessionId session("s-agent");
  Effects ignored;
  // Each piece of setup feeds one case: this card is there to undo, the deleted obj_gone to
  // restore, and the agent's turn to revert. With nothing to do, a call would succeed without ever
  // writing to the log.
  projects.apply("prj_a", kPerson, {card("obj_card", "obj_canvas_a")}, ignored);
  projects.apply("prj_a", kAgent, {card("obj_gone", "obj_canvas_a")}, ignored);
  const std::int64_t standing = host::last_seq_of(host.stores());
  projects.apply("prj_a", kAgent, {Op::DeleteObject{.id = ObjectId("obj_gone")}}, ignored);
  record(host, agent_event::TurnStarted{});
  projects.apply("prj_a", kAgent, {card("obj_turn", "obj_canvas_a")}, ignored);
  record(host, agent_event::TurnEnded{});
  // From here on the log refuses every new row.
  ASSERT_EQ(core::testing::sqlite3(projects.dir() / "workspace.db",
                                   "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'no'); END;"),
            "");
  const Footprint before(host);
  struct Case {
    const char* name;
    std::function<StoreResult<void>(Effects&)> call;
  };
  // Only inserts are refused, so the calls can still read the log and work out what to do; the
  // failure comes when the resulting batch is written.
  const std::vector<Case> cases = {
      {"undo", [&](Effects& e) { return host.undo(kA, kPerson, e); }},
      {"restore", [&](Effects& e) { return host.restore(kA, kPerson, ObjectId("obj_gone"), standing, e); }},
      {"revert", [&](Effects& e) { return host.revert_turn(kA, kPerson, session, e); }},
  };
  for (const Case& c : cases) {
    Effects effects;
    const auto done = c.call(effects);
    ASSERT_FALSE(done) << c.name;
    // The kind matters: `Log` tells of a log that failed, while `Invalid` would blame the
    // operations themselves.
    EXPECT_TRUE(std::holds_alternative<StoreError::Log>(done.error())) << c.name << ": " << done.error().message();
    EXPECT_TRUE(effects.messages.empty()) << c.name;
    EXPECT_FALSE(effects.changed || effects.live_edit) << c.name;
    // If a refused undo dropped its entry or changed the state in memory, the host would differ
    // from its log. The unchanged footprint rules that out before the next case runs.
    EXPECT_TRUE(Footprint(host) == before) << c.name;
  }
}

TEST(Compensations, APlannerThatCannotReadTheLogEndsTheCall) {
  ThreeProjects projects;
  Host& host = projects.host();
  Effects ignored;
  projects.apply("prj_a", kPerson, {card("obj_card", "obj_canvas_a")}, ignored);
  // The rename makes queries on `events` fail, though the open store keeps its state in memory. It
  // must come after the setup, which still writes to that table.
  ASSERT_EQ(core::testing::sqlite3(projects.dir() / "workspace.db", "ALTER TABLE events RENAME TO events_gone;"), "");
  const Footprint before(host);
  for (const bool restoring : {true, false}) {
    Effects effects;
    // On a readable log, restoring a card that stands and reverting a session without turns both
    // succeed with nothing to do. The error expected here can therefore come only from the failed
    // read.
    const auto done = restoring ? host.restore(kA, kPerson, ObjectId("obj_card"), 1, effects)
                                : host.revert_turn(kA, kPerson, SessionId("s1"), effects);
    ASSERT_FALSE(done) << restoring;
    EXPECT_TRUE(std::holds_alternative<StoreError::Log>(done.error())) << done.error().message();
    EXPECT_TRUE(effects.messages.empty());
    EXPECT_TRUE(Footprint(host) == before);
  }
}

TEST(HistoryReads, TailWindowAndCarriedBatchesReadTheProjectsLog) {
  ThreeProjects projects;
  Host& host = projects.host();
  Effects ignored;
  // Read before the edits below, so a tail from here leaves out what the fixture logged while it
  // was set up.
  const std::int64_t start = host::last_seq_of(host.stores());
  projects.apply("prj_a", kPerson, {card("obj_card", "obj_canvas_a")}, ignored, BatchId("bch_card"));
  projects.apply("prj_b", kPerson, {card("obj_other", "obj_canvas_b")}, ignored);
  // A template moved to the global scope is logged under the global project, although the call
  // goes through prj_b. The tail for prj_a must therefore show it and skip the card of prj_b just
  // before it.
  projects.apply("prj_b", kAgent,
                 {Op::MoveComponentTemplateGlobal{.id = ObjectId("obj_gauge"), .label = "Gauge",
                                                  .template_ = ComponentTemplateContent{.name = "gauge"},
                                                  .version = 1}},
                 ignored);
  const std::int64_t last = host::last_seq_of(host.stores());

  auto source = host.log_source(kA);
  ASSERT_TRUE(source) << source.error().message();
  // The source's last position is that of the whole host, not of prj_a's own latest edit, which is
  // older here.
  EXPECT_EQ(source->last, last);
  auto tail = Store::read_tail_in(*source, start);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_FALSE(tail->floor);
  EXPECT_FALSE(tail->earlier);
  std::vector<ProjectId> seen;
  for (const WorkspaceEvent& event : tail->events) seen.push_back(event.project);
  EXPECT_EQ(seen, (std::vector<ProjectId>{kA, global_project()})) << "its own events and the global scope's";
  // The start is exclusive and the end inclusive: the event at `start` itself is left out, the one
  // at `last` is in.
  EXPECT_TRUE(tail->events.front().seq > start && tail->events.back().seq == last);

  auto nothing = Store::read_tail_in(*source, last);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, HistoryWindow{});
  // A position before the log's start reads the whole log, however far before.
  const auto whole = Store::read_tail_in(*source, 0);
  ASSERT_TRUE(whole);
  // Without this, the loop below could pass by comparing one empty window with another.
  ASSERT_FALSE(whole->events.empty());
  // The smallest 64-bit value is the extreme case: subtracting even one from it would overflow.
  for (const std::int64_t before_start : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(Store::read_tail_in(*source, before_start), whole) << before_start;
  }

  Store& store = **host.store(kA);
  // Reading through a source and reading through the store must agree, both without a position and
  // from a given one.
  EXPECT_EQ(Store::read_window_in(*source, std::nullopt), store.read_window(std::nullopt));
  EXPECT_EQ(Store::read_window_in(*source, last), store.read_window(last));
  auto page = host.carried_batches(kA, 0, 200);
  ASSERT_TRUE(page);
  EXPECT_EQ(page, store.carried_batches(0, 200));
  ASSERT_FALSE(page->batches.empty());
  // The edits made through prj_b came later, yet the last batch carried for prj_a is still its own
  // card.
  EXPECT_EQ(page->batches.back().batch, BatchId("bch_card"));
}

// Four batches are carried, bch_0 to bch_3. The first call takes 0 and 2, the second offers 1, 2
// and 3; so 1 and 3 are applied, and 2 is listed as delivered and publishes no message.
TEST(TakeBatches, AppliesNewBatchesAndListsThoseAlreadyHere) {
  // The batches come from another data directory's project of the same id:
  // a canvas, then three cards.
  ScratchDir far;
  std::vector<CarriedBatch> carried;
  {
    std::vector<Store> stores;
    stores.push_back(open_store(far.path(), "prj_a"));
    Host host(std::move(stores), SessionLedger{}, LogId("log_far"), std::make_shared<StillMachine>());
    Effects ignored;
    ASSERT_TRUE(host.apply_ops(kA, kPerson, {testing::canvas("obj_canvas")}, BatchId("bch_0"), ignored));
    for (const std::string id : {"1", "2", "3"}) {
      ASSERT_TRUE(host.apply_ops(kA, kPerson, {card("obj_" + id, "obj_canvas")}, BatchId("bch_" + id), ignored));
    }
    auto page = host.carried_batches(kA, 0, 200);
    ASSERT_TRUE(page) << page.error().message();
    // The batches are copied out because the far host and its stores end with this block.
    carried = page->batches;
  }
  // The calls below index up to carried[3], so a short list has to stop the test here.
  ASSERT_EQ(carried.size(), 4u);

  ScratchDir here;
  std::vector<Store> stores;
  stores.push_back(open_store(here.path(), "prj_a"));
  Host host(std::move(stores), SessionLedger{}, LogId("log_here"), std::make_shared<StillMachine>());
  Effects first;
  // The canvas must be among the first batches, as the cards stand on it. Leaving out bch_1 makes
  // the second call fill a gap before a batch already held.
  ASSERT_TRUE(host.take_batches(kA, ProjectArrival{.batches = {carried[0], carried[2]}}, first));
  const auto published = host.published_history();

  Effects effects;
  const auto taken = host.take_batches(kA, ProjectArrival{.batches = {carried[1], carried[2], carried[3]}}, effects);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, (ProjectArrived{.applied = {BatchId("bch_1"), BatchId("bch_3")}, .delivered = {BatchId("bch_2")}}));
  EXPECT_EQ(described(effects), (std::vector<std::string>{"applied prj_a batch", "applied prj_a batch"}));
  // The second message belongs to bch_3, the last batch applied, so it carries the newest
  // position.
  EXPECT_EQ(std::get<server::Applied>(effects.messages[1]).seq, host::last_seq_of(host.stores()));
  EXPECT_FALSE(effects.changed || effects.live_edit);
  EXPECT_EQ(host.published_history(), published) << "carried batches tell no availability";
  for (const char* id : {"obj_1", "obj_2", "obj_3"}) EXPECT_TRUE(has_object(host, kA, id)) << id;
}

// The batches are taken one after another and not as a unit. The canvas stays, the deletion of an
// object that does not exist ends the call, and the card after it is never tried, although its
// canvas is there by then.
TEST(TakeBatches, AFailingBatchEndsTheCallAndTheEarlierOnesStay) {
  ScratchDir dir;
  std::vector<Store> stores;
  stores.push_back(open_store(dir.path(), "prj_a"));
  Host host(std::move(stores), SessionLedger{}, LogId("log_here"), std::make_shared<StillMachine>());
  const auto batch = [](const char* id, WorkspaceOp op) {
    return CarriedBatch{.batch = BatchId(id),
                        .events = {CarriedEvent{.at = Timestamp::now(), .actor = kPerson,
                                                .payload = EventPayload::Op{.op = std::move(op)}}}};
  };
  const ProjectArrival arrival{.batches = {batch("bch_ok", testing::canvas("obj_canvas")),
                                           batch("bch_bad", Op::DeleteObject{.id = ObjectId("obj_nothing")}),
                                           batch("bch_late", card("obj_late", "obj_canvas"))}};
  Effects effects;
  const auto taken = host.take_batches(kA, arrival, effects);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(std::holds_alternative<StoreError::Invalid>(taken.error())) << taken.error().message();
  // The effects are filled even though the call failed: the first batch is in the log, and its
  // message still has to reach the clients.
  EXPECT_EQ(described(effects), std::vector<std::string>{"applied prj_a batch"});
  EXPECT_TRUE(has_object(host, kA, "obj_canvas"));
  EXPECT_FALSE(has_object(host, kA, "obj_late"));

  // An arrival without batches is answered without looking the project up.
  Effects none;
  const auto empty = host.take_batches(ProjectId("prj_zz"), ProjectArrival{}, none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ProjectArrived{});
}

// Each project shows a different pair: prj_a has no edit by a person, prj_b has one to undo, and
// prj_c has one that was undone and can be redone.
TEST(HistoryStates, OnePerProjectInHostOrderReadFromTheStores) {
  ThreeProjects projects;
  Host& host = projects.host();
  Effects ignored;
  projects.apply("prj_b", kPerson, {card("obj_card", "obj_canvas_b")}, ignored);
  projects.apply("prj_c", kPerson, {card("obj_card", "obj_canvas_c")}, ignored);
  ASSERT_TRUE(host.undo(ProjectId("prj_c"), kPerson, ignored));
  // Kept to show that asking for the states is a pure read and leaves the record of what was last
  // published alone.
  const auto published = host.published_history();
  EXPECT_EQ(host.history_states(),
            (std::vector<ServerMessage>{server::HistoryState{ProjectId("prj_a"), false, false},
                                        server::HistoryState{ProjectId("prj_b"), true, false},
                                        server::HistoryState{ProjectId("prj_c"), false, true}}));
  EXPECT_EQ(host.published_history(), published);

  Host empty({}, SessionLedger{}, LogId("log_x"), std::make_shared<StillMachine>());
  EXPECT_TRUE(empty.history_states().empty());
}

}  // namespace host_history_test
}  // namespace corvane::host_core
