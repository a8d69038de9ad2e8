// Applying agent bindings, plugged machines, the project record, and moves
// of canvases between projects and of projects between hosts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply_fixture.hpp"

namespace corvane::reducer::apply_testing {
namespace apply_project_test {

namespace ops = protocol::ops;
using protocol::AgentBinding;
using protocol::BindingId;
using protocol::SessionId;

// Gives the binding tests a canvas to bind to: bind_op names obj_c in each operation it makes, so
// this has to run before the first of them. The card on the canvas takes no part in the binding
// checks.
void board(Scene& scene) {
  scene.build({canvas("obj_c", "plc_c"), card("obj_a", "plc_a", "obj_c")});
}

// An argument left out reaches the operation as an absent value, not as an empty string. The
// Lifecycle rows rely on this: bind_op("bnd_1") over a binding with ses_a and /src must leave both
// fields empty, because binding replaces the whole record instead of merging into it.
WorkspaceOp bind_op(std::string id, std::optional<std::string> session = {}, std::optional<std::string> directory = {}) {
  return ops::BindAgent{.id = BindingId(std::move(id)),
                        .canvas = ObjectId("obj_c"),
                        .session = session ? std::optional<SessionId>(SessionId(*session)) : std::nullopt,
                        .directory = std::move(directory)};
}

TEST(ApplyBindings, Lifecycle) {
  // The expected session and directory describe bnd_1 whatever binding the operation names. Rows
  // aimed at bnd_2 or bnd_9 thereby check that a miss leaves the existing binding as it was, while
  // the two delta lists show that nothing was reported.
  struct Case {
    std::string name;
    // Applied after the board and before the operation under test. Their deltas are not looked at,
    // so the expected lists cover the last operation alone.
    std::vector<WorkspaceOp> scenery;
    WorkspaceOp op;
    std::optional<std::string> session_after;    // of bnd_1
    std::optional<std::string> directory_after;  // of bnd_1
    Strings delta_bindings;
    Strings delta_removed;
  };
  // The rows set two rules against each other. A second bind that carries no directory clears it,
  // but AttachSession without one keeps /src and with /lib changes it. Detaching is the reverse of
  // attaching on the session alone: ses_a goes and /src remains.
  std::vector<Case> cases{
      Case{"binding records the binding", {}, bind_op("bnd_1", "ses_a", "/src"), "ses_a", "/src", {"bnd_1"}, {}},
      Case{"binding again replaces", {bind_op("bnd_1", "ses_a", "/src")}, bind_op("bnd_1"), std::nullopt, std::nullopt,
       {"bnd_1"}, {}},
      Case{"attaching without a folder keeps the folder", {bind_op("bnd_1", std::nullopt, "/src")},
       ops::AttachSession{.binding = BindingId("bnd_1"), .session = SessionId("ses_b")}, "ses_b", "/src", {"bnd_1"},
       {}},
      Case{"attaching with a folder changes it", {bind_op("bnd_1", std::nullopt, "/src")},
       ops::AttachSession{.binding = BindingId("bnd_1"), .session = SessionId("ses_b"), .directory = "/lib"},
       "ses_b", "/lib", {"bnd_1"}, {}},
      Case{"detaching keeps the folder", {bind_op("bnd_1", "ses_a", "/src")},
       ops::DetachSession{.binding = BindingId("bnd_1")}, std::nullopt, "/src", {"bnd_1"}, {}},
      Case{"attaching to a missing binding changes nothing", {bind_op("bnd_1", "ses_a", "/src")},
       ops::AttachSession{.binding = BindingId("bnd_2"), .session = SessionId("ses_b")}, "ses_a", "/src", {}, {}},
      Case{"ending removes the binding", {bind_op("bnd_1")}, ops::EndBinding{.id = BindingId("bnd_1")}, std::nullopt,
       std::nullopt, {}, {"bnd_1"}},
      Case{"ending a missing binding reports nothing", {bind_op("bnd_1", "ses_a")}, ops::EndBinding{.id = BindingId("bnd_9")},
       "ses_a", std::nullopt, {}, {}},
  };
  // Each row gets a Scene of its own, so a binding made by one row can't satisfy or spoil the
  // next.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Scene scene;
    board(scene);
    scene.build(test.scenery);
    WorkspaceDelta delta = scene.run(test.op, agent());
    const AgentBinding* binding = scene.state.bindings.find(BindingId("bnd_1"));
    // After the row that ends bnd_1 there is no record to read, so the field checks apply when the
    // binding is found, and the ending itself shows in delta_removed.
    if (binding != nullptr) {
      EXPECT_EQ(binding->session, test.session_after ? std::optional<SessionId>(SessionId(*test.session_after))
                                                     : std::nullopt);
      EXPECT_EQ(binding->directory, test.directory_after);
    }
    Strings bindings;
    // The delta carries whole binding records for changes but plain ids for removals, hence the
    // ids are collected by hand here and texts() is enough for the removed ones.
    for (const auto& b : delta.bindings) bindings.push_back(b.id.text());
    EXPECT_EQ(bindings, test.delta_bindings);
    EXPECT_EQ(texts(delta.removed_bindings), test.delta_removed);
  }
}

// The operation names neither a project nor an actor. The project comes from the state that
// applies it, and the provenance from the actor and time given to the run; the empty third field
// is the origin, which a person's record does not have.
TEST(ApplyBindings, ANewBindingBelongsToThisProjectAndTheActor) {
  Scene scene;
  board(scene);
  WorkspaceDelta delta = scene.run(bind_op("bnd_1", "ses_a"), person());
  const AgentBinding& binding = *scene.state.bindings.find(BindingId("bnd_1"));
  EXPECT_EQ(binding.project, kProject);
  EXPECT_EQ(binding.canvas, ObjectId("obj_c"));
  EXPECT_EQ(binding.provenance, (protocol::Provenance{person(), scene.now(), std::nullopt}));
  // The delta holds the complete record, equal to the stored one, so a receiver can replace its
  // copy without knowing which field changed.
  EXPECT_EQ(delta.bindings, std::vector<AgentBinding>{binding});
}

// The folder is the same for each machine, so entries made here differ by id and name. The
// expected list after unplugging repeats "/w" for this reason.
WorkspaceOp plug(std::string id, std::string name) {
  return ops::PlugMachine{.machine = protocol::MachineId(std::move(id)), .name = std::move(name), .folder = "/w"};
}
WorkspaceOp unplug(std::string id) { return ops::UnplugMachine{.machine = protocol::MachineId(std::move(id))}; }

// Entries are not keyed by machine id. Plugging mch_1, mch_2 and mch_1 again gives three entries,
// and since unplugging names just an id, it takes both mch_1 entries and leaves "desk".
TEST(ApplyMachines, PluggingKeepsEveryEntryAndUnpluggingRemovesThemAll) {
  Scene scene;
  scene.run(plug("mch_1", "laptop"));
  scene.run(plug("mch_2", "desk"));
  WorkspaceDelta twice = scene.run(plug("mch_1", "laptop again"));
  // The list is optional in the delta, so its presence is asserted before it is dereferenced; an
  // EXPECT would go on and read an empty optional.
  ASSERT_TRUE(twice.machines.has_value());
  EXPECT_EQ(twice.machines->size(), 3u);
  // A repeated plug is appended at the end and does not rename the earlier entry of the same
  // machine.
  EXPECT_EQ(twice.machines->back().name, "laptop again");

  WorkspaceDelta out = scene.run(unplug("mch_1"));
  ASSERT_TRUE(out.machines.has_value());
  EXPECT_EQ(*out.machines,
            (std::vector<protocol::ProjectMachine>{{.id = protocol::MachineId("mch_2"), .name = "desk", .folder = "/w"}}));
  EXPECT_EQ(scene.state.machines.size(), 1u);

  // mch_9 was not plugged in, so the one remaining entry stays. The delta still carries the full
  // list, which means an unplug that removes nothing does not give an empty delta.
  WorkspaceDelta none = scene.run(unplug("mch_9"));
  ASSERT_TRUE(none.machines.has_value()) << "the list is reported even when nothing left";
  EXPECT_EQ(none.machines->size(), 1u);
}

TEST(ApplyProjectRecord, EachChangeReportsTheWholeRecord) {
  Scene scene;
  WorkspaceDelta context = scene.run(ops::SetProjectContext{.path = "/home/me/app", .repo = "github.com/me/app"});
  // The record is compared with the state after the operation, so the delta has to be filled once
  // the new values are stored.
  EXPECT_EQ(context.project, scene.state.project_record());
  EXPECT_EQ(scene.state.project_repo, "github.com/me/app");

  // SetProjectContext sets path and repo together. Leaving out the repo is a request to have none,
  // so a caller that wants to keep it must send it again.
  WorkspaceDelta only_path = scene.run(ops::SetProjectContext{.path = "/home/me/app2"});
  EXPECT_EQ(scene.state.project_path, "/home/me/app2");
  EXPECT_EQ(scene.state.project_repo, std::nullopt) << "a missing repo clears it";
  EXPECT_EQ(only_path.project->repo, std::nullopt);

  const protocol::ProjectMark mark = protocol::BuiltMark{.gradient = "sunset", .glyph = "A"};
  WorkspaceDelta marked = scene.run(ops::SetProjectMark{.mark = mark});
  EXPECT_EQ(marked.project->mark, mark);
  // An operation without a mark clears the stored one, by the same rule as the missing repo.
  scene.run(ops::SetProjectMark{});
  EXPECT_EQ(scene.state.project_mark, std::nullopt);

  WorkspaceDelta named = scene.run(ops::SetProjectName{.name = "  Spaced  "});
  // The name is stored and reported exactly as given, spaces included; project_name() trims it
  // when read. Code that compares names has to know which of the two it holds.
  EXPECT_EQ(scene.state.recorded_name, "  Spaced  ");
  EXPECT_EQ(named.project->name, "  Spaced  ");
  EXPECT_EQ(scene.state.project_name(), "Spaced");
}

// In the delta, moved_to is an optional inside an optional. An empty outer value means no change,
// a filled outer with an empty inner means the place was cleared, and both filled give the place
// the project went to.
TEST(ApplyProjectMoves, LeavingAndReturning) {
  Scene scene;
  const protocol::Place cloud = protocol::place::Cloud{};
  WorkspaceDelta out = scene.run(ops::MoveProjectOutOfHost{.project = kProject, .into = cloud});
  EXPECT_EQ(scene.state.moved_to, cloud);
  EXPECT_EQ(out.moved_to, std::optional<std::optional<protocol::Place>>(cloud));

  // These run while moved_to is still set. A return that ignored its project id would clear the
  // place here and report it, so the empty delta shows that the id is compared.
  EXPECT_EQ(scene.run(ops::MoveProjectOutOfHost{.project = kElsewhere, .into = cloud}), WorkspaceDelta{});
  EXPECT_EQ(scene.run(ops::MoveProjectIntoHost{.project = kElsewhere}), WorkspaceDelta{});

  WorkspaceDelta back = scene.run(ops::MoveProjectIntoHost{.project = kProject});
  EXPECT_EQ(scene.state.moved_to, std::nullopt);
  ASSERT_TRUE(back.moved_to.has_value()) << "a return is reported";
  EXPECT_EQ(*back.moved_to, std::nullopt) << "as a cleared place";
}

// A canvas K on the root holding: a card x shown only there, a card y also
// shown on the root, and a canvas n shown only in K with a card z inside.
void leaving(Scene& scene) {
  // Canvases come before the cards placed on them, and objects before the relations that join
  // them. The placement plc_y2 decides most of what follows: it keeps y here when K goes, so r2
  // keeps both its ends, while r1 loses x.
  scene.build({canvas("obj_k", "plc_k", "obj_root"), card("obj_x", "plc_x", "obj_k"),
               card("obj_y", "plc_y", "obj_k"), place("plc_y2", "obj_y", "obj_root"),
               canvas("obj_n", "plc_n", "obj_k"), card("obj_z", "plc_z", "obj_n"),
               relate("obj_r1", "obj_x", "obj_y"), relate("obj_r2", "obj_y", "obj_root"),
               ops::BindAgent{.id = BindingId("bnd_k"), .canvas = ObjectId("obj_k")},
               ops::BindAgent{.id = BindingId("bnd_root"), .canvas = kRoot}});
}

TEST(ApplyCanvasMoves, OutOfThisProject) {
  Scene scene;
  leaving(scene);
  WorkspaceDelta delta =
      scene.run(ops::MoveCanvasOutOfProject{.canvas = ObjectId("obj_k"), .project = kProject, .into = kElsewhere},
                person());
  // Contents are reported before what holds them: K's own cards, then z inside n, then n, and K's
  // placement last. plc_y is in the list although obj_y stays, because the placement belonged to
  // K.
  EXPECT_EQ(texts(delta.removed_placements), (Strings{"plc_x", "plc_y", "plc_z", "plc_n", "plc_k"}));
  // obj_r1 goes because its end obj_x leaves. obj_y is absent from the list since plc_y2 still
  // shows it on the root.
  EXPECT_EQ(texts(delta.removed_objects), (Strings{"obj_r1", "obj_k", "obj_x", "obj_z", "obj_n"}));
  EXPECT_EQ(texts(delta.removed_bindings), Strings{"bnd_k"});
  EXPECT_NE(scene.object("obj_y"), nullptr) << "shown elsewhere, it stays";
  EXPECT_NE(scene.object("obj_r2"), nullptr);
  EXPECT_EQ(scene.seat_list("obj_root"), Strings{"plc_y2"});
  // Nothing is left waiting for a return, unlike after EndCanvasAppearance, which keeps the
  // canvas's placements until it is placed again.
  EXPECT_TRUE(scene.state.departed.empty());
  EXPECT_TRUE(scene.state.pending_edits.empty()) << "a move is no deletion";
}

TEST(ApplyCanvasMoves, ACardWaitingWithADepartedCanvasStays) {
  // x is shown only in K, and also waits with canvas w, whose appearance
  // ended: it stays, as one shown elsewhere does, and comes back with w.
  Scene scene;
  leaving(scene);
  scene.build({canvas("obj_w", "plc_w", "obj_root"), place("plc_xw", "obj_x", "obj_w")});
  // This takes w off the root and leaves plc_xw waiting with it. From here on x has one visible
  // placement, in K, and one waiting, and the waiting one must count as a reason to stay.
  scene.run(ops::EndCanvasAppearance{.id = ObjectId("obj_w")});
  // The subtree is asked for before the move so that the same list can be compared with what the
  // move then removes. Against the plain move, obj_x is gone from the list, and obj_r1 with it.
  const MovingSubtree moving = scene.state.moving_subtree(ObjectId("obj_k"));
  EXPECT_EQ(texts(moving.moving_objects), (Strings{"obj_k", "obj_z", "obj_n"}));
  WorkspaceDelta delta =
      scene.run(ops::MoveCanvasOutOfProject{.canvas = ObjectId("obj_k"), .project = kProject, .into = kElsewhere},
                person());
  EXPECT_EQ(texts(delta.removed_objects), (Strings{"obj_k", "obj_z", "obj_n"}));
  EXPECT_NE(scene.object("obj_r1"), nullptr) << "both its ends stay";
  // Placing w under the new id plc_w2 brings its waiting card back under the old id plc_xw, which
  // works only if obj_x survived K's move.
  scene.run(place("plc_w2", "obj_w", "obj_root"));
  EXPECT_EQ(scene.seat_list("obj_w"), Strings{"plc_xw"});
}

// Each half of a move acts on the project in its project field. The first operation names this
// project just as the destination, in .into, and that does not turn a departure into an arrival.
TEST(ApplyCanvasMoves, HalvesNamingAnotherProjectChangeNothing) {
  Scene scene;
  leaving(scene);
  // A full copy of the state is kept, so the final comparison also catches changes that a delta
  // would not mention.
  const WorkspaceState before = scene.state;
  EXPECT_EQ(scene.run(ops::MoveCanvasOutOfProject{.canvas = ObjectId("obj_k"), .project = kElsewhere, .into = kProject}),
            WorkspaceDelta{});
  EXPECT_EQ(scene.run(ops::MoveCanvasIntoProject{.canvas = ObjectId("obj_q"),
                                                 .project = kElsewhere,
                                                 .placement = PlacementId("plc_q")}),
            WorkspaceDelta{});
  EXPECT_EQ(scene.state, before);
}

// The records of a canvas Q from the other project: Q, a card, a relation
// to an object of this project, an instance of a template here, and the
// card's placement.
protocol::CanvasSubtree arriving() {
  // Stamps each record with values that this scene would not produce itself: another project, an
  // actor ses_far, version 7 and early times. An arrival that stamped the records anew would then
  // show up, as a new object starts at version 1.
  auto make = [](std::string id, ObjectContent content) {
    protocol::WorkspaceObject object;
    object.id = ObjectId(std::move(id));
    object.project = kElsewhere;
    // The kind is read from the content before the next line moves the content away.
    object.kind = content.kind();
    object.content = std::move(content);
    object.provenance = {.actor = agent("ses_far"), .created_at = second(0)};
    object.version = 7;
    object.updated_at = second(1);
    return object;
  };
  protocol::CanvasSubtree records;
  records.objects.push_back(make("obj_q", canvas_content()));
  records.objects.push_back(make("obj_w", text_content("far card")));
  // Seen from the other project, obj_home is foreign and needs to_project. Once the relation lives
  // here the target is local, and the field has to be emptied.
  records.objects.push_back(make("obj_l", protocol::RelationContent{.from = ObjectId("obj_w"),
                                                                    .to = ObjectId("obj_home"),
                                                                    .to_project = kProject,
                                                                    .kind = protocol::RelationKind("cites")}));
  records.objects.push_back(make("obj_i", protocol::ComponentInstanceContent{.template_ = ObjectId("obj_tpl"),
                                                                             .template_project = kProject,
                                                                             .version = 1}));
  // The counterpart of obj_i: its template stays behind in the other project, so template_project
  // must still say so after the arrival.
  records.objects.push_back(make("obj_j", protocol::ComponentInstanceContent{.template_ = ObjectId("obj_tpl2"),
                                                                             .template_project = kElsewhere,
                                                                             .version = 1}));
  protocol::Placement inner;
  inner.id = PlacementId("plc_w");
  inner.project = kElsewhere;
  inner.container = ObjectId("obj_q");
  inner.object = ObjectId("obj_w");
  inner.object_project = kProject;
  inner.geometry = box();
  records.placements.push_back(inner);
  records.bindings.push_back(AgentBinding{.id = BindingId("bnd_q"), .project = kElsewhere, .canvas = ObjectId("obj_q")});
  return records;
}

TEST(ApplyCanvasMoves, IntoThisProject) {
  Scene scene;
  // Two top-level canvases are needed so that a seat before plc_c2 differs from both the first and
  // the last seat.
  scene.build({canvas("obj_c1", "plc_c1"), canvas("obj_c2", "plc_c2")});
  // Two placement ids are involved: from.placement is Q's placement in the project it leaves, and
  // placement is the id it gets here. The records hold the inner placements but none for Q itself.
  ops::MoveCanvasIntoProject op{.canvas = ObjectId("obj_q"),
                                .project = kProject,
                                .from = {.project = kElsewhere, .placement = PlacementId("plc_far")},
                                .before = PlacementId("plc_c2"),
                                .placement = PlacementId("plc_q"),
                                .records = arriving()};
  WorkspaceDelta delta = scene.run(op, person());

  EXPECT_EQ(object_ids(delta.objects), (Strings{"obj_q", "obj_w", "obj_l", "obj_i", "obj_j"}));
  for (const auto& object : delta.objects) {
    EXPECT_EQ(object.project, kProject) << object.id.text();
    EXPECT_EQ(object.version, 7u) << "records keep their own history";
    EXPECT_EQ(object.provenance.actor, agent("ses_far"));
  }
  // References are rewritten by where they now point from. Those naming this project become empty,
  // the stored form for a local object, and obj_j's reference to the other project is kept.
  const auto& link = scene.object("obj_l")->content.get<protocol::RelationContent>();
  EXPECT_EQ(link.to_project, std::nullopt);
  EXPECT_EQ(scene.object("obj_i")->content.get<protocol::ComponentInstanceContent>().template_project,
            std::nullopt);
  EXPECT_EQ(scene.object("obj_j")->content.get<protocol::ComponentInstanceContent>().template_project,
            kElsewhere);
  EXPECT_EQ(scene.placement("plc_w")->project, kProject);
  EXPECT_EQ(scene.placement("plc_w")->object_project, std::nullopt);
  EXPECT_EQ(scene.state.bindings.find(BindingId("bnd_q"))->project, kProject);

  EXPECT_EQ(placement_ids(delta.placements), (Strings{"plc_w", "plc_q"}));
  // Q arrives at the top level, where it has a seat in an order and no position, so container and
  // geometry are both empty. Its own placement is new and belongs to the person who moved it,
  // unlike the records inside.
  const auto* shown = scene.placement("plc_q");
  EXPECT_EQ(shown->container, std::nullopt);
  EXPECT_EQ(shown->geometry, std::nullopt);
  EXPECT_EQ(shown->provenance.actor, person());
  EXPECT_EQ(scene.seat_list(std::nullopt), (Strings{"plc_top_root", "plc_c1", "plc_q", "plc_c2"}));
  ASSERT_TRUE(delta.seats.has_value());
  // One seat list is reported, the top level's, since .before put Q ahead of plc_c2.
  EXPECT_EQ(delta.seats->size(), 1u);
  EXPECT_TRUE(scene.pinned("plc_q"));
  EXPECT_EQ(scene.activity().back(), "plc_q");
}

// Without .before the canvas is appended, and the delta leaves out the seats because the order of
// the others did not change. The agent as actor makes the placement an arrival, where the person
// in the test above pins it.
TEST(ApplyCanvasMoves, IntoThisProjectWithoutASeatTakesTheLast) {
  Scene scene;
  scene.build({canvas("obj_c1", "plc_c1")});
  WorkspaceDelta delta = scene.run(ops::MoveCanvasIntoProject{.canvas = ObjectId("obj_q"),
                                                              .project = kProject,
                                                              .placement = PlacementId("plc_q"),
                                                              .records = arriving()},
                                   agent());
  EXPECT_FALSE(delta.seats.has_value());
  EXPECT_EQ(scene.seat_list(std::nullopt), (Strings{"plc_top_root", "plc_c1", "plc_q"}));
  EXPECT_TRUE(scene.arrived("plc_q"));
}

}  // namespace apply_project_test
}  // namespace corvane::reducer::apply_testing
