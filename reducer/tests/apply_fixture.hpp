// Shared scenery of the applying tests: a project with its root canvas, the
// three kinds of actor, fixed times, and short builders for the operations
// and records the tests feed the reducer.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/protocol/event.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::reducer::apply_testing {

namespace protocol = corvane::protocol;
using protocol::Actor;
using protocol::Geometry;
using protocol::ObjectContent;
using protocol::ObjectId;
using protocol::PlacementId;
using protocol::ProjectId;
using protocol::Timestamp;
using protocol::WorkspaceDelta;
using protocol::WorkspaceOp;

// The project and root canvas given to every Scene. The root's text is also written out as
// "obj_root" where tests name a container, so the two must stay the same.
inline const ProjectId kProject("prj_here");
// A second project, for relations that reach outside and templates that leave.
inline const ProjectId kElsewhere("prj_there");
inline const ObjectId kRoot("obj_root");
inline const PlacementId kRootPlacement("plc_top_root");

// The default actor of Scene::run. A person's edits can land in pending_edits, so tests that count
// those choose the actor with care.
inline Actor person() { return Actor::human("web"); }
// The default session matches the one most event helpers use, so agent() and agent("ses_a")
// compare equal.
inline Actor agent(std::string session = "ses_a") {
  return Actor::agent(protocol::SessionId(std::move(session)), protocol::RuntimeId("claude"));
}
inline Actor system_actor() { return Actor::system(); }

// The n-th second of a fixed day; later n, later time.
inline Timestamp second(int n) {
  // Minutes and seconds are split from n, so 62 gives 10:01:02. Keep n between 0 and 3599; beyond
  // that the minutes would pass 59.
  char text[64];
  std::snprintf(text, sizeof text, "2026-03-01T10:%02d:%02d.000Z", n / 60, n % 60);
  return Timestamp(text);
}

// Only position and rotation vary; the size is always 100 by 50, so equal arguments give equal
// geometry.
inline Geometry box(double x = 10, double y = 20, double rotation = 0) {
  return Geometry{.x = x, .y = y, .width = 100, .height = 50, .z = 0, .rotation = rotation};
}

inline ObjectContent canvas_content(std::optional<std::string> emoji = std::nullopt) {
  return protocol::CanvasContent{.emoji = std::move(emoji)};
}
inline ObjectContent folder_content() { return protocol::FolderContent{}; }
inline ObjectContent text_content(std::string markdown) {
  protocol::TextContent text;
  text.text = std::move(markdown);
  return text;
}
inline ObjectContent code_content(std::string code) { return protocol::CodeContent{.text = std::move(code)}; }

// create_object with an optional placement in a container (with geometry
// when the container is a canvas, as the caller says).
inline WorkspaceOp create(std::string id, ObjectContent content, std::optional<std::string> placement = {},
                          std::optional<std::string> container = {}, std::optional<Geometry> geometry = {},
                          bool transient = false) {
  // The label is always empty. A test that expects "" later is checking that this record was kept
  // and not replaced by one that carries a label.
  protocol::ops::CreateObject op{.id = ObjectId(id), .label = "", .content = std::move(content)};
  // Container, geometry and transient count only when a placement id is given; without one the
  // object is created unplaced and they are ignored. With an id but no container, the placement
  // goes to the top level.
  if (placement) {
    op.placement = protocol::PlacementRequest{
        .id = PlacementId(*placement),
        .container = container ? std::optional<ObjectId>(ObjectId(*container)) : std::nullopt,
        .geometry = geometry,
        .transient = transient};
  }
  return op;
}
// A card on a canvas.
inline WorkspaceOp card(std::string id, std::string placement, std::string canvas, bool transient = false) {
  return create(std::move(id), text_content("a card"), std::move(placement), std::move(canvas), box(), transient);
}
// A canvas on another canvas (with geometry) or at the top level.
inline WorkspaceOp canvas(std::string id, std::string placement, std::optional<std::string> in = {}) {
  // The container is copied and not moved, because the next argument reads it again to decide on
  // the geometry and the order in which arguments are evaluated is not fixed.
  return create(std::move(id), canvas_content(), std::move(placement), in,
                in ? std::optional<Geometry>(box()) : std::nullopt);
}
// Unlike create, this gives a box unless told otherwise, so pass nullopt for a place that should
// have no geometry.
inline WorkspaceOp place(std::string id, std::string object, std::optional<std::string> container,
                         std::optional<Geometry> geometry = box(), bool transient = false) {
  return protocol::ops::PlaceObject{
      .id = PlacementId(id),
      .object = ObjectId(object),
      .container = container ? std::optional<ObjectId>(ObjectId(*container)) : std::nullopt,
      .geometry = geometry,
      .transient = transient};
}
inline WorkspaceOp relate(std::string id, std::string from, std::string to) {
  // Sets just the ends and a fixed kind. Tests that need more take the concrete operation out of
  // the variant and fill in the other fields.
  return protocol::ops::CreateRelation{
      .id = ObjectId(id), .from = ObjectId(from), .to = ObjectId(to), .kind = protocol::RelationKind("supports")};
}
// The group gets an object id, while its members are placement ids, as in group("obj_g", {"plc_a",
// "plc_b"}).
inline WorkspaceOp group(std::string id, std::vector<std::string> members) {
  protocol::ops::GroupPlacements op{.group = ObjectId(id)};
  for (auto& member : members) op.members.emplace_back(member);
  return op;
}

// A state under test with a clock that moves one second per operation.
struct Scene {
  // Public on purpose: event tests call state.apply directly with their own times, and doing so
  // does not move the clock.
  WorkspaceState state = WorkspaceState::empty(kProject, kRoot);
  int clock = 0;

  // The time of the latest operation that went through run, so it can be compared with updated_at
  // right afterwards.
  Timestamp now() const { return second(clock); }

  WorkspaceDelta run(const WorkspaceOp& op, const Actor& actor = person()) {
    WorkspaceDelta delta;
    // The clock moves before the operation is applied, so the first one happens at second(1) and
    // now() agrees with it afterwards.
    state.apply_op(op, actor, second(++clock), &delta);
    return delta;
  }
  // Runs each operation as the system, for scenery that should leave no pins.
  void build(const std::vector<WorkspaceOp>& ops) {
    // Deltas are dropped, but the clock still advances once per operation.
    for (const WorkspaceOp& op : ops) run(op, system_actor());
  }

  // Null when the object is absent, which tests use to check removals.
  const protocol::WorkspaceObject* object(std::string_view id) const {
    return state.objects.find(ObjectId(std::string(id)));
  }
  const protocol::Placement* placement(std::string_view id) const {
    return state.placements.get(PlacementId(std::string(id)));
  }
  std::vector<std::string> seat_list(std::optional<std::string> container) const {
    std::vector<std::string> ids;
    // No container means the list of the top level.
    auto list = state.seat_list(container ? std::optional<ObjectId>(ObjectId(*container)) : std::nullopt);
    for (const auto& id : list) ids.push_back(id.text());
    return ids;
  }
  std::vector<std::string> activity() const {
    std::vector<std::string> ids;
    // Keeps the state's order, so back() on the result is the last entry of the activity. The
    // entries are placement ids.
    for (const auto& id : state.activity) ids.push_back(id.text());
    return ids;
  }
  bool touched(std::string_view id) const {
    // Held in a variable because activity() builds a new vector on each call, and begin and end
    // must come from the same one.
    auto ids = activity();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  bool pinned(std::string_view id) const { return state.pinned.contains(PlacementId(std::string(id))); }
  bool arrived(std::string_view id) const { return state.arrivals.contains(PlacementId(std::string(id))); }
  std::vector<std::string> departed(std::string_view container) const {
    std::vector<std::string> ids;
    // A container with no stash and one with an empty stash both give an empty list.
    if (const auto* stash = state.departed.find(ObjectId(std::string(container)))) {
      for (const auto& placement : *stash) ids.push_back(placement.id.text());
    }
    return ids;
  }
};

// Texts of identifiers, for comparing lists in one assertion.
template <class Id>
std::vector<std::string> texts(const std::vector<Id>& ids) {
  // Keeps the order of the input, as the two helpers below do, so comparisons with a Strings list
  // check order as well as content.
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.text());
  return out;
}
inline std::vector<std::string> object_ids(const std::vector<protocol::WorkspaceObject>& objects) {
  std::vector<std::string> out;
  for (const auto& object : objects) out.push_back(object.id.text());
  return out;
}
inline std::vector<std::string> placement_ids(const std::vector<protocol::Placement>& placements) {
  std::vector<std::string> out;
  for (const auto& placement : placements) out.push_back(placement.id.text());
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace corvane::reducer::apply_testing
