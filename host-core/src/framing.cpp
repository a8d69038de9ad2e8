/*
 * Turns question options that name objects on a canvas into frames: new canvases holding the
 * object together with the objects tied to it by support relations. pose works through the options
 * in order and returns both the rewritten options and the operations that carry out the move,
 * without changing the workspace state. The composer is the state shared between options, since
 * each frame changes its slots and its locus before the next one is searched for. An option that
 * cannot be framed is passed through as it was.
 */
#include "corvane/host_core/framing.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace corvane::host_core::composition {

using protocol::Geometry;
using protocol::Placement;
using protocol::QuestionCandidate;
using protocol::QuestionOption;
using protocol::WorkspaceOp;

// Returns a copy of the first placement of the object that lies directly on this canvas, in the
// order the index yields them. Placements inside other containers do not count.
std::optional<Placement> appearance(const reducer::WorkspaceState& state, const ObjectId& canvas,
                                    const ObjectId& object) {
  for (const PlacementId& id : state.placements.showing(object)) {
    const Placement* placement = state.placements.get(id);
    if (placement != nullptr && placement->container == canvas) return *placement;
  }
  return std::nullopt;
}

std::vector<RelationPair> explains(const reducer::WorkspaceState& state,
                                   const std::vector<RelationPair>& batch_supports) {
  return supports_of(state, batch_supports).all();
}

RelationIndex supports_of(const reducer::WorkspaceState& state, std::vector<RelationPair> batch_supports) {
  return RelationIndex(state, std::move(batch_supports), "supports");
}

namespace {

// The placement's box, when it has one composition can measure.
std::optional<Rect> box_of(const Placement& placement) {
  // Missing and non-finite geometry give the same empty answer. pose filters on it first, which is
  // why it can later dereference the result without a check.
  if (!placement.geometry) return std::nullopt;
  const Rect rect = Rect::of(*placement.geometry);
  if (!rect.finite()) return std::nullopt;
  return rect;
}

bool arranged(const reducer::WorkspaceState& state, const Placement& placement) {
  return state.is_pinned(placement.id) || placement.locked;
}

// The frame's size: the members scaled to fit the fitting box, padded, capped.
std::pair<double, double> frame_size(const Rect& members, const CompositionSettings& settings) {
  double scale = 1;
  // A side of zero would divide by zero, so such members keep scale 1. Otherwise the tighter
  // direction decides: with a fitting width of 640, padding of 20 and members 1200 wide, the width
  // gives (640 - 40) / 1200 = 0.5.
  if (members.w > 0 && members.h > 0) {
    scale = std::min((settings.frame_fit_w - 2 * settings.frame_padding) / members.w,
                     (settings.frame_fit_h - 2 * settings.frame_padding) / members.h);
  }
  // Members are never enlarged. The lower bound is itself held to 1 because std::clamp is
  // undefined when the lower bound exceeds the upper.
  scale = std::clamp(scale, std::min(settings.frame_min_scale, 1.0), 1.0);
  return {rounded(std::min(2 * settings.frame_padding + members.w * scale, settings.frame_max_w)),
          rounded(std::min(2 * settings.frame_padding + members.h * scale, settings.frame_max_h))};
}

}  // namespace

// Gives back exactly one option for each one in the question, in the same order. Without a
// container there is no canvas to look on, so the options are returned unchanged and no operations
// are made.
Posed pose(const reducer::WorkspaceState& state, const protocol::QuestionContent& question,
           const protocol::PlacementRequest& request, const Rect& question_rect, Composer& composer,
           const RelationIndex& supports) {
  const CompositionSettings& settings = composer.settings();
  Posed posed;
  if (!request.container) {
    posed.options = question.options;
    return posed;
  }
  const ObjectId& canvas = *request.container;
  // Gathered before the main loop so that an object offered by a later option is not drawn into an
  // earlier option's frame as a supporter.
  std::set<ObjectId> candidates;
  for (const QuestionOption& option : question.options) {
    if (const auto* candidate = std::get_if<QuestionCandidate>(&option)) candidates.insert(candidate->object);
  }
  // The state still shows moved placements where they were, so this set is what keeps one
  // placement from being lifted into two frames.
  std::set<PlacementId> lifted;
  // An absent force counts as true; only an explicit false leaves the frame where the search put
  // it.
  const bool settled = request.force.value_or(true);

  for (const QuestionOption& option : question.options) {
    const auto* candidate = std::get_if<QuestionCandidate>(&option);
    if (candidate == nullptr) {
      posed.options.push_back(option);
      continue;
    }
    const std::optional<Placement> alternative = appearance(state, canvas, candidate->object);
    // Canvases, pinned or locked placements and those without a measurable box stay put. So does a
    // second option naming an object already lifted.
    if (!alternative || state.is_canvas(candidate->object) || arranged(state, *alternative) ||
        lifted.contains(alternative->id) || !box_of(*alternative)) {
      posed.options.push_back(option);
      continue;
    }

    std::vector<Placement> members{*alternative};
    // Only the pairs that name the alternative's object find a member.
    for (const auto& [from, to] : supports.touching(candidate->object)) {
      std::optional<Placement> found;
      if (from == candidate->object) {
        found = appearance(state, canvas, to);
      } else if (to == candidate->object) {
        found = appearance(state, canvas, from);
      }
      if (!found || lifted.contains(found->id) || candidates.contains(found->object) || arranged(state, *found) ||
          !box_of(*found)) {
        continue;
      }
      // Several pairs may lead to the same placement; adding it twice would remove it twice and
      // place two copies.
      const bool member = std::any_of(members.begin(), members.end(),
                                      [&](const Placement& m) { return m.id == found->id; });
      if (!member) members.push_back(std::move(*found));
    }

    Rect bounds = *box_of(members.front());
    for (const Placement& member : members) bounds = united(bounds, *box_of(member));
    if (!bounds.finite()) {  // members too far apart to be measured together
      posed.options.push_back(option);
      continue;
    }
    const auto [frame_w, frame_h] = frame_size(bounds, settings);

    // Freed before the search so that the frame may use the room its members leave. This must stay
    // after the last early continue, or an option passed through unchanged would lose its slots.
    for (const Placement& member : members) composer.remove_slot(member.id);
    // When the search finds no room, the frame starts at the question's own corner.
    Rect frame = composer.search(question_rect, frame_w, frame_h)
                     .value_or(Rect{question_rect.x, question_rect.y, frame_w, frame_h});
    if (settled) frame = composer.settle({question_rect}, frame);

    const ObjectId frame_id = ObjectId::mint();
    const PlacementId frame_placement = PlacementId::mint();
    // Registered at once so that the search for the next option takes this frame into account.
    composer.set_slot(frame_placement, Slot{frame_id, frame, false});
    composer.locus = frame;

    posed.ops.emplace_back(WorkspaceOp::CreateObject{
        .id = frame_id,
        .label = candidate->label,
        .content = protocol::CanvasContent{},
        .placement = protocol::PlacementRequest{.id = frame_placement,
                                                .container = request.container,
                                                .geometry = Geometry{.x = frame.x, .y = frame.y, .width = frame.w,
                                                                     .height = frame.h, .z = 0, .rotation = 0},
                                                .transient = alternative->transient},
    });
    for (const Placement& member : members) {
      const Geometry& at = *member.geometry;
      posed.ops.emplace_back(WorkspaceOp::RemovePlacement{.id = member.id});
      posed.ops.emplace_back(WorkspaceOp::PlaceObject{
          .id = PlacementId::mint(),
          .object = member.object,
          .object_project = member.object_project,
          .container = frame_id,
          .geometry = Geometry{.x = at.x - bounds.x + settings.gap, .y = at.y - bounds.y + settings.gap,
                               .width = at.width, .height = at.height, .z = at.z, .rotation = at.rotation},
          .transient = false,
      });
      lifted.insert(member.id);
    }
    // The option keeps its label but now points to the frame instead of the object inside it.
    posed.options.emplace_back(QuestionCandidate{candidate->label, frame_id});
  }
  return posed;
}

}  // namespace corvane::host_core::composition
