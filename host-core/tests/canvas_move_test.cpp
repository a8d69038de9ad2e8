/*
 * Checks the parts a canvas move is made of, on states and event lists built in memory without a
 * store. A builder fills a source project, the moving subtree is computed from its state, and the
 * objects, placements and bindings are read from that subtree. The records are then wrapped in a
 * pair of move operations to learn which references still point at things outside the move. The
 * case table compares all of this in a short text form. The last test feeds a hand-written event
 * list to the function that picks out the moments that travel.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/host_core/canvas_move.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::host_core::canvas_move {
namespace canvas_move_test {

using namespace corvane::protocol;
using reducer::WorkspaceState;

const ProjectId kSource("prj_src");
const ProjectId kTarget("prj_dst");
// Kept as plain text because it serves both as an ObjectId and as the string ids the builder
// takes.
const char* const kMoving = "obj_c";

// The source project: a root canvas at the top level holding the canvas
// that moves, "obj_c", and a canvas that stays, "obj_stay".
struct Source {
  // Filled directly, without validation, so a case can hold what operations might refuse, such as
  // a placement whose object is missing.
  WorkspaceState state = WorkspaceState::empty(kSource, std::nullopt);

  // Every case starts with these three canvases. "plc_c", the moving canvas's own seat, appears in
  // none of the expected lists, since it is not part of the contents.
  Source() {
    object("obj_root", CanvasContent{});
    place("plc_root", "obj_root", std::nullopt);
    object(kMoving, CanvasContent{});
    place("plc_c", kMoving, "obj_root");
    object("obj_stay", CanvasContent{});
    place("plc_stay", "obj_stay", "obj_root");
  }
  // Adds the object without a placement. Returning the builder lets a case chain its calls, as in
  // card(...).place(...).
  Source& object(const std::string& id, ObjectContent content, ProjectId project = kSource) {
    // Braced initializers run from left to right, so the kind is read from the content before the
    // content is moved away.
    state.objects.set(WorkspaceObject{.id = ObjectId(id), .project = std::move(project), .kind = content.kind(),
                                      .label = id, .content = std::move(content), .version = 1});
    return *this;
  }
  Source& card(const std::string& id) { return object(id, TextContent{}); }
  // A placement in a container gets a geometry and one at the top level does not. Whether the
  // object exists is not checked, which the "obj_ghost" case relies on.
  Source& place(const std::string& id, const std::string& object, std::optional<std::string> container,
                std::optional<std::string> group = std::nullopt) {
    state.placements.insert(Placement{
        .id = PlacementId(id), .project = kSource,
        .container = container ? std::optional(ObjectId(*container)) : std::nullopt, .object = ObjectId(object),
        .geometry = container ? std::optional(Geometry{.width = 10, .height = 10}) : std::nullopt,
        .group = group ? std::optional(ObjectId(*group)) : std::nullopt});
    return *this;
  }
  // Without a project for the far end, the relation points within the source project. The relation
  // gets no placement, so it can move only through what it connects.
  Source& relation(const std::string& id, const std::string& from, const std::string& to,
                   std::optional<ProjectId> to_project = std::nullopt) {
    return object(id, RelationContent{.from = ObjectId(from), .to = ObjectId(to), .to_project = std::move(to_project),
                                      .kind = RelationKind::related_to()});
  }
  Source& bind(const std::string& id, const std::string& canvas) {
    state.bindings.set(BindingId(id), AgentBinding{.id = BindingId(id), .project = kSource, .canvas = ObjectId(canvas)});
    return *this;
  }
};

// The records in short: object ids, placements as "plc_x" or "plc_x@prj",
// binding ids, and the pairs `reaches` lists as "prj:obj".
struct Short {
  // The order counts: the moving canvas comes first and the other objects follow by id, so
  // "obj_deep" stands before "obj_inner" although it was created later.
  std::vector<std::string> objects;
  std::vector<std::string> placements;
  std::vector<std::string> bindings;
  // A relation to "obj_b" left in the source reads "prj_src:obj_b".
  std::vector<std::string> reached;
  friend bool operator==(const Short&, const Short&) = default;
};

// GoogleTest finds this function through the type's namespace and prints a failed comparison as
// readable lists instead of raw bytes.
void PrintTo(const Short& s, std::ostream* out) {
  auto list = [&](const char* name, const std::vector<std::string>& items) {
    *out << name << " [";
    for (const auto& item : items) *out << item << " ";
    *out << "] ";
  };
  list("objects", s.objects);
  list("placements", s.placements);
  list("bindings", s.bindings);
  list("reached", s.reached);
}

// Takes the records from one subtree, so all three lists agree on what moves, and then reduces
// them to ids.
Short records_of(const WorkspaceState& state) {
  const reducer::MovingSubtree subtree = state.moving_subtree(ObjectId(kMoving));
  CanvasSubtree records{.objects = objects_of(state, subtree, kSource),
                        .placements = placements_of(state, subtree, kSource),
                        .bindings = bindings_of(state, subtree)};
  Short s;
  for (const auto& object : records.objects) s.objects.push_back(object.id.text());
  for (const auto& placement : records.placements) {
    // The suffix appears only when the placement names its object's project: "plc_card@prj_src"
    // means the placement travels while its card stays behind.
    s.placements.push_back(placement.id.text() + (placement.object_project ? "@" + placement.object_project->text() : ""));
  }
  for (const auto& binding : records.bindings) s.bindings.push_back(binding.id.text());
  // Built by hand with just the fields needed here, in the order of a real plan: out of the source
  // first, then into the target with the records.
  const std::vector<WorkspaceOp> ops = {
      WorkspaceOp::MoveCanvasOutOfProject{.canvas = ObjectId(kMoving), .project = kSource, .into = kTarget},
      WorkspaceOp::MoveCanvasIntoProject{.canvas = ObjectId(kMoving), .project = kTarget, .records = records},
  };
  for (const auto& [project, object] : reaches(ops)) s.reached.push_back(project.text() + ":" + object.text());
  return s;
}

TEST(CanvasMove, RecordsAndTheReferencesLeftBehind) {
  // The two instances differ only in their template, so a difference in the result comes from
  // where that template lives.
  ComponentInstanceContent global_instance{.template_ = ObjectId("obj_global_template"), .version = 1};
  ComponentInstanceContent own_instance{.template_ = ObjectId("obj_own_template"), .version = 1};
  struct Case {
    const char* name;
    // Adds to a source that already holds the three canvases.
    std::function<void(Source&)> build;
    Short expected;
  };
  // The lists in each expected value are objects, placements, bindings and references left behind,
  // in that order.
  const std::vector<Case> cases = {
      {"a card placed only on the canvas moves with it",
       [](Source& s) { s.card("obj_card").place("plc_card", "obj_card", kMoving); },
       {{"obj_c", "obj_card"}, {"plc_card"}, {}, {}}},
      {"a card also placed on a canvas that stays is qualified",
       [](Source& s) {
         // The second seat, on "obj_stay", keeps the card in the source. Its first placement still
         // moves, now qualified, and the card becomes a reference left behind.
         s.card("obj_card").place("plc_card", "obj_card", kMoving).place("plc_card2", "obj_card", "obj_stay");
       },
       {{"obj_c"}, {"plc_card@prj_src"}, {}, {"prj_src:obj_card"}}},
      {"component instances: a global template needs no qualifier, one that stays does",
       [&](Source& s) {
         // This template belongs to the global project, so the instance using it adds nothing to
         // the references. The next one belongs to the source, does not move, and is listed as
         // "prj_src:obj_own_template".
         s.object("obj_global_template", ComponentTemplateContent{.name = "g"}, global_project());
         s.object("obj_own_template", ComponentTemplateContent{.name = "o"});
         s.object("obj_i1", global_instance).place("plc_i1", "obj_i1", kMoving);
         s.object("obj_i2", own_instance).place("plc_i2", "obj_i2", kMoving);
       },
       {{"obj_c", "obj_i1", "obj_i2"}, {"plc_i1", "plc_i2"}, {}, {"prj_src:obj_own_template"}}},
      {"a relation to a card that stays moves, its far end qualified",
       [](Source& s) {
         s.card("obj_a").place("plc_a", "obj_a", kMoving);
         s.card("obj_b").place("plc_b", "obj_b", "obj_stay");
         // "obj_rel" has no seat of its own; it moves along with "obj_a", and its other end,
         // "obj_b", stays.
         s.relation("obj_rel", "obj_a", "obj_b");
       },
       {{"obj_c", "obj_a", "obj_rel"}, {"plc_a"}, {}, {"prj_src:obj_b"}}},
      {"a qualifier already present stays as it was",
       [](Source& s) {
         s.card("obj_a").place("plc_a", "obj_a", kMoving);
         // "obj_far" is not in this state at all. The qualifier it came with is kept and not
         // replaced by the source project.
         s.relation("obj_rel", "obj_a", "obj_far", ProjectId("prj_far"));
       },
       {{"obj_c", "obj_a", "obj_rel"}, {"plc_a"}, {}, {"prj_far:obj_far"}}},
      {"a nested canvas shown only inside moves with its contents and bindings",
       [](Source& s) {
         s.object("obj_inner", CanvasContent{}).place("plc_inner", "obj_inner", kMoving);
         s.card("obj_deep").place("plc_deep", "obj_deep", "obj_inner");
         // Bound in a mixed order on purpose of the comparison: the result lists "bnd_c" before
         // "bnd_inner", and "bnd_stay" is left out because its canvas does not move.
         s.bind("bnd_inner", "obj_inner").bind("bnd_c", kMoving).bind("bnd_stay", "obj_stay");
       },
       {{"obj_c", "obj_deep", "obj_inner"}, {"plc_deep", "plc_inner"}, {"bnd_c", "bnd_inner"}, {}}},
      {"a nested canvas also shown elsewhere stays, and so do its contents",
       [](Source& s) {
         s.object("obj_inner", CanvasContent{}).place("plc_inner", "obj_inner", kMoving);
         // This one extra seat decides the case: "obj_inner" stays, and with it "obj_deep" and the
         // binding. Only the canvas is listed as a reference, since no record that moves mentions
         // the card inside it.
         s.place("plc_inner2", "obj_inner", "obj_stay");
         s.card("obj_deep").place("plc_deep", "obj_deep", "obj_inner");
         s.bind("bnd_inner", "obj_inner");
       },
       {{"obj_c"}, {"plc_inner@prj_src"}, {}, {"prj_src:obj_inner"}}},
      {"grouped cards travel with their group; the group object stays",
       [](Source& s) {
         // The group object has no placement. It is neither carried nor listed as a reference,
         // although both cards name it.
         s.object("obj_group", GroupContent{});
         s.card("obj_a").place("plc_a", "obj_a", kMoving, "obj_group");
         s.card("obj_b").place("plc_b", "obj_b", kMoving, "obj_group");
       },
       {{"obj_c", "obj_a", "obj_b"}, {"plc_a", "plc_b"}, {}, {}}},
      {"an object the state does not hold is skipped; shown only inside, its placement needs no qualifier",
       [](Source& s) { s.place("plc_ghost", "obj_ghost", kMoving); },
       {{"obj_c"}, {"plc_ghost"}, {}, {}}},
  };
  for (const Case& c : cases) {
    // A fresh source for each case keeps the objects of one from changing the subtree of the next.
    Source source;
    c.build(source);
    EXPECT_EQ(records_of(source.state), c.expected) << c.name;
  }

  // The short form leaves out groups and an object's project, so both are checked here on the full
  // records.
  Source grouped;
  grouped.object("obj_group", GroupContent{});
  grouped.card("obj_a").place("plc_a", "obj_a", kMoving, "obj_group");
  const auto subtree = grouped.state.moving_subtree(ObjectId(kMoving));
  EXPECT_EQ(placements_of(grouped.state, subtree, kSource).front().group, ObjectId("obj_group"));
  // The first object is the moving canvas itself, and its record still names the source project.
  EXPECT_EQ(objects_of(grouped.state, subtree, kSource).front().project, kSource) << "records keep their own project";
}

// An operation out of a project carries no records, so a list with that operation alone yields
// nothing, just like an empty list.
TEST(CanvasMove, ReachesOnlyLooksAtMovesIntoAProject) {
  EXPECT_TRUE(reaches({}).empty());
  EXPECT_TRUE(reaches({WorkspaceOp::MoveCanvasOutOfProject{.canvas = ObjectId(kMoving), .project = kSource,
                                                           .into = kTarget}})
                  .empty());
}

// ---- Moments ----

WorkspaceEvent logged(const Actor& actor, EventPayload payload, const char* at) {
  // The times are short labels such as "a1", which the moments test uses to tell which events were
  // carried.
  return WorkspaceEvent{.project = kSource, .actor = actor, .at = Timestamp(at), .payload = std::move(payload)};
}
// All operations share the time "t", so one carried by mistake would show up as "t" in the result.
WorkspaceEvent op(WorkspaceOp operation) {
  return logged(Actor::system(), EventPayload::Op{.op = std::move(operation)}, "t");
}
// The event names a session but no canvas; which canvas it belongs to has to come from the
// bindings earlier in the log.
WorkspaceEvent turn(const char* session, const char* at) {
  return logged(Actor::agent(SessionId(session), RuntimeId("claude")),
                EventPayload::Agent{.event = agent_event::TurnStarted{}}, at);
}
// Sets only the canvas of the intent, the field that decides whether it is carried.
WorkspaceEvent queued(const char* canvas, const char* at) {
  return logged(Actor::human(), EventPayload::IntentQueued{.intent = HumanIntent{.canvas = ObjectId(canvas)}}, at);
}

TEST(CanvasMove, MomentsFollowTheBindingsThroughTheLog) {
  Source source;
  // Two canvases move, "obj_c" and "obj_inner". No binding is put into the state, so the test
  // passes only if attachments are followed through the events.
  source.object("obj_inner", CanvasContent{}).place("plc_inner", "obj_inner", kMoving);
  const auto subtree = source.state.moving_subtree(ObjectId(kMoving));

  // The order of events is the test. A turn counts by where its session is attached at that point:
  // "ses_a" is on the moving canvas for "a1", on "obj_stay" for "a2", back for "a3" and detached
  // for "a4".
  const std::vector<WorkspaceEvent> events = {
      turn("ses_a", "a0"),  // not attached yet
      op(WorkspaceOp::BindAgent{.id = BindingId("bnd_1"), .canvas = ObjectId(kMoving), .session = SessionId("ses_a")}),
      turn("ses_a", "a1"),
      op(WorkspaceOp::BindAgent{.id = BindingId("bnd_2"), .canvas = ObjectId("obj_stay")}),
      op(WorkspaceOp::AttachSession{.binding = BindingId("bnd_2"), .session = SessionId("ses_b")}),
      turn("ses_b", "b1"),  // bound to a canvas that stays
      op(WorkspaceOp::AttachSession{.binding = BindingId("bnd_2"), .session = SessionId("ses_a")}),
      turn("ses_a", "a2"),  // its later attachment replaced the first
      op(WorkspaceOp::AttachSession{.binding = BindingId("bnd_1"), .session = SessionId("ses_a")}),
      turn("ses_a", "a3"),
      op(WorkspaceOp::DetachSession{.binding = BindingId("bnd_1")}),
      turn("ses_a", "a4"),  // detached
      op(WorkspaceOp::BindAgent{.id = BindingId("bnd_3"), .canvas = ObjectId("obj_inner"), .session = SessionId("ses_c")}),
      turn("ses_c", "c1"),  // a nested canvas that moves
      logged(Actor::human(), EventPayload::Agent{.event = agent_event::TurnStarted{}}, "h1"),
      logged(Actor::system(), EventPayload::Agent{.event = agent_event::TurnStarted{}}, "s1"),
      op(WorkspaceOp::EndBinding{.id = BindingId("bnd_3")}),
      turn("ses_c", "c2"),  // the binding ended
      queued(kMoving, "i1"),
      queued("obj_stay", "i2"),
      queued("obj_inner", "i3"),
      logged(Actor::system(), EventPayload::IntentDelivered{.claim = ClaimId("clm_1")}, "d1"),
  };
  std::vector<std::string> carried;
  for (const CarriedMoment& moment : moments_in(events, subtree)) {
    carried.push_back(moment.at.text());
    // The logged human and system events "h1" and "s1" have the same payload as a turn, so the
    // actor check shows that just the agents' turns come through.
    if (const auto* agent = std::get_if<carried::Agent>(&moment.payload)) {
      EXPECT_EQ(agent->event, AgentEventKind(agent_event::TurnStarted{})) << moment.at.text();
      EXPECT_TRUE(moment.actor.is_agent()) << moment.at.text();
    }
    if (const auto* intent = std::get_if<carried::IntentQueued>(&moment.payload)) {
      // Intents are matched by the canvas they name, without any binding, and a nested canvas that
      // moves counts as well.
      EXPECT_TRUE(subtree.moving_set.contains(intent->intent.canvas)) << moment.at.text();
    }
  }
  // Dropped are turns outside a moving binding, "h1" and "s1", the intent "i2" for the canvas that
  // stays, and the delivery "d1". What remains keeps the log's order.
  EXPECT_EQ(carried, (std::vector<std::string>{"a1", "a3", "c1", "i1", "i3"}));
  EXPECT_TRUE(moments_in({}, subtree).empty());
}

}  // namespace canvas_move_test
}  // namespace corvane::host_core::canvas_move
