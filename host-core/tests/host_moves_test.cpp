/*
 * Exercises moving a canvas between two projects of one host, and some smaller host calls that
 * look across projects: the global templates a project uses, the conversation a question belongs
 * to, and the dismissal of a suggestion. A move is one request with two halves, logged at one
 * position: the target takes the canvas in with everything on it, and the source lets it go. The
 * tests follow both halves through the returned outcome, the published messages, the live stores
 * and stores reopened from disk. Refused calls are held to a stricter rule: the exact error text,
 * no messages and an unchanged `Footprint`.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane/host_core/host.hpp"
#include "host_calls.hpp"
#include "host_fixture.hpp"
#include "host_support.hpp"

namespace corvane::host_core {
namespace host_moves_test {

using namespace protocol;
using Op = WorkspaceOp;
using testing::canvas;
using testing::card;
using testing::described;
using testing::Footprint;
using testing::open_store;
using testing::ScratchDir;
using testing::StillMachine;
using testing::ThreeProjects;

const ProjectId kA("prj_a");
const ProjectId kB("prj_b");
const Actor kPerson = Actor::human("web");
const Actor kAgent = Actor::agent(SessionId("s-agent"), RuntimeId("codex"));

bool has_object(Host& host, const ProjectId& project, const char* id) {
  return (*host.store(project))->state().object(ObjectId(id)) != nullptr;
}

// Three projects; in "prj_a" the canvas "obj_moving" on its canvas, with a card.
struct MoveScene : ThreeProjects {
  // The canvas comes before the card in the batch because the card is placed on it. The card is
  // there to show that a move takes the contents along.
  MoveScene() {
    Effects ignored;
    apply("prj_a", Actor::system(),
          {Op::CreateObject{.id = ObjectId("obj_moving"), .label = "Moving", .content = CanvasContent{},
                            .placement = PlacementRequest{.id = PlacementId("plc_moving"),
                                                          .container = ObjectId("obj_canvas_a"),
                                                          .geometry = Geometry{.width = 300, .height = 200}}},
           card("obj_card", "obj_moving")},
          ignored);
  }

  // The defaults describe the ordinary move from prj_a to prj_b, so a test passes only what it
  // changes. The three names come last to keep the usual calls short.
  StoreResult<Outcome> move(const Actor& actor, Effects& effects, std::optional<BatchId> batch = std::nullopt,
                            const char* from = "prj_a", const char* canvas = "obj_moving",
                            const char* into = "prj_b") {
    // The placement id is fixed, so two calls with the same batch id are the same request, which
    // the resend test relies on.
    return host().move_canvas(ProjectId(from), ObjectId(canvas), ProjectId(into), std::nullopt, std::nullopt,
                              PlacementId("plc_arrived"), actor, std::move(batch), effects);
  }
};

// Follows one move through its whole life: made, sent again, undone, and at each end compared with
// what the log says.
TEST(MoveCanvas, MovesBetweenTwoServedProjectsAndBackByUndo) {
  MoveScene scene;
  Host& host = scene.host();
  Effects effects;
  const auto moved = scene.move(kPerson, effects, BatchId("bch_move"));
  ASSERT_TRUE(moved) << moved.error().message();
  // Both halves share this one position, so neither project can be ahead of the other in the log.
  const std::int64_t seq = host::last_seq_of(host.stores());
  EXPECT_EQ(*moved, (Outcome{Outcome::Applied{BatchId("bch_move"), seq, true}}));
  // The target comes first and carries the batch id; the source's message has none. Only prj_b
  // gets a new history state, because the move is an undo entry there and not in prj_a.
  EXPECT_EQ(described(effects),
            (std::vector<std::string>{"applied prj_b batch", "applied prj_a", "history_state prj_b undo=1 redo=0"}));
  EXPECT_EQ(std::get<server::Applied>(effects.messages[0]).seq, seq);
  EXPECT_EQ(std::get<server::Applied>(effects.messages[1]).seq, seq);
  EXPECT_TRUE(effects.live_edit);
  EXPECT_TRUE(effects.changed);
  // Checking the card as well shows that the contents changed projects and were not left behind
  // without their canvas.
  for (const char* id : {"obj_moving", "obj_card"}) {
    EXPECT_TRUE(has_object(host, kB, id)) << id;
    EXPECT_FALSE(has_object(host, kA, id)) << id;
    // The log says the same to stores opened afresh.
    EXPECT_NE(open_store(scene.dir(), "prj_b").state().object(ObjectId(id)), nullptr) << id;
    EXPECT_EQ(open_store(scene.dir(), "prj_a").state().object(ObjectId(id)), nullptr) << id;
  }

  // The same request again is recognised and changes nothing.
  const Footprint before(host);
  // Separate effects, as the first ones already hold the messages of the real move.
  Effects again;
  const auto resent = scene.move(kPerson, again, BatchId("bch_move"));
  ASSERT_TRUE(resent) << resent.error().message();
  // The answer gives the position of the first application, so a client that missed the first
  // reply still learns where its move stands.
  EXPECT_EQ(*resent, (Outcome{Outcome::AlreadyApplied{BatchId("bch_move"), seq}}));
  EXPECT_TRUE(again.messages.empty());
  EXPECT_FALSE(again.changed || again.live_edit);
  EXPECT_TRUE(Footprint(host) == before);

  // The move is one undo entry of "prj_b"; undoing it carries the canvas
  // back, the part logged under "prj_a" reaching it by spreading. (The
  // store keeps no redo entry for a move back.)
  Effects undone;
  // The undo is asked of prj_b alone, yet both projects must change: the canvas leaves one and
  // returns to the other under a single new position.
  ASSERT_TRUE(host.undo(kB, kPerson, undone));
  EXPECT_EQ(described(undone), (std::vector<std::string>{"applied prj_b cause", "applied prj_a cause",
                                                         "history_state prj_b undo=0 redo=0"}));
  const std::int64_t back = host::last_seq_of(host.stores());
  EXPECT_EQ(std::get<server::Applied>(undone.messages[0]).seq, back);
  EXPECT_EQ(std::get<server::Applied>(undone.messages[1]).seq, back);
  EXPECT_TRUE(has_object(host, kA, "obj_card"));
  EXPECT_FALSE(has_object(host, kB, "obj_card"));
  // Reopened, each store holds what it held: the move and its undo are
  // entries of "prj_b" alone, whose parts "prj_a" only took in.
  for (const ProjectId& project : {kA, kB}) {
    // Three things are compared because each could go wrong by itself: the objects, the undo
    // stacks, and the list of known batches by which a resent request is recognised.
    const Store reopened = open_store(scene.dir(), project.text());
    const Store& live = **host.store(project);
    EXPECT_EQ(reopened.state(), live.state()) << project.text();
    EXPECT_EQ(reopened.ledger(), live.ledger()) << project.text();
    EXPECT_EQ(reopened.batches().in_order(), live.batches().in_order()) << project.text();
  }
}

TEST(MoveCanvas, UndoingAMoveWhoseCanvasWasDeletedSinceBringsNothingBack) {
  // The person adds a card to "prj_b" and moves the canvas in; an agent then
  // empties the arrived canvas and deletes it. Undo has nothing of the move
  // to take back, and takes back the card, the entry before it.
  MoveScene scene;
  Host& host = scene.host();
  Effects ignored;
  // This older entry makes the test tell two outcomes apart: an undo that stops at the dead move
  // would leave the card, while one that goes past it takes the card away.
  scene.apply("prj_b", kPerson, {card("obj_older", "obj_canvas_b")}, ignored);
  ASSERT_TRUE(scene.move(kPerson, ignored, BatchId("bch_move")));
  // The card is deleted before the canvas it stands on, and by an agent, so the person's own stack
  // still ends with the move.
  scene.apply("prj_b", kAgent,
              {Op::DeleteObject{.id = ObjectId("obj_card")}, Op::DeleteObject{.id = ObjectId("obj_moving")}},
              ignored);
  // Neither object may appear in either project. The text passed in names the moment in a failure
  // message, since the check runs three times.
  const auto nowhere = [&](const char* what) {
    for (const char* id : {"obj_moving", "obj_card"}) {
      EXPECT_FALSE(has_object(host, kA, id)) << what << ": " << id;
      EXPECT_FALSE(has_object(host, kB, id)) << what << ": " << id;
    }
  };
  nowhere("deleted");

  const std::int64_t before_undo = host::last_seq_of(host.stores());
  Effects undone;
  ASSERT_TRUE(host.undo(kB, kPerson, undone));
  nowhere("after an undo");
  EXPECT_FALSE(has_object(host, kB, "obj_older"));
  // Only prj_b is told anything, because nothing returns to prj_a. The redo flag belongs to the
  // older card, whose undo can be redone, unlike a move back.
  EXPECT_EQ(described(undone), (std::vector<std::string>{"applied prj_b cause", "history_state prj_b undo=0 redo=1"}));
  // Nothing more to undo: nothing is logged, in either project.
  const std::int64_t after_undo = host::last_seq_of(host.stores());
  EXPECT_GT(after_undo, before_undo);
  Effects again;
  // With both entries gone, a further undo must succeed without writing. The unchanged last
  // position shows that no empty batch was logged.
  ASSERT_TRUE(host.undo(kB, kPerson, again));
  nowhere("after a second undo");
  EXPECT_EQ(host::last_seq_of(host.stores()), after_undo);
  // The first of the two stacks is the one for undo; the move's entry must not linger there after
  // it was passed over.
  EXPECT_TRUE((*host.store(kB))->ledger().stacks().first.empty());

  // What the log holds, reopened, is what the host holds.
  for (const ProjectId& project : {kA, kB}) {
    // A passed-over entry must be passed over in the same way when the log is read again, or a
    // restart would bring the move back onto the stack.
    const Store reopened = open_store(scene.dir(), project.text());
    const Store& live = **host.store(project);
    EXPECT_EQ(reopened.state(), live.state()) << project.text();
    EXPECT_EQ(reopened.ledger(), live.ledger()) << project.text();
    EXPECT_EQ(reopened.batches().in_order(), live.batches().in_order()) << project.text();
  }
}

TEST(MoveCanvas, OnlyAPersonsMoveWakesLiveMode) {
  for (const Actor& actor : {kAgent, Actor::system()}) {
    // The canvas can leave prj_a only once, so each actor gets a scene of its own.
    MoveScene scene;
    Effects effects;
    ASSERT_TRUE(scene.move(actor, effects));
    EXPECT_FALSE(effects.live_edit);
    EXPECT_TRUE(effects.changed);
  }
}

// A canvas may show objects of other projects. When it moves, each such reference must lead to an
// object that this host holds, or the target would keep a record pointing nowhere.
TEST(MoveCanvas, ARecordThatWouldPointAtAnObjectThisHostDoesNotHoldIsRefused) {
  struct Case {
    const char* name;
    ProjectId shows_from;
    const char* shows;
    // An empty refusal means the move must succeed; otherwise this is the exact error text.
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"a project this host does not serve", ProjectId("prj_far"), "obj_far",
       "containment invariant violated: obj_moving would keep a reference to obj_far in prj_far, which this host "
       "does not hold"},
      {"a served project without that object", ProjectId("prj_c"), "obj_far",
       "containment invariant violated: obj_moving would keep a reference to obj_far in prj_c, which this host "
       "does not hold"},
      {"a served project that holds it", ProjectId("prj_c"), "obj_c_card", std::nullopt},
  };
  for (const Case& c : cases) {
    MoveScene scene;
    Host& host = scene.host();
    Effects ignored;
    // Present in every case, so the second case fails for the missing obj_far and not because
    // prj_c is empty.
    scene.apply("prj_c", Actor::system(), {card("obj_c_card", "obj_canvas_c")}, ignored);
    // The placement stands on obj_moving and so travels with it. Its own project and the project
    // of the object it shows are different, which is the reference under test.
    scene.apply("prj_a", kPerson,
                {Op::PlaceObject{.id = PlacementId("plc_shown"), .object = ObjectId(c.shows),
                                 .object_project = c.shows_from, .container = ObjectId("obj_moving"),
                                 .geometry = Geometry{.x = 400, .width = 100, .height = 50}}},
                ignored);
    // Taken after the foreign placement is made, so only the move itself is measured.
    const Footprint before(host);
    Effects effects;
    const auto moved = scene.move(kPerson, effects);
    // The accepted case ends here, since the checks below hold only for a refused move.
    if (!c.refusal) {
      ASSERT_TRUE(moved) << c.name << ": " << moved.error().message();
      EXPECT_TRUE(has_object(host, kB, "obj_moving")) << c.name;
      continue;
    }
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().message(), *c.refusal) << c.name;
    EXPECT_TRUE(effects.messages.empty()) << c.name;
    EXPECT_FALSE(effects.changed || effects.live_edit) << c.name;
    EXPECT_TRUE(Footprint(host) == before) << c.name << ": both projects stay as they were";
    // The live store alone could hide a half written to disk. Reopening prj_b shows that its half
    // of the move did not reach the log either.
    EXPECT_EQ(open_store(scene.dir(), "prj_b").state(), (*host.store(kB))->state()) << c.name;
  }
}

TEST(MoveCanvas, ABatchNamingAnotherProjectsCrossingIsRefused) {
  // A canvas client may send any operation in a batch or with an intent; the
  // halves of a move and a project's departure or arrival concern the project
  // they name, which would take them in from another project's batch without
  // any check.
  MoveScene scene;
  Host& host = scene.host();
  // It has the id of prj_a's real canvas but another label, so the label read at the end shows
  // whether this record was ever taken in.
  const WorkspaceObject overwritten{.id = ObjectId("obj_canvas_a"), .project = kA, .label = "Overwritten",
                                    .content = CanvasContent{}};
  // Each operation names prj_a but is sent to prj_b below. The expected sentence gives the
  // operation, the project it names and the project it was sent to.
  const std::vector<std::pair<WorkspaceOp, std::string>> cases = {
      {Op::MoveCanvasIntoProject{.canvas = ObjectId("obj_canvas_a"), .project = kA,
                                 .from = {.project = kB, .placement = PlacementId("plc_gone")},
                                 .placement = PlacementId("plc_back"),
                                 .records = {.objects = {overwritten}}},
       "containment invariant violated: move_canvas_into_project names prj_a, and a batch sent to prj_b changes "
       "no other project"},
      {Op::MoveCanvasOutOfProject{.canvas = ObjectId("obj_moving"), .project = kA, .into = kB},
       "containment invariant violated: move_canvas_out_of_project names prj_a, and a batch sent to prj_b changes "
       "no other project"},
      {Op::MoveProjectOutOfHost{.project = kA, .into = Place::Cloud{}},
       "containment invariant violated: move_project_out_of_host names prj_a, and a batch sent to prj_b changes "
       "no other project"},
  };
  for (const auto& [op, sentence] : cases) {
    const Footprint before(host);
    Effects effects;
    // First route: the operation as an ordinary batch. The second route below hides it among the
    // operations of an intent, and both must be refused with the same sentence.
    const auto applied = host.apply_ops(kB, kPerson, {op}, BatchId("bch_across"), effects);
    ASSERT_FALSE(applied) << sentence;
    EXPECT_EQ(applied.error().message(), sentence);
    // The same operation among an intent's: queuing spreads nothing, so the
    // project it names would take it in only from its log, after a restart.
    const auto queued = host.queue_intent(kB, kPerson, ObjectId("obj_canvas_b"), std::nullopt, {}, {},
                                          IntentPayload{AskPayload{.text = "across"}}, {op}, BatchId("bch_said"),
                                          effects);
    ASSERT_FALSE(queued) << sentence;
    EXPECT_EQ(queued.error().message(), sentence);
    // Both calls above share these effects, so this one check covers the two of them.
    EXPECT_TRUE(effects.messages.empty()) << sentence;
    EXPECT_TRUE(Footprint(host) == before) << sentence;
  }
  // Looked at once after all cases: either operation that moves things out could have cost prj_a
  // this canvas, and the one moving in could have replaced the label below.
  EXPECT_TRUE(has_object(host, kA, "obj_moving"));
  EXPECT_NE((*host.store(kA))->state().object(ObjectId("obj_canvas_a"))->label, "Overwritten");
}

// The cases also fix the order of the checks. With neither project served, the error names the
// source prj_x and not the target prj_y, so the source is looked up first.
TEST(MoveCanvas, RefusalsBeforeAnythingIsApplied) {
  struct Case {
    const char* name;
    const char* from;
    const char* canvas;
    const char* into;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"neither project served: the source is named", "prj_x", "obj_moving", "prj_y",
       "this host does not serve project prj_x"},
      {"the target not served", "prj_a", "obj_moving", "prj_y", "this host does not serve project prj_y"},
      {"into its own project", "prj_a", "obj_moving", "prj_a",
       "containment invariant violated: obj_moving is already in prj_a; a move crosses a boundary"},
      {"a card", "prj_a", "obj_card", "prj_b",
       "containment invariant violated: obj_card is not a canvas in prj_a, and only a canvas moves between projects"},
  };
  // One scene serves all cases, because a refused move must leave it as it was. The footprint is
  // likewise taken once and compared after every case.
  MoveScene scene;
  const Footprint before(scene.host());
  for (const Case& c : cases) {
    Effects effects;
    const auto moved = scene.move(kPerson, effects, std::nullopt, c.from, c.canvas, c.into);
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().message(), c.error) << c.name;
    EXPECT_TRUE(effects.messages.empty()) << c.name;
    EXPECT_FALSE(effects.changed) << c.name;
    EXPECT_TRUE(Footprint(scene.host()) == before) << c.name;
  }
}

// Only templates in the global scope are listed, since the project's own ones are already part of
// it. Several instances of one template still give a single entry.
TEST(TemplatesUsedBy, TheGlobalTemplatesOfTheProjectsInstancesEachOnceInOrderOfFirstUse) {
  ThreeProjects projects;
  Host& host = projects.host();
  const ComponentTemplateContent shipped{.name = "t", .versions = {ComponentTemplateVersion{.source = "x"}}};
  Effects ignored;
  // The templates are made global through prj_b while prj_a uses them, so the lookup cannot depend
  // on which project they came from.
  projects.apply("prj_b", kAgent,
                 {Op::MoveComponentTemplateGlobal{.id = ObjectId("obj_g1"), .label = "G1", .template_ = shipped,
                                                  .version = 1},
                  Op::MoveComponentTemplateGlobal{.id = ObjectId("obj_g2"), .label = "G2", .template_ = shipped,
                                                  .version = 1}},
                 ignored);
  // Builds an instance of the given template on prj_a's canvas. The placement id is derived from
  // the object id, which keeps the four placements distinct.
  const auto instance = [](const char* id, const char* of) {
    return Op::CreateObject{
        .id = ObjectId(id), .label = id,
        .content = ComponentInstanceContent{.template_ = ObjectId(of), .version = 1},
        .placement = PlacementRequest{.id = PlacementId(std::string("plc_") + id), .container = ObjectId("obj_canvas_a"),
                                      .geometry = Geometry{.width = 10, .height = 10}}};
  };
  // The instances use obj_g2, obj_g2, obj_g1 and obj_own in that order. The repeat is dropped and
  // so is the project's own template, leaving obj_g2 and then obj_g1. Sorting by template id would
  // give the opposite order.
  projects.apply("prj_a", kAgent,
                 {Op::CreateObject{.id = ObjectId("obj_own"), .label = "Own", .content = shipped},
                  instance("obj_i4", "obj_g2"), instance("obj_i1", "obj_g2"), instance("obj_i2", "obj_g1"),
                  instance("obj_i3", "obj_own")},
                 ignored);

  const auto used = host.templates_used_by(kA);
  ASSERT_TRUE(used) << used.error().message();
  std::vector<ObjectId> ids;
  for (const WorkspaceObject& object : *used) ids.push_back(object.id);
  EXPECT_EQ(ids, (std::vector<ObjectId>{ObjectId("obj_g2"), ObjectId("obj_g1")}));
  // The entry equals the object as prj_a's own state shows it, with content and versions, and is
  // not just an id to look up later.
  EXPECT_EQ(used->front(), *(*host.store(kA))->state().object(ObjectId("obj_g2"))) << "a whole copy";

  // Using no global template gives an empty list and success. An unserved project is an error, so
  // a caller can tell the two apart.
  const auto none = host.templates_used_by(ProjectId("prj_c"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto unknown = host.templates_used_by(ProjectId("prj_zz"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "this host does not serve project prj_zz");
}

// The rule has three steps: the binding of the session that asked, else the canvas the question
// stands on, else the root of the project. On a canvas found by the last two steps, a binding is
// named only if it is the only one there.
TEST(ConversationOf, TheAskersBindingElseTheCanvasTheQuestionStandsOn) {
  ScratchDir dir;
  std::vector<Store> stores;
  stores.push_back(open_store(dir.path(), "prj_a"));
  // The third argument makes obj_root the root object of this project; prj_a is opened without
  // one, which the cases about questions standing nowhere depend on.
  stores.push_back(open_store(dir.path(), "prj_rooted", ObjectId("obj_root")));
  Host host(std::move(stores), SessionLedger{}, LogId("log_x"), std::make_shared<StillMachine>());
  const auto apply = [&](const char* project, const Actor& actor, std::vector<WorkspaceOp> ops) {
    Effects ignored;
    const auto outcome = host.apply_ops(ProjectId(project), actor, ops, std::nullopt, ignored);
    ASSERT_TRUE(outcome) << outcome.error().message();
  };
  const auto question = [](const char* id, std::optional<const char*> on) {
    std::optional<PlacementRequest> placement;
    if (on) {
      placement = PlacementRequest{.id = PlacementId(std::string("plc_") + id), .container = ObjectId(*on),
                                   .geometry = Geometry{.width = 10, .height = 10}};
    }
    return Op::CreateObject{.id = ObjectId(id), .label = id, .content = QuestionContent{.prompt = "Which?"},
                            .placement = placement};
  };
  // Session s1 gets a binding below and s9 gets none, so the same kind of question takes two
  // different paths.
  const Actor s1 = Actor::agent(SessionId("s1"), RuntimeId("codex"));
  const Actor s9 = Actor::agent(SessionId("s9"), RuntimeId("codex"));
  apply("prj_a", Actor::system(), {canvas("obj_one"), canvas("obj_two"), canvas("obj_elsewhere")});
  // The numbers matter: obj_one has one binding, obj_two has two, and obj_elsewhere has the one
  // that belongs to session s1.
  apply("prj_a", Actor::system(),
        {Op::BindAgent{.id = BindingId("b_one"), .canvas = ObjectId("obj_one")},
         Op::BindAgent{.id = BindingId("b_two1"), .canvas = ObjectId("obj_two")},
         Op::BindAgent{.id = BindingId("b_two2"), .canvas = ObjectId("obj_two")},
         Op::BindAgent{.id = BindingId("b_s1"), .canvas = ObjectId("obj_elsewhere"), .session = SessionId("s1")}});
  // The question stands on obj_two, whose two bindings would leave the answer open. The expected
  // answer is obj_elsewhere, which shows that the asker's binding is looked at first.
  apply("prj_a", s1, {question("obj_q_agent", "obj_two")});
  apply("prj_a", s9, {question("obj_q_unbound", "obj_one")});
  apply("prj_a", kPerson, {question("obj_q_one", "obj_one"), question("obj_q_two", "obj_two")});
  apply("prj_rooted", kPerson, {question("obj_q_root", "obj_root")});
  apply("prj_rooted", Actor::system(), {Op::BindAgent{.id = BindingId("b_root"), .canvas = ObjectId("obj_root")}});

  using Answer = std::optional<std::pair<ObjectId, std::optional<BindingId>>>;
  struct Case {
    const char* name;
    const char* project;
    const char* question;
    // Two kinds of nothing: an empty answer means that no conversation was found, while a pair
    // without a binding means that the canvas is known but not which of its agents is meant.
    Answer answer;
  };
  // No question named obj_q_nowhere is ever created, so those two cases show what happens when
  // there is no placement to go by. Only the project with a root has an answer left.
  const std::vector<Case> cases = {
      {"an agent's question goes to its session's binding, wherever it stands", "prj_a", "obj_q_agent",
       std::pair{ObjectId("obj_elsewhere"), std::optional(BindingId("b_s1"))}},
      {"an agent bound nowhere: the canvas's only binding", "prj_a", "obj_q_unbound",
       std::pair{ObjectId("obj_one"), std::optional(BindingId("b_one"))}},
      {"a person's question on a canvas with one binding", "prj_a", "obj_q_one",
       std::pair{ObjectId("obj_one"), std::optional(BindingId("b_one"))}},
      {"a person's question on a canvas with two bindings", "prj_a", "obj_q_two",
       std::pair{ObjectId("obj_two"), std::optional<BindingId>()}},
      {"a question standing nowhere in a project without a root", "prj_a", "obj_q_nowhere", std::nullopt},
      {"a question standing nowhere goes to the project's root", "prj_rooted", "obj_q_nowhere",
       std::pair{ObjectId("obj_root"), std::optional(BindingId("b_root"))}},
      {"a question on the root", "prj_rooted", "obj_q_root",
       std::pair{ObjectId("obj_root"), std::optional(BindingId("b_root"))}},
      {"an unserved project", "prj_zz", "obj_q_one", std::nullopt},
  };
  // The call has no error to return: an unserved project gives the same empty answer as a question
  // that leads nowhere.
  for (const Case& c : cases) {
    EXPECT_EQ(host.conversation_of(ProjectId(c.project), ObjectId(c.question)), c.answer) << c.name;
  }
}

TEST(DismissSuggestion, RecordsTheTrimmedRepositoryThroughTheFirstProject) {
  ThreeProjects projects;
  Effects effects;
  // Blanks and the tab are cut from both ends, so "  /w/repo \t" is recorded and published as
  // "/w/repo". Without that, one repository could be dismissed under several spellings.
  const auto recorded = projects.host().dismiss_suggestion(kPerson, "  /w/repo \t", effects);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_TRUE(*recorded);
  EXPECT_EQ(described(effects), std::vector<std::string>{"suggestions_dismissed /w/repo"});
  EXPECT_FALSE(effects.live_edit) << "a dismissal is quiet";

  // A host without projects has no log to record in, which separates the check of the text from
  // the recording.
  Host empty({}, SessionLedger{}, LogId("log_x"), std::make_shared<StillMachine>());
  const std::string blank = "containment invariant violated: a dismissed suggestion names a repository, and this "
                            "names none";
  // The blank text is refused by both hosts with the same words, so it is checked before a project
  // to record through is looked for.
  for (Host* host : {&projects.host(), &empty}) {
    Effects refused;
    const auto none = host->dismiss_suggestion(kPerson, " \t ", refused);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), blank);
    EXPECT_TRUE(refused.messages.empty());
  }
  Effects nothing;
  // A proper repository on a host without projects is not an error. The result is a success
  // holding false, meaning that nothing was recorded, and no message goes out.
  const auto nowhere = empty.dismiss_suggestion(kPerson, "/w/repo", nothing);
  ASSERT_TRUE(nowhere);
  EXPECT_FALSE(*nowhere);
  EXPECT_TRUE(nothing.messages.empty());
  EXPECT_FALSE(nothing.changed);
}

}  // namespace host_moves_test
}  // namespace corvane::host_core
