// Builds workspace states for the state, bookkeeping and selection tests
// directly, record by record, without going through operations.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/reducer/state.hpp"

namespace corvane::reducer::testing {

using namespace corvane::protocol;

// The default project of every object, placement and binding the builder makes. Tests also pass it
// to WorkspaceState::empty, so built records and the state agree on their project.
inline const ProjectId kHere("prj_here");

// Options for one seat. Left at its defaults it describes an ungrouped, unlocked, lasting seat at
// the top level. Tests fill it with designated initializers, so the field order here limits the
// order in which callers may name them.
struct Seating {
  std::optional<std::string> container;
  bool transient = false;
  bool locked = false;
  std::optional<std::string> group;
};

// Each step writes into the held state at once and returns the builder, so calls chain. The
// builder does not check that a referenced id exists, which lets tests set up cycles of
// containers.
class Build {
 public:
  Build() : state_(WorkspaceState::empty(kHere, std::nullopt)) {}

  Build& object(const std::string& id, ObjectContent content, std::string label = "") {
    WorkspaceObject made;
    made.id = ObjectId(id);
    made.project = kHere;
    // The kind is read from the content before the content is moved from two lines below, so these
    // steps must keep their order.
    made.kind = content.kind();
    made.label = std::move(label);
    made.content = std::move(content);
    made.provenance = Provenance{Actor::system(), Timestamp(), std::nullopt};
    made.version = 1;
    state_.objects.set(std::move(made));
    return *this;
  }
  Build& canvas(const std::string& id, std::string label = "") { return object(id, CanvasContent{}, std::move(label)); }
  Build& folder(const std::string& id) { return object(id, FolderContent{}); }
  Build& text(const std::string& id, std::string markdown = "") {
    TextContent card;
    card.text = std::move(markdown);
    return object(id, std::move(card));
  }
  Build& text_referencing(const std::string& id, const std::string& target) {
    TextContent card;
    richtext::Document document = richtext::Document::empty();
    // The reference to the target sits only in the rich text document; the plain text field stays
    // at its default.
    document.content.push_back(richtext::Block(richtext::ObjectReference{target}));
    card.doc = std::move(document);
    return object(id, std::move(card));
  }
  Build& ink(const std::string& id) { return object(id, InkContent{}); }
  Build& group(const std::string& id) { return object(id, GroupContent{}); }
  Build& relation(const std::string& id, const std::string& from, const std::string& to) {
    RelationContent line;
    line.from = ObjectId(from);
    line.to = ObjectId(to);
    line.kind = RelationKind::related_to();
    return object(id, std::move(line));
  }
  Build& component_template(const std::string& id, ProjectId project = kHere) {
    object(id, ComponentTemplateContent{"widget", {ComponentTemplateVersion{}}});
    // object() has just stamped the default project, so another project has to be written over it
    // afterwards.
    state_.objects.update(ObjectId(id), [&](WorkspaceObject& o) { o.project = project; });
    return *this;
  }
  Build& instance(const std::string& id, const std::string& template_id) {
    ComponentInstanceContent card;
    card.template_ = ObjectId(template_id);
    card.version = 1;
    return object(id, std::move(card));
  }
  Build& question(const std::string& id, std::vector<std::string> candidates) {
    QuestionContent asked;
    asked.prompt = "which?";
    // A plain string comes first, so the options mix both forms: one candidate "obj_t" yields the
    // label followed by a pick of obj_t.
    asked.options.emplace_back(std::string("plain label"));
    for (auto& candidate : candidates) asked.options.emplace_back(QuestionCandidate{"pick", ObjectId(candidate)});
    return object(id, std::move(asked));
  }
  Build& annotation(const std::string& id, const std::string& target, AnnotationDelivery delivery) {
    AnnotationContent note;
    note.target = ObjectId(target);
    note.delivery = delivery;
    return object(id, std::move(note));
  }

  Build& place(const std::string& id, const std::string& object, Seating seating = {}) {
    Placement seat;
    seat.id = PlacementId(id);
    seat.project = kHere;
    if (seating.container) seat.container = ObjectId(*seating.container);
    seat.object = ObjectId(object);
    // Only a seat inside a container gets geometry, here a fixed 100 by 100 box at the origin. A
    // top-level seat has neither, like the top placement of an empty state with a root.
    if (seating.container) seat.geometry = Geometry{0, 0, 100, 100, 0, 0};
    seat.transient = seating.transient;
    seat.locked = seating.locked;
    if (seating.group) seat.group = ObjectId(*seating.group);
    // Seats keep the order of these calls, so the order in which a test places things is part of
    // its setup.
    state_.placements.insert(std::move(seat));
    return *this;
  }
  Build& pin(const std::string& id) {
    state_.pinned.insert(PlacementId(id));
    return *this;
  }
  Build& binding(const std::string& id, const std::string& canvas, const std::string& created_at,
                 std::optional<std::string> session = std::nullopt) {
    AgentBinding bound;
    bound.id = BindingId(id);
    bound.project = kHere;
    bound.canvas = ObjectId(canvas);
    if (session) bound.session = SessionId(*session);
    bound.provenance = Provenance{Actor::system(), Timestamp(created_at), std::nullopt};
    state_.bindings.set(bound.id, bound);
    return *this;
  }

  // The reference points into the builder and ends with it, while the conversion below hands out a
  // separate copy that later builder steps don't change.
  WorkspaceState& state() { return state_; }
  operator WorkspaceState() const { return state_; }  // NOLINT: a builder hands out its state

 private:
  WorkspaceState state_;
};

// The texts overloads keep the input order, so comparing their result with a list checks order and
// duplicates as well as membership.
inline std::vector<std::string> texts(const std::vector<PlacementId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.text());
  return out;
}
inline std::vector<std::string> texts(const std::vector<ObjectId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.text());
  return out;
}
inline std::vector<std::string> texts(const std::vector<Shared<Placement>>& placements) {
  std::vector<std::string> out;
  for (const auto& placement : placements) out.push_back(placement->id.text());
  return out;
}

}  // namespace corvane::reducer::testing
