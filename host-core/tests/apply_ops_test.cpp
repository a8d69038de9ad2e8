/*
 * Exercises a Host end to end: a test applies operations, queues intents, records session events
 * or links transcripts, then compares the Effects the call filled in with the state of the stores,
 * the session ledger and the log. Effects is the out-parameter through which a call hands back
 * messages to publish and flags for follow-up work, so the tests give each checked call its own
 * instance wherever leftovers from setup would blur the result. Table tests mostly build a new
 * ThreeProjects per case, because log positions, undo availability and project order carry over
 * from one call to the next. Several tests read state twice, from the running store and from the
 * log or a reopened store, to show that both agree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/host_core/host.hpp"
#include "../../core/tests/support.hpp"
#include "host_fixture.hpp"
#include "host_calls.hpp"
#include "host_support.hpp"

namespace corvane::host_core {
namespace {

namespace fs = std::filesystem;
using namespace protocol;
using Op = WorkspaceOp;
using testing::canvas;
using testing::card;
using testing::described;
using testing::ThreeProjects;
using testing::open_store;
using testing::ScratchDir;
using testing::StillMachine;

// The two actors are treated differently: a person's content edits affect undo availability and
// set live_edit, while an agent's edits do neither.
const Actor kPerson = Actor::human("web");
const Actor kAgent = Actor::agent(SessionId("s-agent"), RuntimeId("codex"));

// Builds an operation whose event belongs to the global scope rather than to the project it is
// applied through, so every project's store has to take it in.
Op template_to_global(const std::string& id) {
  return Op::MoveComponentTemplateGlobal{
      .id = ObjectId(id), .label = "Gauge", .template_ = ComponentTemplateContent{.name = "gauge"}, .version = 1};
}

// Pins the messages a batch publishes and their order. The order is fixed by kind of message and
// does not follow the order of the operations in the batch.
TEST(ApplyOps, PublishedMessagesInOrder) {
  struct Case {
    std::string name;
    // Runs on the new fixture before the batch under test, with effects of its own, so that only
    // the batch's messages are compared.
    std::function<void(ThreeProjects&)> before;
    Actor actor;
    std::vector<WorkspaceOp> ops;
    std::vector<std::string> messages;
  };
  const auto nothing = [](ThreeProjects&) {};
  // Uses up the switch from undo=0 to undo=1. The next edit by a person then leaves the published
  // pair as it was, and no history_state follows.
  const auto one_edit = [](ThreeProjects& p) {
    Effects ignored;
    p.apply("prj_a", kPerson, {card("obj_first", "obj_canvas_a")}, ignored);
  };
  // In the last case the dismissal comes first among the operations, yet its message comes after
  // the applied and projects_ordered ones, and history_state closes the list. Moving prj_c before
  // prj_a turns a, b, c into c, a, b; moving prj_b before prj_a gives b, a, c. A person's project
  // move or dismissal alone brings no history_state.
  const std::vector<Case> cases = {
      {"one project, a person's first edit makes undo available", nothing, kPerson,
       {card("obj_card", "obj_canvas_a")},
       {"applied prj_a batch", "history_state prj_a undo=1 redo=0"}},
      {"availability unchanged", one_edit, kPerson, {card("obj_card", "obj_canvas_a")}, {"applied prj_a batch"}},
      {"an agent's batch leaves the availability", nothing, kAgent, {card("obj_card", "obj_canvas_a")},
       {"applied prj_a batch"}},
      {"global-scope events spread to every other project", nothing, kAgent, {template_to_global("obj_gauge")},
       {"applied prj_a batch", "applied prj_b", "applied prj_c"}},
      {"order changed", nothing, kPerson, {Op::MoveProject{.project = ProjectId("prj_c"), .before = ProjectId("prj_a")}},
       {"projects_ordered prj_c prj_a prj_b"}},
      {"dismissed", nothing, kAgent, {Op::DismissSuggestion{.repo = "/w/repo"}},
       {"suggestions_dismissed /w/repo"}},
      {"everything at once, in the fixed order", nothing, kPerson,
       {Op::DismissSuggestion{.repo = "/w/repo"}, card("obj_card", "obj_canvas_a"), template_to_global("obj_gauge"),
        Op::MoveProject{.project = ProjectId("prj_b"), .before = ProjectId("prj_a")}},
       {"applied prj_a batch", "applied prj_b", "applied prj_c", "projects_ordered prj_b prj_a prj_c",
        "suggestions_dismissed /w/repo", "history_state prj_a undo=1 redo=0"}},
  };
  for (const auto& c : cases) {
    // A new fixture per case, since an earlier person's edit would already have made undo
    // available and an earlier move would have changed the order.
    ThreeProjects projects;
    c.before(projects);
    Effects effects;
    projects.apply("prj_a", c.actor, c.ops, effects);
    EXPECT_EQ(described(effects), c.messages) << c.name;
  }
}

// A global event is written through one project but must appear in the state of all three stores,
// with one shared seq in the outcome and in every message.
TEST(ApplyOps, GlobalScopeEventsReachEveryStoreAtTheBatchsSeq) {
  ThreeProjects projects;
  Effects effects;
  const Outcome outcome = projects.apply("prj_b", kAgent, {template_to_global("obj_gauge")}, effects, BatchId("bch_g"));
  // Read after the batch and taken over all the stores, so it is the position the batch itself
  // reached.
  const std::int64_t last = host::last_seq_of(projects.host().stores());
  EXPECT_EQ(outcome, (Outcome{Outcome::Applied{BatchId("bch_g"), last, true}}));
  for (const char* id : {"prj_a", "prj_b", "prj_c"}) {
    // The first dereference unwraps the lookup's result, the second follows the pointer to the
    // store. The lookup fails for a project the host does not serve, so this form suits only known
    // ids.
    const Store& store = **projects.host().store(ProjectId(id));
    const WorkspaceObject* gauge = store.state().object(ObjectId("obj_gauge"));
    ASSERT_NE(gauge, nullptr) << id;
    // The object is held in each project's store but keeps the global project as its owner, not
    // the project whose store it is read from.
    EXPECT_EQ(gauge->project, global_project()) << id;
  }
  ASSERT_EQ(effects.messages.size(), 3u);
  // One message per project, each with the batch's seq, including those for prj_a and prj_c, which
  // the batch was not addressed to.
  for (const auto& message : effects.messages) EXPECT_EQ(std::get<server::Applied>(message).seq, last);
  // A reopened store reads the same template from the log.
  EXPECT_NE(open_store(projects.dir(), "prj_c").state().object(ObjectId("obj_gauge")), nullptr);
}

// A refusal must leave no trace: no message, no changed flag and no new event in the log. Both the
// addressed project and the projects named inside a move are checked.
TEST(ApplyOps, RefusalsBeforeAnythingIsApplied) {
  ThreeProjects projects;
  // Taken once before the loop, since the cases share one fixture. If any of the refused batches
  // wrote an event, the comparison at the end would fail.
  const std::int64_t before = host::last_seq_of(projects.host().stores());
  struct Case {
    const char* project;
    std::vector<WorkspaceOp> ops;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"prj_zz", {card("obj_x", "obj_canvas_a")}, "this host does not serve project prj_zz"},
      {"prj_a", {Op::MoveProject{.project = ProjectId("prj_b"), .before = ProjectId("prj_gone")}},
       "this host does not serve project prj_gone"},
      {"prj_a", {Op::MoveProject{.project = ProjectId("prj_elsewhere")}}, "this host does not serve project prj_elsewhere"},
  };
  for (const auto& c : cases) {
    Effects effects;
    // Calls the host directly because the error is what is being tested here.
    const auto refused = projects.host().apply_ops(ProjectId(c.project), kPerson, c.ops, std::nullopt, effects);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
    EXPECT_TRUE(effects.messages.empty()) << c.error;
    EXPECT_FALSE(effects.changed) << c.error;
  }
  EXPECT_EQ(host::last_seq_of(projects.host().stores()), before);
}

// The batch id alone decides. The second call carries a different card, obj_y, and is still
// answered as already applied, so obj_y must not exist afterwards. Reusing an id for new work
// therefore drops that work.
TEST(ApplyOps, TheSameBatchIdTwiceIsAlreadyAppliedAndPublishesNothing) {
  ThreeProjects projects;
  Effects first;
  projects.apply("prj_a", kPerson, {card("obj_x", "obj_canvas_a")}, first, BatchId("bch_twice"));
  Effects second;
  const Outcome again = projects.apply("prj_a", kPerson, {card("obj_y", "obj_canvas_a")}, second, BatchId("bch_twice"));
  // The answer carries a seq as well, here equal to the end of the log because nothing was written
  // after the first batch.
  EXPECT_EQ(again, (Outcome{Outcome::AlreadyApplied{BatchId("bch_twice"), host::last_seq_of(projects.host().stores())}}));
  EXPECT_TRUE(second.messages.empty());
  EXPECT_FALSE(second.changed);
  EXPECT_EQ((*projects.host().store(ProjectId("prj_a")))->state().object(ObjectId("obj_y")), nullptr);
}

// Two notions of change meet here: the last field of Applied is false because no operation had an
// effect, while effects.changed is true because the call went through. A repeated batch id, by
// contrast, leaves effects.changed false.
TEST(ApplyOps, ABatchThatChangesNothingStillWakesTheFileWatch) {
  ThreeProjects projects;
  Effects effects;
  const Outcome outcome = projects.apply("prj_a", kPerson, {}, effects, BatchId("bch_empty"));
  EXPECT_EQ(outcome,
            (Outcome{Outcome::Applied{BatchId("bch_empty"), host::last_seq_of(projects.host().stores()), false}}));
  EXPECT_TRUE(effects.messages.empty());
  EXPECT_TRUE(effects.changed);
  EXPECT_FALSE(effects.live_edit);
}

// Checks the flags and lists that ask for work after a batch. live_edit needs both a person as the
// actor and a change of content: moving a placement does not count, nor does the same content edit
// made by an agent or the system.
TEST(ApplyOps, FollowUpRequests) {
  struct Case {
    std::string name;
    Actor actor;
    std::vector<WorkspaceOp> ops;
    bool live_edit;
    bool folders_changed;
    // Project and session pairs in the order of the operations. Binding b0 starts without a
    // session and adds nothing; b1 names s1 at once; attaching s2 to b0 then adds the second pair.
    std::vector<std::pair<ProjectId, SessionId>> transcripts;
  };
  const Geometry moved{.x = 500, .y = 0, .width = 100, .height = 50};
  const std::vector<Case> cases = {
      {"a person only arranging", kPerson, {Op::MovePlacement{.id = PlacementId("plc_obj_card"), .geometry = moved}},
       false, false, {}},
      {"a person editing content", kPerson,
       {Op::UpdateObject{.id = ObjectId("obj_card"), .content = TextContent{}}}, true, false, {}},
      {"an agent editing content", kAgent, {Op::UpdateObject{.id = ObjectId("obj_card"), .content = TextContent{}}},
       false, false, {}},
      {"the system editing content", Actor::system(),
       {Op::UpdateObject{.id = ObjectId("obj_card"), .content = TextContent{}}}, false, false, {}},
      {"a folder recorded", kPerson, {Op::SetProjectContext{.path = "/w/a"}}, false, true, {}},
      {"bindings with and without a session", kAgent,
       {Op::BindAgent{.id = BindingId("b0"), .canvas = ObjectId("obj_canvas_a")},
        Op::BindAgent{.id = BindingId("b1"), .canvas = ObjectId("obj_canvas_a"), .session = SessionId("s1")},
        Op::AttachSession{.binding = BindingId("b0"), .session = SessionId("s2")}},
       false, false, {{ProjectId("prj_a"), SessionId("s1")}, {ProjectId("prj_a"), SessionId("s2")}}},
  };
  for (const auto& c : cases) {
    ThreeProjects projects;
    Effects ignored;
    // The card has to exist before a case can move or edit it. Its effects go to a separate
    // object, so the flags checked below come from the case's batch alone.
    projects.apply("prj_a", Actor::system(), {card("obj_card", "obj_canvas_a")}, ignored);
    Effects effects;
    projects.apply("prj_a", c.actor, c.ops, effects);
    EXPECT_EQ(effects.live_edit, c.live_edit) << c.name;
    EXPECT_EQ(effects.folders_changed, c.folders_changed) << c.name;
    EXPECT_EQ(effects.transcripts_to_link, c.transcripts) << c.name;
    // Holds for every case, even for pure arranging, unlike live_edit.
    EXPECT_TRUE(effects.changed) << c.name;
    EXPECT_FALSE(effects.ledger_changed) << c.name;
  }
}

// Once the store has committed a batch, the call answers that it was
// applied even when reading the log afterwards fails: an agent retrying a
// batch without an id would otherwise apply it twice.
TEST(ApplyOps, AFailedReadingAfterTheCommitIsLoggedAndTheBatchReportedApplied) {
  ThreeProjects projects;
  // Every batch that moves a project now also logs a global row that no
  // reader can decode, so reading the order or the dismissals afterwards fails.
  const std::string trigger =
      "CREATE TRIGGER spoil AFTER INSERT ON events WHEN NEW.payload LIKE '%move_project%' BEGIN "
      "INSERT INTO events (project, at, actor, payload) VALUES ('prj_global', 'x', 'not json', 'not json'); END;";
  // Empty output means that sqlite3 accepted the trigger. The row it inserts has the payload 'not
  // json', which does not match its own LIKE condition, so it does not set itself off again.
  ASSERT_EQ(core::testing::sqlite3(projects.dir() / "workspace.db", trigger), "");
  // Has to exist before the batch is applied, as the warnings checked below are logged during that
  // call.
  testing::CapturedLog log;
  Effects effects;
  const auto outcome = projects.host().apply_ops(
      ProjectId("prj_a"), kPerson,
      {card("obj_card", "obj_canvas_a"), Op::MoveProject{.project = ProjectId("prj_c"), .before = ProjectId("prj_a")},
       Op::DismissSuggestion{.repo = "/w/repo"}},
      BatchId("bch_kept"), effects);
  // The call must not turn the failed reading into an error, since the caller would take that for
  // a batch that was not applied.
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(std::holds_alternative<Outcome::Applied>(outcome->result));
  EXPECT_EQ(std::get<Outcome::Applied>(outcome->result).batch, BatchId("bch_kept"));
  // The move and the dismissal were in the batch, but projects_ordered and suggestions_dismissed
  // are missing, because their contents come from the readings that failed. The messages for the
  // card are still published.
  EXPECT_EQ(described(effects), (std::vector<std::string>{"applied prj_a batch", "history_state prj_a undo=1 redo=0"}));
  EXPECT_TRUE(effects.live_edit);
  EXPECT_TRUE(effects.changed);
  // The stores in memory keep the old order a, b, c although the batch moved prj_c to the front,
  // since the new order could not be read back.
  EXPECT_EQ(projects.host().stores().order(),
            (std::vector<ProjectId>{ProjectId("prj_a"), ProjectId("prj_b"), ProjectId("prj_c")}));
  const std::string lines = log.text();
  EXPECT_NE(lines.find("warning could not read the project order after a batch; the batch stands err="),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("warning could not read the dismissed suggestions after a batch; the batch stands err="),
            std::string::npos)
      << lines;
  // A retry with the same id is recognised.
  Effects retry;
  // Carries a different card under the old id, so being recognised depends on the id and not on
  // the contents.
  const auto again = projects.host().apply_ops(ProjectId("prj_a"), kPerson, {card("obj_card2", "obj_canvas_a")},
                                               BatchId("bch_kept"), retry);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<Outcome::AlreadyApplied>(again->result));
}

// A project is pending once a person's deletion is waiting in it. The entry names a binding only
// where the project has a root canvas with an agent bound to it; otherwise the binding is empty.
TEST(Host, PendingLiveEditsNameTheRootsOnlyBinding) {
  ScratchDir dir;
  // The order in which the stores are opened matters, because the expected result lists projects
  // in this order.
  std::vector<Store> stores;
  stores.push_back(open_store(dir.path(), "prj_quiet"));
  stores.push_back(open_store(dir.path(), "prj_rooted", ObjectId("obj_root")));
  stores.push_back(open_store(dir.path(), "prj_plain"));
  // The host takes over the stores, so the vector must not be used after this call.
  Host host(std::move(stores), SessionLedger{}, LogId("log_x"), std::make_shared<StillMachine>());
  Effects effects;
  // Returns nothing, as ASSERT_TRUE requires. A failed assertion leaves only the lambda, and the
  // test goes on with the next call.
  const auto apply = [&](const char* project, const Actor& actor, std::vector<WorkspaceOp> ops) {
    const auto outcome = host.apply_ops(ProjectId(project), actor, ops, std::nullopt, effects);
    ASSERT_TRUE(outcome) << outcome.error().message();
  };
  // The setup is done by an agent throughout, so that none of it counts as a live edit and the
  // list is still empty before the deletions.
  apply("prj_rooted", kAgent,
        {card("obj_a", "obj_root"),
         Op::BindAgent{.id = BindingId("b1"), .canvas = ObjectId("obj_root"), .session = SessionId("s1")}});
  apply("prj_plain", kAgent, {canvas("obj_c"), card("obj_b", "obj_c")});
  apply("prj_quiet", kAgent, {canvas("obj_q"), card("obj_x", "obj_q")});
  EXPECT_TRUE(host.pending_live_edits().empty());
  // A person's deletions wait for an agent; an agent's never do.
  apply("prj_plain", kPerson, {Op::DeleteObject{.id = ObjectId("obj_b")}});
  // Deleted after the one in prj_plain, yet prj_rooted is listed first below: the result follows
  // the order of the stores, not that of the edits.
  apply("prj_rooted", kPerson, {Op::DeleteObject{.id = ObjectId("obj_a")}});
  apply("prj_quiet", kAgent, {Op::DeleteObject{.id = ObjectId("obj_x")}});
  EXPECT_EQ(host.pending_live_edits(), (std::vector<std::pair<ProjectId, std::optional<BindingId>>>{
                                           {ProjectId("prj_rooted"), BindingId("b1")},
                                           {ProjectId("prj_plain"), std::nullopt}}));
}

// Adoption trims the name, folder and repository, and treats what is left blank as not given. "
// Alpha " is recorded as "Alpha", " /w/a " as "/w/a", and a repository of two spaces as none.
TEST(AdoptProject, NamesRecordsAndPublishesTheNewProject) {
  struct Case {
    std::string name;
    std::optional<std::string> folder;
    std::optional<std::string> repository;
    // Empty when the given name is blank; the project is still adopted, but without a recorded
    // name.
    std::optional<std::string> recorded_name;
    std::optional<std::string> path;
    std::optional<std::string> repo;
  };
  const std::vector<Case> cases = {
      {"   ", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {" Alpha ", " /w/a ", "  ", "Alpha", "/w/a", std::nullopt},
      {"Beta", "", "/w", "Beta", std::nullopt, "/w"},
  };
  for (const auto& c : cases) {
    ThreeProjects projects;
    Effects effects;
    // The store is handed over to the host here, which is why it is looked up again through the
    // host below.
    const auto snapshot = projects.host().adopt_project(open_store(projects.dir(), "prj_new"), kPerson, c.name,
                                                         c.folder, c.repository, effects);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    Store& store = **projects.host().store(ProjectId("prj_new"));
    EXPECT_EQ(store.state().recorded_name, c.recorded_name) << c.name;
    EXPECT_EQ(store.state().project_path, c.path) << c.name;
    EXPECT_EQ(store.state().project_repo, c.repo) << c.name;
    const auto events = store.log().read_all(ProjectId("prj_new"));
    ASSERT_TRUE(events);
    // A named project has one event more than the blank one, even when a folder or repository is
    // recorded along with the name.
    EXPECT_EQ(events->size(), c.recorded_name ? 2u : 1u) << c.name;
    EXPECT_EQ(described(effects), std::vector<std::string>{"project_opened prj_new"}) << c.name;
    // The published message carries the same snapshot that the caller gets back.
    EXPECT_EQ(std::get<server::ProjectOpened>(effects.messages[0]).snapshot, *snapshot);
    EXPECT_TRUE(effects.changed && effects.folders_changed) << c.name;
    // A newly adopted project goes to the end of the host's order.
    EXPECT_EQ(projects.host().stores().order().back(), ProjectId("prj_new"));
    // Adoption sets the published undo and redo pair to false, false, although a person did the
    // naming. Later batches are compared with this pair to decide whether a history_state is due.
    EXPECT_EQ(projects.host().published_history().at(ProjectId("prj_new")), std::pair(false, false));
  }
}

// Depends on the starting pair that adoption leaves behind. The first edit changes it from false,
// false to true, false, and that difference produces the history_state message.
TEST(AdoptProject, TheNextEditAfterAdoptionTellsUndoIsAvailable) {
  ThreeProjects projects;
  Effects adopted;
  // The person's adoption, with a name and a folder, must not itself count as an edit that can be
  // undone.
  ASSERT_TRUE(projects.host().adopt_project(open_store(projects.dir(), "prj_new"), kPerson, "New", "/w/new",
                                            std::nullopt, adopted));
  Effects effects;
  projects.apply("prj_new", kPerson, {canvas("obj_canvas_new")}, effects);
  EXPECT_EQ(described(effects),
            (std::vector<std::string>{"applied prj_new batch", "history_state prj_new undo=1 redo=0"}));
}

TEST(QueueIntent, WithoutACanvasInAProjectWithoutARootNothingIsQueued) {
  ThreeProjects projects;
  Effects effects;
  // The first empty optional is the canvas and the second the binding. With no canvas given the
  // project's root would be used, and prj_a has none, so the call is refused and no intent is
  // stored.
  const auto refused = projects.host().queue_intent(ProjectId("prj_a"), kPerson, std::nullopt, std::nullopt, {}, {},
                                                    IntentPayload::Edits{}, {}, std::nullopt, effects);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "containment invariant violated: an intent is spoken in a canvas, and this project has no default one; "
            "name the canvas");
  EXPECT_TRUE(effects.messages.empty());
  EXPECT_TRUE((*projects.host().store(ProjectId("prj_a")))->state().intents.empty());
}

// Queuing an intent can carry operations along. Their messages come first, then the history, and
// intent_updated last, so a client knows the changed objects before it hears of the intent.
TEST(QueueIntent, PublishesTheChangeThenTheHistoryThenTheIntentAndAsksForADelivery) {
  ThreeProjects projects;
  Effects bound;
  // Binds session s1 to the canvas so that the second case has someone to deliver to. An agent
  // does it, which leaves undo unavailable for the cases below.
  projects.apply("prj_a", kAgent,
                 {Op::BindAgent{.id = BindingId("b1"), .canvas = ObjectId("obj_canvas_a"), .session = SessionId("s1")}},
                 bound);
  struct Case {
    std::string name;
    std::vector<WorkspaceOp> ops;
    std::optional<BindingId> binding;
    std::vector<std::string> messages;
    // Filled only when the intent names a binding; the pair holds the session attached to that
    // binding, here s1 for b1.
    std::vector<std::pair<ProjectId, SessionId>> deliveries;
  };
  const std::vector<Case> cases = {
      {"no operations, no binding", {}, std::nullopt, {"intent_updated prj_a"}, {}},
      {"a person's card, for the bound session", {card("obj_card", "obj_canvas_a")}, BindingId("b1"),
       {"applied prj_a batch", "history_state prj_a undo=1 redo=0", "intent_updated prj_a"},
       {{ProjectId("prj_a"), SessionId("s1")}}},
  };
  // The cases share one fixture and their order matters. The first applies no operations, so the
  // card in the second is the first edit by a person and moves undo from 0 to 1.
  for (const auto& c : cases) {
    Effects effects;
    const auto outcome = projects.host().queue_intent(ProjectId("prj_a"), kPerson, ObjectId("obj_canvas_a"),
                                                      c.binding, {}, {}, IntentPayload::Edits{}, c.ops, std::nullopt,
                                                      effects);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(described(effects), c.messages) << c.name;
    EXPECT_EQ(effects.deliveries, c.deliveries) << c.name;
    // Unlike apply_ops, which sets changed and live_edit for a person's card, queue_intent leaves
    // these flags alone and asks for work through deliveries.
    EXPECT_FALSE(effects.changed || effects.live_edit || effects.folders_changed) << c.name;
  }
}

// Operations queued with an intent must spread to the other stores just as apply_ops spreads them.
// If only the addressed store were updated, the others would differ from the log until they were
// reopened.
TEST(QueueIntent, OperationsOfTheGlobalScopeReachTheOtherProjectsAsAfterABatch) {
  struct Case {
    std::string name;
    std::vector<WorkspaceOp> ops;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"a template made global", {template_to_global("obj_gauge")},
       {"applied prj_a batch", "applied prj_b", "applied prj_c", "intent_updated prj_a"}},
      {"a project moved in the host order", {Op::MoveProject{.project = ProjectId("prj_c"), .before = ProjectId("prj_a")}},
       {"projects_ordered prj_c prj_a prj_b", "intent_updated prj_a"}},
      {"a dismissed suggestion", {Op::DismissSuggestion{.repo = "/w/repo"}},
       {"suggestions_dismissed /w/repo", "intent_updated prj_a"}},
  };
  for (const auto& c : cases) {
    ThreeProjects projects;
    Effects effects;
    const auto outcome = projects.host().queue_intent(ProjectId("prj_a"), kPerson, ObjectId("obj_canvas_a"),
                                                      std::nullopt, {}, {}, IntentPayload::Edits{}, c.ops,
                                                      BatchId("bch_i"), effects);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message();
    EXPECT_EQ(described(effects), c.messages) << c.name;
    // The outcome's seq is the reference: each applied message, including those for the other
    // projects, must carry the same one.
    const std::int64_t seq = std::get<Outcome::Applied>(outcome->result).seq;
    for (const auto& message : effects.messages) {
      if (const auto* applied = std::get_if<server::Applied>(&message)) {
        EXPECT_EQ(applied->seq, seq) << c.name;
      }
    }
    // Every running store holds what a store opened afresh reads from the log.
    for (const char* id : {"prj_a", "prj_b", "prj_c"}) {
      const Store& running = **projects.host().store(ProjectId(id));
      // Compares presence, not a fixed answer: obj_gauge exists in the template case only, and in
      // the other two both sides must be without it.
      EXPECT_EQ(running.state().objects.find(ObjectId("obj_gauge")) != nullptr,
                open_store(projects.dir(), id).state().objects.find(ObjectId("obj_gauge")) != nullptr)
          << c.name << " " << id;
      // Each store knows the batch id, not just prj_a's, so the id is recorded beyond the project
      // it was addressed to.
      EXPECT_TRUE(running.batches().contains(BatchId("bch_i"))) << c.name << " " << id;
    }
    // Read from the order in which the host iterates its stores, so a move must rearrange the
    // stores themselves and not only publish a message.
    std::vector<std::string> order;
    for (const Store& store : projects.host().stores()) order.push_back(store.project().text());
    EXPECT_EQ(order, c.name == "a project moved in the host order"
                         ? (std::vector<std::string>{"prj_c", "prj_a", "prj_b"})
                         : (std::vector<std::string>{"prj_a", "prj_b", "prj_c"}))
        << c.name;
  }
}

// Follows one intent from queue to claim to acknowledgement. Once it is acknowledged, a second
// claim by the same agent comes back empty.
TEST(Claims, PassedOnToTheProjectsStore) {
  ThreeProjects projects;
  Effects effects;
  projects.apply("prj_a", kAgent,
                 {Op::BindAgent{.id = BindingId("b1"), .canvas = ObjectId("obj_canvas_a"), .session = SessionId("s1")}},
                 effects);
  ASSERT_TRUE(projects.host().queue_intent(ProjectId("prj_a"), kPerson, ObjectId("obj_canvas_a"), BindingId("b1"), {},
                                           {}, IntentPayload::Edits{}, {}, std::nullopt, effects));
  // The claiming agent must be session s1, which binding b1 names; kAgent belongs to another
  // session.
  const Actor agent = Actor::agent(SessionId("s1"), RuntimeId("codex"));
  EXPECT_EQ(projects.host().claim_intents(ProjectId("prj_zz"), agent).error().message(),
            "this host does not serve project prj_zz");
  const auto claimed = projects.host().claim_intents(ProjectId("prj_a"), agent);
  ASSERT_TRUE(claimed) << claimed.error().message();
  // Two layers: the outer result tells whether the call succeeded, the inner one whether there was
  // anything to claim. Nothing to claim is not an error.
  ASSERT_TRUE(*claimed);
  ASSERT_EQ((*claimed)->intents.size(), 1u);
  // The acknowledgement refers to the claim by its id and returns the intents it settled, here
  // one.
  const auto acknowledged = projects.host().ack_claim(ProjectId("prj_a"), agent, (*claimed)->claim);
  ASSERT_TRUE(acknowledged) << acknowledged.error().message();
  EXPECT_EQ(acknowledged->size(), 1u);
  EXPECT_FALSE(*projects.host().claim_intents(ProjectId("prj_a"), agent));
}

// With no project named, the host has to find the targets itself. A sole project takes the event;
// with several projects and no binding for the session, only the ledger keeps it.
TEST(RecordAgentEvent, ChoosesItsProjectsAndNotesTheLedger) {
  // One project: the event lands in it although the session fills no binding.
  {
    ScratchDir dir;
    std::vector<Store> stores;
    stores.push_back(open_store(dir.path(), "prj_only"));
    Host host(std::move(stores), SessionLedger{}, LogId("log_x"), std::make_shared<StillMachine>());
    Effects effects;
    const auto recorded = host.record_agent_event(
        std::nullopt, SessionId("s1"), RuntimeId("codex"),
        AgentEventKind::SessionStarted{RuntimeId("codex"), "pane", std::nullopt, {}}, BatchId("bch_e"), std::nullopt,
        effects);
    ASSERT_TRUE(recorded) << recorded.error().message();
    // An empty inner value means that nothing was noted, as with the repeated batch below.
    ASSERT_TRUE(*recorded);
    EXPECT_EQ((*recorded)->origin, "pane");
    EXPECT_TRUE(effects.ledger_changed);
    EXPECT_TRUE(effects.messages.empty());
    EXPECT_TRUE((*host.store(ProjectId("prj_only")))->state().sessions.contains(SessionId("s1")));
    // The same batch again: every target refuses it, nothing is noted.
    Effects again;
    // The event kind differs from the first one, but the batch id is the same, and that is enough
    // for it to be refused.
    const auto twice = host.record_agent_event(std::nullopt, SessionId("s1"), RuntimeId("codex"),
                                               AgentEventKind::TurnStarted{}, BatchId("bch_e"), std::nullopt, again);
    ASSERT_TRUE(twice);
    EXPECT_FALSE(*twice);
    EXPECT_FALSE(again.ledger_changed);
  }
  // Two projects and no binding: no store records it, the ledger still does.
  ThreeProjects projects;
  Effects effects;
  const auto recorded = projects.host().record_agent_event(std::nullopt, SessionId("s9"), RuntimeId("codex"),
                                                           AgentEventKind::TurnStarted{}, std::nullopt, std::nullopt,
                                                           effects);
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(*recorded);
  // The ledger takes in the turn although no SessionStarted came before it. The origin stays empty
  // because only the start event in this test supplies one.
  EXPECT_TRUE((*recorded)->session.in_turn);
  EXPECT_EQ((*recorded)->origin, std::nullopt);
  EXPECT_TRUE(effects.ledger_changed);
  for (const char* id : {"prj_a", "prj_b", "prj_c"}) {
    EXPECT_FALSE((*projects.host().store(ProjectId(id)))->state().sessions.contains(SessionId("s9"))) << id;
  }
}

// Sessions that can no longer be running are ended where they still show as
// running: in each project's record and in the ledger, with one
// `session_updated` each; the others are left as they are.
TEST(EndSessions, EndsWhatStillShowsAsRunning) {
  ThreeProjects projects;
  Host& host = projects.host();
  Effects ignored;
  // A null project leaves the choice to the host. With three projects and no binding for the
  // session, the event then reaches the ledger alone.
  const auto event = [&](const char* project, const char* session, AgentEventKind kind) {
    std::optional<ProjectId> in;
    if (project != nullptr) in = ProjectId(project);
    const auto recorded = host.record_agent_event(in, SessionId(session), RuntimeId("codex"), std::move(kind),
                                                  std::nullopt, std::nullopt, ignored);
    ASSERT_TRUE(recorded) << recorded.error().message();
  };
  const AgentEventKind started = AgentEventKind::SessionStarted{RuntimeId("codex"), std::nullopt, std::nullopt, {}};
  event("prj_a", "s_open", started);
  event("prj_a", "s_open", AgentEventKind::TurnStarted{});
  event("prj_b", "s_open", started);
  event("prj_c", "s_ended", started);
  event("prj_c", "s_ended", AgentEventKind::SessionEnded{"done"});
  event(nullptr, "s_ledger", AgentEventKind::TurnStarted{});  // no project records it
  // Gives the session a state, so that the check below can show that ending a session clears it as
  // well.
  host.sessions().set_state(SessionId("s_ledger"), AgentState::working);
  event("prj_a", "s_kept", started);
  host.sessions().discover(SessionId("s_listed"), RuntimeId("codex"), std::nullopt, std::nullopt, std::nullopt);
  event("prj_b", "s_listed", started);
  event("prj_b", "s_listed", AgentEventKind::TurnStarted{});
  // Changes the ledger only. The record in prj_b still shows the session connected and in a turn,
  // so ending must look at the projects even where the ledger has already let the session go.
  host.sessions().gone(SessionId("s_listed"));
  // Taken after the setup, so that the difference later counts only the events written by
  // end_sessions.
  const auto log_end = host::last_seq_of(host.stores());

  Effects effects;
  // s_unknown appears in no project and not in the ledger; it must be passed over without an
  // event, a message or a failure.
  host.end_sessions({SessionId("s_open"), SessionId("s_ended"), SessionId("s_ledger"), SessionId("s_listed"),
                     SessionId("s_unknown")},
                    "the host stopped", effects);

  // A missing session reads as connected and in a turn. No expectation below has that pair, so a
  // lost record fails the test instead of passing as ended.
  const auto in_store = [&](const char* project, const char* session) {
    const auto* info = (*host.store(ProjectId(project)))->state().sessions.find(SessionId(session));
    return info ? std::pair(info->connected, info->in_turn) : std::pair(true, true);
  };
  // Dereferences the entry without a check, so it may be asked only about sessions the ledger
  // holds. The third value tells whether a state is still set.
  const auto in_ledger = [&](const char* session) {
    const auto* info = host.sessions().get(SessionId(session));
    return std::tuple(info->connected, info->in_turn, info->state.has_value());
  };
  EXPECT_EQ(in_store("prj_a", "s_open"), std::pair(false, false));
  EXPECT_EQ(in_store("prj_b", "s_open"), std::pair(false, false));
  EXPECT_EQ(in_ledger("s_open"), std::tuple(false, false, false));
  EXPECT_EQ(in_ledger("s_ledger"), std::tuple(false, false, false)) << "the ledger alone showed it";
  EXPECT_EQ(in_store("prj_b", "s_listed"), std::pair(false, false));
  EXPECT_EQ(in_ledger("s_listed"), std::tuple(false, false, false));
  EXPECT_EQ(in_store("prj_a", "s_kept"), std::pair(true, false)) << "not named";
  EXPECT_EQ(in_ledger("s_kept"), std::tuple(true, false, false));
  // s_open ends in prj_a and in prj_b, and s_listed in prj_b, which makes 2 + 1 = 3. s_ended had
  // already ended, and s_ledger is in no project.
  EXPECT_EQ(host::last_seq_of(host.stores()), log_end + 3) << "one end for each project that showed one running";

  std::vector<std::string> told;
  for (const auto& message : effects.messages) {
    if (const auto* updated = std::get_if<server::SessionUpdated>(&message)) told.push_back(updated->session.id.text());
  }
  // One message per session, in the order the ids were passed: s_open is told once although it
  // ended in two projects, and s_ended is not told at all.
  EXPECT_EQ(told, (std::vector<std::string>{"s_open", "s_ledger", "s_listed"}));
  EXPECT_TRUE(effects.ledger_changed);

  Effects again;
  // Both sessions no longer show as running, so a second call finds nothing to do and does not
  // mark the ledger as changed.
  host.end_sessions({SessionId("s_open"), SessionId("s_ledger")}, "the host stopped", again);
  EXPECT_TRUE(again.messages.empty()) << "ended once";
  EXPECT_FALSE(again.ledger_changed);
}

// A transcript is wanted while the session is known and has no link in the project. The answer is
// the session's runtime, and it becomes empty as soon as a link is stored.
TEST(Transcripts, LinkedOnceAnnouncedOnceAndThenNotWanted) {
  ThreeProjects projects;
  // Makes the session and its runtime known to the ledger; s-unknown, which skips this step, is
  // not wanted.
  projects.host().sessions().discover(SessionId("s1"), RuntimeId("codex"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(projects.host().transcript_wanted(ProjectId("prj_a"), SessionId("s1")), RuntimeId("codex"));
  EXPECT_EQ(projects.host().transcript_wanted(ProjectId("prj_zz"), SessionId("s1")), std::nullopt);
  EXPECT_EQ(projects.host().transcript_wanted(ProjectId("prj_a"), SessionId("s-unknown")), std::nullopt);

  const TranscriptLink link{SessionId("s1"), RuntimeId("codex"), "/t/s1.jsonl", std::string(64, 'a')};
  Effects effects;
  // True only for the call that stores something new. The same link again and a project the host
  // does not serve both give false and add no message, which is why one transcript_changed is
  // expected after three calls.
  EXPECT_TRUE(projects.host().link_transcript(ProjectId("prj_a"), link, effects));
  EXPECT_FALSE(projects.host().link_transcript(ProjectId("prj_a"), link, effects));
  EXPECT_FALSE(projects.host().link_transcript(ProjectId("prj_zz"), link, effects));
  EXPECT_EQ(described(effects), std::vector<std::string>{"transcript_changed s1"});
  EXPECT_EQ(projects.host().transcript_link(ProjectId("prj_a"), SessionId("s1")), link);
  EXPECT_EQ(projects.host().transcript_wanted(ProjectId("prj_a"), SessionId("s1")), std::nullopt);
}

}  // namespace
}  // namespace corvane::host_core
