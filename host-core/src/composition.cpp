/*
 * Fills in positions for newly created objects that came without geometry, and lets a newly placed
 * question bring extra framing operations with it. The batch is read once for its new folders and
 * relations, then replayed in order through a Placer, which keeps a Composer per container.
 * Explicit placements and moves update that layout as they pass, so a later object is placed
 * against the canvas as the batch has left it so far. Operations that need no change are copied
 * through in their original order.
 */
#include "corvane/host_core/composition.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <variant>

#include "corvane/host_core/composer.hpp"
#include "corvane/host_core/framing.hpp"

namespace corvane::host_core::composition {

using protocol::Geometry;
using protocol::QuestionContent;
using protocol::WorkspaceOp;

namespace {

bool lacks_geometry(const WorkspaceOp::CreateObject& create) {
  return create.placement && !create.placement->geometry;
}

// A question counts even when its geometry is given, since framing it may still add operations and
// reword its options.
bool asks_question(const WorkspaceOp::CreateObject& create) {
  return create.placement && create.content.holds<QuestionContent>();
}

// What composition needs to know of the whole batch before it places
// anything, each list in batch order.
struct BatchFacts {
  // Gathered ahead because a create can name a folder or a relation that appears later in the
  // batch.
  std::set<ObjectId> new_folders;
  std::vector<RelationPair> relations;
  std::vector<RelationPair> supports;
};

BatchFacts facts_of(const std::vector<WorkspaceOp>& ops) {
  BatchFacts facts;
  for (const WorkspaceOp& op : ops) {
    if (const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op)) {
      if (create->content.holds<protocol::FolderContent>()) facts.new_folders.insert(create->id);
    } else if (const auto* relation = std::get_if<WorkspaceOp::CreateRelation>(&op)) {
      facts.relations.emplace_back(relation->from, relation->to);
      // A "supports" pair goes into both lists: it attracts placement like any other relation and
      // also feeds the framing of questions.
      if (relation->kind.text() == "supports") facts.supports.emplace_back(relation->from, relation->to);
    }
  }
  return facts;
}

class Placer {
 public:
  Placer(const reducer::WorkspaceState& state, const CompositionSettings& settings, BatchFacts facts, Layouts* kept)
      : state_(state),
        settings_(settings),
        new_folders_(std::move(facts.new_folders)),
        batch_supports_(std::move(facts.supports)),
        relations_(state, std::move(facts.relations)),
        canvases_(state, settings, kept) {}

  // Once every operation is handled: the layouts as the batch left them go
  // to the kept layouts.
  void keep() noexcept { canvases_.keep(); }

  // Appends the operation, or what it becomes, to `out`.
  void handle(const WorkspaceOp& op, std::vector<WorkspaceOp>& out) {
    // Placements and moves are only noted in the layout; the operation itself still goes out
    // unchanged below.
    if (const auto* place = std::get_if<WorkspaceOp::PlaceObject>(&op)) {
      record_given(*place);
    } else if (const auto* move = std::get_if<WorkspaceOp::MovePlacement>(&op)) {
      record_move(*move);
    } else if (const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op)) {
      // Objects without a container, or inside a folder, skip composition and keep their request
      // as it came, even if it has no geometry.
      if (create->placement && create->placement->container && !is_folder(*create->placement->container)) {
        place_new(*create, out);
        return;
      }
    }
    out.push_back(op);
  }

 private:
  bool is_folder(const ObjectId& container) const {
    return state_.is_folder(container) || new_folders_.contains(container);
  }

  void record_given(const WorkspaceOp::PlaceObject& place) {
    if (!place.container || !place.geometry) return;
    const Rect rect = Rect::of(*place.geometry);
    // A non-finite rect is kept out of both the slots and the locus, so it can't spoil later
    // searches.
    if (!rect.finite()) return;
    Composer& composer = canvases_.get(*place.container);
    composer.set_slot(place.id, Slot{place.object, rect, false});
    composer.locus = rect;
  }

  void record_move(const WorkspaceOp::MovePlacement& move) {
    // A move carries no container, so it is looked up in the state by placement id.
    const protocol::Placement* placement = state_.placements.get(move.id);
    if (placement == nullptr || !placement->container) return;
    const Rect rect = Rect::of(move.geometry);
    if (!rect.finite()) return;
    Composer& composer = canvases_.get(*placement->container);
    if (const Slot* slot = composer.slot(move.id)) {
      // Copying the slot keeps its object and other fields; only the rect changes.
      Slot moved = *slot;
      moved.rect = rect;
      composer.set_slot(move.id, std::move(moved));
    }
    // The locus follows the move even when the composer has no slot for it, so the next unrelated
    // object lands nearby.
    composer.locus = rect;
  }

  void place_new(const WorkspaceOp::CreateObject& create, std::vector<WorkspaceOp>& out) {
    const protocol::PlacementRequest& request = *create.placement;
    Composer& composer = canvases_.get(*request.container);
    const Rect position = request.geometry ? Rect::of(*request.geometry) : position_for(create.id, request, composer);

    // The slot is recorded before the question is posed, so framing works on a layout that already
    // holds the question.
    if (position.finite()) {
      composer.set_slot(request.id, Slot{create.id, position, false});
      composer.locus = position;
    }

    WorkspaceOp::CreateObject placed = create;
    if (const auto* question = create.content.get_if<QuestionContent>(); question && position.finite()) {
      // Built at most once per batch and reused by later questions; batches without a question to
      // frame never pay for it.
      if (!supports_) supports_.emplace(supports_of(state_, batch_supports_));
      Posed posed = pose(state_, *question, request, position, composer, *supports_);
      // With no framing operations the question keeps its original options.
      if (!posed.ops.empty()) {
        QuestionContent reworded = *question;
        reworded.options = std::move(posed.options);
        placed.content = std::move(reworded);
        // Framing operations go out before the question itself, so one create can become several
        // operations and the output can outgrow the input.
        for (WorkspaceOp& frame_op : posed.ops) out.push_back(std::move(frame_op));
      }
    }
    if (!request.geometry) {
      placed.placement->geometry =
          Geometry{.x = position.x, .y = position.y, .width = position.w, .height = position.h, .z = 0, .rotation = 0};
    }
    out.emplace_back(std::move(placed));
  }

  // Beside what the new object relates to, else beside the locus, else at
  // the origin.
  Rect position_for(const ObjectId& object, const protocol::PlacementRequest& request, const Composer& composer) const {
    // The slots of what each pair naming the new object names beside it, in
    // the pairs' order, each pair's in placement-id order.
    std::vector<Rect> related;
    for (const auto& [from, to] : relations_.touching(object)) {
      const ObjectId& named = from == object ? to : from;
      composer.layout().showing(named, [&](const Slot& slot) { related.push_back(slot.rect); });
    }
    std::optional<Rect> anchor;
    // One related slot is the anchor itself; several are merged into one rect, so the search
    // starts around the whole group.
    for (const Rect& rect : related) anchor = anchor ? united(*anchor, rect) : rect;
    if (!anchor) anchor = composer.locus;
    // Nothing related and no locus yet: the object takes the configured origin directly, without a
    // search or settling.
    if (!anchor) return Rect{settings_.origin_x, settings_.origin_y, kNewWidth, kNewHeight};

    // If the search finds no spot, the object falls back to the anchor's own x and y at the
    // standard new size.
    const Rect found = composer.search(*anchor, kNewWidth, kNewHeight)
                           .value_or(Rect{anchor->x, anchor->y, kNewWidth, kNewHeight});
    if (request.force == false) return found;

    Rect start = found;
    // With a single related slot the anchor was that slot, so searching from it again would gain
    // nothing. With several, a spot beside one member may lie nearer the group's centroid than the
    // spot beside the merged rect. For centres at x 0, 300 and 600 on one row, the centroid is
    // 300; a start centred at 800 is 500 away and loses to a spot centred at 450, 150 away.
    if (related.size() >= 2) {
      double sum_x = 0;
      double sum_y = 0;
      for (const Rect& r : related) {
        sum_x += r.centre_x();
        sum_y += r.centre_y();
      }
      const auto n = static_cast<double>(related.size());
      const double centroid_x = sum_x / n;
      const double centroid_y = sum_y / n;
      auto distance = [&](const Rect& r) { return std::hypot(r.centre_x() - centroid_x, r.centre_y() - centroid_y); };
      double best = distance(start);
      for (const Rect& r : related) {
        const std::optional<Rect> spot = composer.search(r, kNewWidth, kNewHeight);
        // The kEpsilon margin makes near ties keep the earlier candidate, so rounding noise can't
        // change the choice.
        if (spot && distance(*spot) < best - kEpsilon) {
          start = *spot;
          best = distance(*spot);
        }
      }
    }
    return composer.settle(related, start);
  }

  // Held by reference, so the state and settings must outlive the Placer.
  const reducer::WorkspaceState& state_;
  const CompositionSettings& settings_;
  std::set<ObjectId> new_folders_;
  std::vector<RelationPair> batch_supports_;
  std::optional<RelationIndex> supports_;  // made for the first question
  RelationIndex relations_;
  Canvases canvases_;
};

std::vector<WorkspaceOp> resolve_with(const reducer::WorkspaceState& state, const std::vector<WorkspaceOp>& ops,
                                      const CompositionSettings& settings, Layouts* kept) {
  const bool anything_to_do = std::any_of(ops.begin(), ops.end(), [](const WorkspaceOp& op) {
    const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op);
    return create != nullptr && (lacks_geometry(*create) || asks_question(*create));
  });
  // A batch with nothing to place and no question to frame is returned as it is, without building
  // any layout.
  if (!anything_to_do) return ops;

  Placer placer(state, settings, facts_of(ops), kept);
  std::vector<WorkspaceOp> out;
  out.reserve(ops.size());
  for (const WorkspaceOp& op : ops) placer.handle(op, out);
  // Must follow the loop, since the layouts are complete only after the last operation.
  placer.keep();
  return out;
}

}  // namespace

std::vector<WorkspaceOp> resolve(const reducer::WorkspaceState& state, const std::vector<WorkspaceOp>& ops,
                                 const CompositionSettings& settings) {
  return resolve_with(state, ops, settings, nullptr);
}

// Same resolution, but the layouts are handed on through `kept`, which the caller owns.
std::vector<WorkspaceOp> resolve(const reducer::WorkspaceState& state, const std::vector<WorkspaceOp>& ops,
                                 Layouts& kept, const CompositionSettings& settings) {
  return resolve_with(state, ops, settings, &kept);
}

}  // namespace corvane::host_core::composition
