/*
 * Checks the workspace state as a plain value: what an empty state holds, the views and lookups
 * derived from it, its independent copies, and the small helper functions beside it. Most cases
 * fill a Build, copy the state out of it, change that copy directly through its containers, and
 * compare ids as ordered lists of strings. Records are often added out of id order, so that a
 * result in id order can be told apart from one in insertion order. Each test makes its own
 * states, so the tests can run in any order.
 */
#include "corvane/reducer/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_builders.hpp"

namespace corvane::reducer {
namespace state_test {

using namespace testing;

// With no root id there is no label to fall back on either, so the project has no name at all
// rather than an empty one.
TEST(StateEmpty, WithoutARootHoldsNothing) {
  const WorkspaceState state = WorkspaceState::empty(kHere, std::nullopt);
  EXPECT_EQ(state.project, kHere);
  EXPECT_FALSE(state.former_root.has_value());
  EXPECT_TRUE(state.objects.empty());
  EXPECT_TRUE(state.placements.empty());
  EXPECT_EQ(state.project_name(), std::nullopt);
}

// Given a root id, the state starts with one canvas and one seat for it. The seat's id is derived
// from the root's: obj_abcd2345 loses its prefix and becomes plc_top_abcd2345.
TEST(StateEmpty, WithARootHoldsTheRootCanvasAndItsTopPlacement) {
  const WorkspaceState state = WorkspaceState::empty(kHere, ObjectId("obj_abcd2345"));
  ASSERT_EQ(state.objects.size(), 1u);
  const WorkspaceObject* root = state.object(ObjectId("obj_abcd2345"));
  // A fatal assertion, because the following lines dereference the pointer.
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind.text(), "canvas");
  EXPECT_EQ(root->label, "Workspace");
  EXPECT_EQ(root->content, ObjectContent(CanvasContent{}));
  EXPECT_EQ(root->version, 1u);
  EXPECT_EQ(root->updated_at.text(), "1970-01-01T00:00:00.000Z");
  // The creation time is the fixed epoch and not the clock, so a root made from the same id
  // carries the same provenance each time.
  EXPECT_EQ(root->provenance, (Provenance{Actor::system(), Timestamp("1970-01-01T00:00:00.000Z"), std::nullopt}));
  EXPECT_EQ(root->project, kHere);
  EXPECT_FALSE(root->fill.has_value());

  EXPECT_EQ(texts(state.placements_of(ObjectId("obj_abcd2345"))), (std::vector<std::string>{"plc_top_abcd2345"}));
  const Placement* top = state.placements.get(PlacementId("plc_top_abcd2345"));
  ASSERT_NE(top, nullptr);
  // No container marks a top-level seat, and such a seat has no geometry since there is no canvas
  // to position it on.
  EXPECT_FALSE(top->container.has_value());
  EXPECT_FALSE(top->geometry.has_value());
  EXPECT_FALSE(top->transient);
  EXPECT_FALSE(top->locked);
  EXPECT_FALSE(top->group.has_value());
  EXPECT_EQ(top->provenance, root->provenance);
  EXPECT_EQ(state.placements.appearances(ObjectId("obj_abcd2345")), 1u);
  EXPECT_EQ(state.project_name(), "Workspace") << "the root's label stands in for the name";
}

// Prefixes are removed repeatedly, but only from the front. So obj_obj_tail loses two and leaves
// tail, while x_obj_y keeps its inner obj_ and spc_default is used whole.
TEST(StateEmpty, TopPlacementIdDropsEveryLeadingObjPrefix) {
  const struct {
    const char* root;
    const char* top;
  } cases[] = {
      {"obj_obj_tail", "plc_top_tail"},
      {"obj_abc", "plc_top_abc"},
      {"spc_default", "plc_top_spc_default"},
      {"x_obj_y", "plc_top_x_obj_y"},
  };
  for (const auto& c : cases) {
    const WorkspaceState state = WorkspaceState::empty(kHere, ObjectId(c.root));
    // Comparing the whole seat order also proves that the top placement is the only one.
    EXPECT_EQ(texts(state.placements.order()), (std::vector<std::string>{c.top})) << c.root;
  }
}

// The name is looked up in two steps: the recorded name, trimmed, and if that is missing or blank,
// the former root's label, trimmed. When both are blank the answer is no value, not an empty
// string.
TEST(StateViews, ProjectNameTrimsAndFallsBack) {
  const struct {
    const char* name;
    std::optional<std::string> recorded;
    std::optional<std::string> root_label;  // none: no former root
    std::optional<std::string> expected;
  } cases[] = {
      {"recorded name wins, trimmed", "  Atlas \n", "Workspace", "Atlas"},
      {"blank name falls back to the root label", " \t ", " Home ", "Home"},
      {"unicode spaces trim too", "\u3000Atlas\u00a0", std::nullopt, "Atlas"},
      {"blank name and blank label give none", "   ", "  ", std::nullopt},
      {"no name and no root give none", std::nullopt, std::nullopt, std::nullopt},
      {"no name falls back", std::nullopt, "Workspace", "Workspace"},
  };
  for (const auto& c : cases) {
    // The explicit std::optional gives both branches a common type; a bare ObjectId and
    // std::nullopt have none.
    WorkspaceState state = WorkspaceState::empty(kHere, c.root_label ? std::optional(ObjectId("obj_root")) : std::nullopt);
    // An empty state labels its root "Workspace", so the label of the case has to be written over
    // it.
    if (c.root_label) state.objects.update(ObjectId("obj_root"), [&](WorkspaceObject& o) { o.label = *c.root_label; });
    state.recorded_name = c.recorded;
    EXPECT_EQ(state.project_name(), c.expected) << c.name;
    // Trimming belongs to project_name alone. The record must carry the stored text, so "  Atlas
    // \n" stays as it is there while the name reads "Atlas".
    EXPECT_EQ(state.project_record().name, c.recorded) << c.name << ": the record keeps the name untrimmed";
  }
  // Only the object is erased here, so the lookup has to cope with a former root id that leads to
  // no record.
  WorkspaceState gone = WorkspaceState::empty(kHere, ObjectId("obj_root"));
  gone.objects.erase(ObjectId("obj_root"));
  EXPECT_EQ(gone.project_name(), std::nullopt) << "a former root that no longer exists gives none";
}

TEST(StateViews, ProjectRecordCopiesTheProjectFields) {
  WorkspaceState state = WorkspaceState::empty(kHere, std::nullopt);
  // The surrounding spaces must survive into the record, which shows that it takes the stored
  // field and not project_name.
  state.recorded_name = " Atlas ";
  state.project_path = "/work/atlas";
  state.project_repo = "git@example:atlas";
  state.project_mark = ProjectMark(BuiltMark{"sunset", "A", std::nullopt});
  EXPECT_EQ(state.project_record(),
            (Project{kHere, " Atlas ", "/work/atlas", "git@example:atlas", ProjectMark(BuiltMark{"sunset", "A", std::nullopt})}));
}

// The views order their lists by different rules: objects, bindings, claims and departed subtrees
// by id, placements by seat, machines by when they were added. The setup adds them in an order
// where a wrong rule would show.
TEST(StateViews, SnapshotAndFloorFollowTheStateOrders) {
  Build b;
  b.canvas("obj_b").canvas("obj_a").text("obj_c");
  // Seats are added as z, y, x, the reverse of id order, so the expected seat order cannot come
  // from sorting.
  b.place("plc_z", "obj_b").place("plc_y", "obj_a").place("plc_x", "obj_c", {.container = "obj_a"});
  b.binding("bnd_2", "obj_a", "2024-01-01T00:00:00.000Z").binding("bnd_1", "obj_b", "2024-01-01T00:00:00.000Z");
  // This is a copy; the fields set below change it and not the builder.
  WorkspaceState state = b;
  state.claims.set(ClaimId("clm_b"), {IntentId("int_2")});
  state.claims.set(ClaimId("clm_a"), {IntentId("int_1"), IntentId("int_3")});
  Placement stashed;
  stashed.id = PlacementId("plc_s");
  stashed.object = ObjectId("obj_c");
  state.departed.set(ObjectId("obj_q"), persistent::Vector<Placement>{stashed});
  // An entry with an empty stash differs from having no entry, and the floor must list it.
  state.departed.set(ObjectId("obj_p"), persistent::Vector<Placement>{});
  state.machines.push_back(ProjectMachine{MachineId("mch_2"), "two", "/two", std::nullopt});
  state.machines.push_back(ProjectMachine{MachineId("mch_1"), "one", "/one", std::nullopt});
  state.moved_to = Place(place::Cloud{});
  state.pinned.insert(PlacementId("plc_z"));
  state.touch(PlacementId("plc_z"));

  const WorkspaceSnapshot snap = state.snapshot();
  std::vector<std::string> objects;
  for (const auto& o : snap.objects) objects.push_back(o.id.text());
  EXPECT_EQ(objects, (std::vector<std::string>{"obj_a", "obj_b", "obj_c"})) << "objects in id order";
  std::vector<std::string> seats;
  for (const auto& p : snap.placements) seats.push_back(p.id.text());
  EXPECT_EQ(seats, (std::vector<std::string>{"plc_z", "plc_y", "plc_x"})) << "placements in seat order";
  // The sizes are asserted fatally before indexing, since a short list would otherwise be read out
  // of bounds.
  ASSERT_EQ(snap.bindings.size(), 2u);
  EXPECT_EQ(snap.bindings[0].id, BindingId("bnd_1")) << "bindings in id order";
  ASSERT_EQ(snap.machines.size(), 2u);
  EXPECT_EQ(snap.machines[0].id, MachineId("mch_2")) << "machines in plug order";
  EXPECT_EQ(snap.moved_to, state.moved_to);
  EXPECT_EQ(snap.project_record, state.project_record());

  // The sequence number is passed through as given, negative ones included. The state has not
  // changed since the snapshot above, so the floor must embed an equal one.
  const Floor floor = state.floor_at(-7);
  EXPECT_EQ(floor.seq, -7);
  EXPECT_EQ(floor.snapshot, snap);
  ASSERT_EQ(floor.claims.size(), 2u);
  EXPECT_EQ(floor.claims[0], (OpenClaim{ClaimId("clm_a"), {IntentId("int_1"), IntentId("int_3")}}));
  ASSERT_EQ(floor.departed.size(), 2u);
  EXPECT_EQ(floor.departed[0], (DepartedSubtree{ObjectId("obj_p"), {}})) << "an empty stash is kept";
  EXPECT_EQ(floor.departed[1], (DepartedSubtree{ObjectId("obj_q"), {stashed}}));
}

// Copies must behave as independent values. The test copies a state, changes many parts of the
// original, and then checks that the copy still reads as before, including parts that are checked
// separately from the snapshot.
TEST(StateCopy, ACopyIsUnchangedByLaterChangesToTheOriginal) {
  Build b;
  b.canvas("obj_c").text("obj_t").group("obj_g");
  b.place("plc_c", "obj_c").place("plc_t", "obj_t", {.container = "obj_c", .group = "obj_g"});
  WorkspaceState original = b;
  // Touching a seat before the copy puts one entry in its activity, so the later check can tell an
  // unchanged list from an emptied one.
  original.touch(PlacementId("plc_t"));
  const WorkspaceState copy = original;
  // Taken before the changes, so it serves as the reference for the copy afterwards.
  const WorkspaceSnapshot before = copy.snapshot();

  WorkspaceDelta delta;
  original.objects.update(ObjectId("obj_t"), [](WorkspaceObject& o) { o.label = "changed"; });
  original.placements.update(PlacementId("plc_c"), [](Placement& p) { p.transient = true; });
  original.placements.insert(PlacementId("plc_new"), Placement{.id = PlacementId("plc_new"), .object = ObjectId("obj_t")});
  original.move_seat(PlacementId("plc_new"), PlacementId("plc_c"));
  // The group has a single seated member, plc_t. Dissolving it in the original must leave both the
  // group object and that seat's group in the copy.
  original.dissolve_thin_group(ObjectId("obj_g"), &delta);
  original.pinned.insert(PlacementId("plc_c"));
  original.touch(PlacementId("plc_c"));
  original.arrivals.push_back(PlacementId("plc_c"));
  original.intents.push_back(HumanIntent{.id = IntentId("int_1")});
  original.record_human_edit(EditSummary(ObjectDeletedEdit{}), Actor::human());
  original.bindings.set(BindingId("bnd"), AgentBinding{});
  original.recorded_name = "renamed";

  EXPECT_EQ(copy.snapshot(), before);
  EXPECT_EQ(copy.object(ObjectId("obj_t"))->label, "");
  EXPECT_EQ(texts(copy.placements.order()), (std::vector<std::string>{"plc_c", "plc_t"}));
  EXPECT_EQ(copy.placements.get(PlacementId("plc_t"))->group, ObjectId("obj_g"));
  EXPECT_TRUE(copy.objects.contains(ObjectId("obj_g")));
  EXPECT_TRUE(copy.pinned.empty());
  EXPECT_EQ(texts(copy.activity.to_vector()), (std::vector<std::string>{"plc_t"}));
  EXPECT_TRUE(copy.arrivals.empty());
  EXPECT_TRUE(copy.intents.empty());
  EXPECT_TRUE(copy.pending_edits.empty());
  // Both sides are checked, since a change that leaked between them could leave the seat indexes
  // of either one wrong.
  EXPECT_TRUE(copy.placements.consistent());
  EXPECT_TRUE(original.placements.consistent());
  // Guards against an empty success: if the changes above had done nothing, the checks on the copy
  // would pass for the wrong reason.
  EXPECT_NE(copy, original);
}

// Covers the kind checks, with an unknown id answering false to each, and the lookup of relations
// by either of their ends.
TEST(StateQueries, KindPredicatesAndRelations) {
  Build b;
  // obj_r1 runs from obj_c to itself and is added after obj_r2. This tests that a relation with
  // equal ends is listed once, and that the results follow id order.
  b.canvas("obj_c").folder("obj_f").ink("obj_i").text("obj_t").relation("obj_r2", "obj_t", "obj_c").relation("obj_r1", "obj_c", "obj_c");
  const WorkspaceState state = b;
  const struct {
    const char* id;
    bool canvas, folder, ink, relation;
  } cases[] = {
      {"obj_c", true, false, false, false}, {"obj_f", false, true, false, false}, {"obj_i", false, false, true, false},
      {"obj_t", false, false, false, false}, {"obj_r1", false, false, false, true}, {"obj_missing", false, false, false, false},
  };
  for (const auto& c : cases) {
    const ObjectId id(c.id);
    EXPECT_EQ(state.is_canvas(id), c.canvas) << c.id;
    EXPECT_EQ(state.is_folder(id), c.folder) << c.id;
    EXPECT_EQ(state.is_ink(id), c.ink) << c.id;
    EXPECT_EQ(state.relation(id) != nullptr, c.relation) << c.id;
  }
  const auto relations = state.relations();
  ASSERT_EQ(relations.size(), 2u);
  EXPECT_EQ(relations[0].first, ObjectId("obj_r1")) << "relations in id order";
  EXPECT_EQ(relations[1].second.from, ObjectId("obj_t"));
  // Both relations touch obj_c: obj_r1 with both ends, obj_r2 with its target end only.
  EXPECT_EQ(texts(state.relations_touching(ObjectId("obj_c"))), (std::vector<std::string>{"obj_r1", "obj_r2"}));
  EXPECT_EQ(texts(state.relations_touching(ObjectId("obj_t"))), (std::vector<std::string>{"obj_r2"}));

  WorkspaceState changed = state;
  // The key is the relation's, but the record put there is the text card. The old ends must be
  // dropped from the index, although the id still has an object.
  changed.objects.set(ObjectId("obj_r2"), *state.object(ObjectId("obj_t")));
  EXPECT_EQ(texts(changed.relations_touching(ObjectId("obj_t"))), std::vector<std::string>{})
      << "a relation replaced by another kind leaves the end index";
  EXPECT_EQ(changed.relations().size(), 1u);
}

// A record replaced by one of its own kind keeps the indexes right: a
// relation with other ends moves in the end index, an instance of another
// template in the template index, and a change that touches neither (a new
// label) leaves them as they were.
TEST(StateQueries, ReplacedRecordsOfOneKindStayIndexed) {
  // One relation and one instance are indexed under ids that later change, with a spare text card
  // and a spare template to move them to.
  Build b;
  b.canvas("obj_c").text("obj_t").text("obj_u").relation("obj_r", "obj_t", "obj_c");
  b.component_template("obj_tpl_a").component_template("obj_tpl_b").instance("obj_i", "obj_tpl_a");
  WorkspaceState state = b;

  // Records are changed by copying one out, editing the copy and setting it back whole, so the
  // store sees both the old and the new version and can adjust its indexes.
  WorkspaceObject relation = *state.object(ObjectId("obj_r"));
  relation.content.edit<RelationContent>().to = ObjectId("obj_u");
  state.objects.set(relation);
  // Moving the target from obj_c to obj_u must remove the old entry and add the new one, while the
  // source obj_t, which did not change, stays listed exactly once.
  EXPECT_EQ(texts(state.relations_touching(ObjectId("obj_c"))), std::vector<std::string>{});
  EXPECT_EQ(texts(state.relations_touching(ObjectId("obj_u"))), std::vector<std::string>{"obj_r"});
  EXPECT_EQ(texts(state.relations_touching(ObjectId("obj_t"))), std::vector<std::string>{"obj_r"});

  WorkspaceObject instance = *state.object(ObjectId("obj_i"));
  instance.content.edit<ComponentInstanceContent>().template_ = ObjectId("obj_tpl_b");
  state.objects.set(instance);
  // The same holds for instances: the old template must lose the entry, or it would still claim an
  // instance that has left it.
  EXPECT_EQ(texts(state.objects.instances_of(ObjectId("obj_tpl_a"))), std::vector<std::string>{});
  EXPECT_EQ(texts(state.objects.instances_of(ObjectId("obj_tpl_b"))), std::vector<std::string>{"obj_i"});

  // A label is no index key, so setting these three again must neither lose their entries nor add
  // second ones.
  for (const char* id : {"obj_r", "obj_i", "obj_t"}) {
    WorkspaceObject relabelled = *state.object(ObjectId(id));
    relabelled.label = "again";
    state.objects.set(relabelled);
  }
  EXPECT_EQ(texts(state.relations_touching(ObjectId("obj_u"))), std::vector<std::string>{"obj_r"});
  EXPECT_EQ(texts(state.objects.instances_of(ObjectId("obj_tpl_b"))), std::vector<std::string>{"obj_i"});
  const auto& held = state.objects.holding<TextContent>();
  // obj_t was set twice and still appears once, beside the card that was never replaced.
  EXPECT_EQ(texts(std::vector<ObjectId>(held.begin(), held.end())), (std::vector<std::string>{"obj_t", "obj_u"}));
  EXPECT_EQ(state.object(ObjectId("obj_t"))->label, "again");
}

// Only a folder gets its own wording in list_name. Any other id, even one with no object, is
// called a canvas, and no id at all means the top level.
TEST(StateQueries, ListNameAndObjectRef) {
  Build b;
  b.folder("obj_f").canvas("obj_c");
  FileContent file;
  file.path = "docs/a.md";
  file.anchor = "Setup";
  b.object("obj_file", file, "a.md");
  const WorkspaceState state = b;
  EXPECT_EQ(state.list_name(std::nullopt), "the project's top level");
  EXPECT_EQ(state.list_name(ObjectId("obj_f")), "folder obj_f");
  EXPECT_EQ(state.list_name(ObjectId("obj_c")), "canvas obj_c");
  EXPECT_EQ(state.list_name(ObjectId("obj_nothing")), "canvas obj_nothing");

  // A missing object still gives a usable reference: the asked id, the kind "unknown", an empty
  // label and no file.
  EXPECT_EQ(state.object_ref(ObjectId("obj_nothing")),
            (ObjectRef{ObjectId("obj_nothing"), ObjectKind("unknown"), "", std::nullopt}));
  // Only file content fills the file part, here with the path and the anchor from the content.
  EXPECT_EQ(state.object_ref(ObjectId("obj_file")),
            (ObjectRef{ObjectId("obj_file"), ObjectKind("file"), "a.md", FileRef{"docs/a.md", "Setup"}}));
  EXPECT_EQ(state.object_ref(ObjectId("obj_c")).file, std::nullopt);
}

// The walk goes upwards through the containers of an object's seats, one level at a time. The
// seats form a loop on purpose: card in both mids, mids in top, top in loop, loop in card.
TEST(StateQueries, CanvasesAboveWalksLevelByLevel) {
  Build b;
  b.canvas("obj_top").canvas("obj_mid_b").canvas("obj_mid_a").canvas("obj_loop").text("obj_card");
  // This seat has no container, so it adds nothing to the walk; obj_top goes on upwards only
  // through its second seat, in obj_loop.
  b.place("plc_top", "obj_top");
  b.place("plc_card_b", "obj_card", {.container = "obj_mid_b"});
  b.place("plc_card_a", "obj_card", {.container = "obj_mid_a"});
  b.place("plc_mid_a", "obj_mid_a", {.container = "obj_top"});
  b.place("plc_mid_b", "obj_mid_b", {.container = "obj_top"});
  b.place("plc_top_in_loop", "obj_top", {.container = "obj_loop"});
  b.place("plc_loop_in_card", "obj_loop", {.container = "obj_card"});
  const WorkspaceState state = b;
  // Level one is mid_a and mid_b, sorted although the seat in mid_b was made first. Both lead to
  // top, which is listed once, then comes loop. Loop sits in the card, where the walk began, so it
  // ends.
  EXPECT_EQ(texts(state.canvases_above(ObjectId("obj_card"))),
            (std::vector<std::string>{"obj_mid_a", "obj_mid_b", "obj_top", "obj_loop"}))
      << "nearest level first, each level in id order, the object itself never";
  // Starting from top gives loop, then card, then the two mids, whose container is top again. The
  // card is listed although it is a text object, because the walk follows containers and not
  // kinds.
  EXPECT_EQ(texts(state.canvases_above(ObjectId("obj_top"))),
            (std::vector<std::string>{"obj_loop", "obj_card", "obj_mid_a", "obj_mid_b"}))
      << "a cycle back to the object stops there";
  Build flat;
  flat.canvas("obj_c").place("plc_c", "obj_c");
  EXPECT_TRUE(WorkspaceState(flat).canvases_above(ObjectId("obj_c")).empty()) << "top level only: nothing above";
}

// Covers lookups that must settle on one record when ids repeat, and the two-step routing from an
// intent through its binding to a session.
TEST(StateQueries, IntentsMachinesRoutesAndCandidates) {
  Build b;
  b.canvas("obj_c").text("obj_t").question("obj_q", {"obj_t"});
  b.binding("bnd_1", "obj_c", "2024-01-01T00:00:00.000Z", "ses_1").binding("bnd_2", "obj_c", "2024-01-01T00:00:00.000Z");
  WorkspaceState state = b;
  state.intents.push_back(HumanIntent{.id = IntentId("int_1"), .binding = BindingId("bnd_1")});
  state.intents.push_back(HumanIntent{.id = IntentId("int_2"), .status = IntentStatus::delivered});
  // Repeats int_1 with another status, so that the lookup has to choose between two records.
  state.intents.push_back(HumanIntent{.id = IntentId("int_1"), .status = IntentStatus::claimed});
  state.intents.push_back(HumanIntent{.id = IntentId("int_3"), .binding = BindingId("bnd_2")});
  state.machines.push_back(ProjectMachine{MachineId("mch_a"), "first", "/a", std::nullopt});
  state.machines.push_back(ProjectMachine{MachineId("mch_a"), "second", "/b", std::nullopt});

  EXPECT_EQ(state.intent(IntentId("int_1"))->status, IntentStatus::pending) << "the first in queue order";
  EXPECT_EQ(state.intent(IntentId("int_9")), nullptr);
  std::vector<std::string> pending;
  for (const auto& intent : state.pending_intents()) pending.push_back(intent->id.text());
  // int_2 is delivered and the second int_1 is claimed, so neither counts. What remains keeps its
  // queue order.
  EXPECT_EQ(pending, (std::vector<std::string>{"int_1", "int_3"}));
  // The two updates swap roles: int_1 stops being pending and int_2 starts. int_2 then takes its
  // place from the queue, ahead of int_3, and not from the time of its change.
  state.intents.update(IntentId("int_1"), [](HumanIntent& i) { i.status = IntentStatus::claimed; });
  state.intents.update(IntentId("int_2"), [](HumanIntent& i) { i.status = IntentStatus::pending; });
  pending.clear();
  for (const auto& intent : state.pending_intents()) pending.push_back(intent->id.text());
  EXPECT_EQ(pending, (std::vector<std::string>{"int_2", "int_3"}));

  // As with intents, the first record added under an id wins.
  EXPECT_EQ(state.machine(MachineId("mch_a"))->name, "first");
  EXPECT_EQ(state.machine(MachineId("mch_b")), nullptr);

  // int_1 names bnd_1, and that binding holds ses_1, so only this session gets it.
  EXPECT_TRUE(state.routes_to(*state.intent(IntentId("int_1")), SessionId("ses_1")));
  EXPECT_FALSE(state.routes_to(*state.intent(IntentId("int_1")), SessionId("ses_2")));
  EXPECT_FALSE(state.routes_to(*state.intent(IntentId("int_3")), SessionId("ses_1"))) << "a binding without a session";
  EXPECT_FALSE(state.routes_to(*state.intent(IntentId("int_2")), SessionId("ses_1"))) << "an intent without a binding";
  // A binding id with no record behind it gives a plain no, so a stale intent is not routed
  // anywhere.
  EXPECT_FALSE(state.routes_to(HumanIntent{.binding = BindingId("bnd_gone")}, SessionId("ses_1")));

  EXPECT_TRUE(state.is_candidate_of(ObjectId("obj_q"), ObjectId("obj_t")));
  EXPECT_FALSE(state.is_candidate_of(ObjectId("obj_q"), ObjectId("obj_c")));
  EXPECT_FALSE(state.is_candidate_of(ObjectId("obj_t"), ObjectId("obj_t"))) << "not a question";
  // The question does have an option with exactly this text. An id spelled the same must still not
  // match, since only options that name an object count.
  EXPECT_FALSE(state.is_candidate_of(ObjectId("obj_q"), ObjectId("plain label"))) << "plain labels never match";
}

// An origin is filled in only when three things hold: the actor is an agent, its session is
// recorded, and that session has an origin. Otherwise it stays empty, while actor and time are
// passed on unchanged.
TEST(StateQueries, ProvenanceTakesTheOriginOfAKnownAgentSession) {
  WorkspaceState state = WorkspaceState::empty(kHere, std::nullopt);
  state.sessions.set(SessionId("ses_1"), SessionInfo{.id = SessionId("ses_1"), .origin = "terminal"});
  // A known session without an origin must give the same result as an unknown one.
  state.sessions.set(SessionId("ses_2"), SessionInfo{.id = SessionId("ses_2")});
  const Timestamp at("2024-05-01T10:00:00.000Z");
  const struct {
    const char* name;
    Actor actor;
    std::optional<std::string> origin;
  } cases[] = {
      {"agent of a known session with an origin", Actor::agent(SessionId("ses_1"), RuntimeId("claude")), "terminal"},
      {"agent of a session without origin", Actor::agent(SessionId("ses_2"), RuntimeId("claude")), std::nullopt},
      {"agent of an unknown session", Actor::agent(SessionId("ses_9"), RuntimeId("claude")), std::nullopt},
      {"person", Actor::human("web"), std::nullopt},
      {"system", Actor::system(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state.provenance(c.actor, at), (Provenance{c.actor, at, c.origin})) << c.name;
  }
}

// foreign returns a project only if one is given and it differs from the second argument, so a
// missing project counts as local.
TEST(StateHelpers, ForeignAnswersRelationFamilyAndVersions) {
  EXPECT_EQ(foreign(std::nullopt, kHere), std::nullopt);
  EXPECT_EQ(foreign(kHere, kHere), std::nullopt);
  EXPECT_EQ(foreign(ProjectId("prj_other"), kHere), ProjectId("prj_other"));

  // The relation's id depends only on the question's id, so the same question leads to the same
  // relation each time. The prefix rule matches that of the top placement: obj_obj_x gives
  // rel_answers_x.
  EXPECT_EQ(answers_relation(ObjectId("obj_abcd2345")), ObjectId("rel_answers_abcd2345"));
  EXPECT_EQ(answers_relation(ObjectId("obj_obj_x")), ObjectId("rel_answers_x")) << "every leading obj_ goes";
  EXPECT_EQ(answers_relation(ObjectId("q1")), ObjectId("rel_answers_q1"));

  // Some kinds share no family and give no value; the others give a name of their own. A new
  // content kind needs a deliberate choice between the two, and a row here.
  const struct {
    ObjectContent content;
    std::optional<std::string_view> family;
  } families[] = {
      {TextContent{}, std::nullopt},
      {CodeContent{}, std::nullopt},
      {AnnotationContent{}, std::nullopt},
      {MiniAppContent{}, std::nullopt},
      {ComponentTemplateContent{}, "component_template"},
      {ComponentInstanceContent{}, "component_instance"},
      {CanvasContent{}, "canvas"},
      {FolderContent{}, "folder"},
      {InkContent{}, "ink"},
      {RelationContent{}, "relation"},
      {GroupContent{}, "group"},
  };
  for (const auto& f : families) EXPECT_EQ(content_family(f.content), f.family) << f.content.kind().text();

  EXPECT_EQ(next_version(1), 2u);
  // The highest 32-bit value is reached by a normal step from 4294967294 and then kept. Wrapping
  // round would give 0, which is lower than the version before it.
  EXPECT_EQ(next_version(4294967294u), 4294967295u);
  EXPECT_EQ(next_version(4294967295u), 4294967295u) << "versions saturate";
  // Trimming covers Unicode spaces that take several bytes in UTF-8, here U+2003 and U+205F, and
  // leaves the space between a and b alone.
  EXPECT_EQ(trimmed(" \t\u2003a b\u205f\n"), "a b");
  // Text made only of spaces trims to an empty string, which is what makes a blank project name
  // detectable.
  EXPECT_EQ(trimmed("\u3000"), "");
}

}  // namespace state_test
}  // namespace corvane::reducer
