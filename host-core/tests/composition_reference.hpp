// Composition as it reads, step by step, for the tests to hold the real one
// to: every call reads each canvas it needs whole from the state (its slots
// by placement id, every relation, the locus and the regions), and the
// search, grounding and settling walk every obstacle. Nothing is kept
// between calls and nothing is indexed, so whatever the real composition
// keeps or looks up, its batches must come out as these do.
#pragma once

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/host_core/composer.hpp"
#include "corvane/host_core/composition.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::host_core::composition::reference {

using protocol::Geometry;
using protocol::Placement;
using protocol::QuestionCandidate;
using protocol::QuestionContent;
using protocol::QuestionOption;
using protocol::WorkspaceOp;

// The search, grounding and settling as they read, over `boxes` (every
// slot's box, then the regions), walking every one of them.
inline std::vector<Rect> obstacles_of(const std::vector<Rect>& boxes) {
  std::vector<Rect> all = boxes;
  // The order is total and does not depend on how the boxes were gathered: x first, then y, w and
  // h. settle_among relies on it, since it pushes off one obstacle after another and a different
  // order can end at a different spot.
  std::stable_sort(all.begin(), all.end(), [](const Rect& a, const Rect& b) {
    // std::strong_order also ranks -0.0 before 0.0 and gives NaN a place, so the comparison stays
    // a valid ordering for std::stable_sort whatever the values; plain < would not with NaN.
    for (auto order : {std::strong_order(a.x, b.x), std::strong_order(a.y, b.y), std::strong_order(a.w, b.w),
                       std::strong_order(a.h, b.h)}) {
      if (order != 0) return order < 0;
    }
    return false;
  });
  return all;
}

// True for an empty list, so on an empty canvas the first finite candidate is taken.
inline bool clear_of(const std::vector<Rect>& boxes, const Rect& a, double margin) {
  return std::none_of(boxes.begin(), boxes.end(), [&](const Rect& b) { return overlaps(a, b, margin); });
}

// Tries spots on a lattice around the anchor's centre, in the order offsets() gives them, and
// returns the first that is finite and clear, so that order decides between free spots. A step is
// the larger of the two extents plus the gap. With a gap of 28, a 260x120 anchor at (0, 0) and a
// 260x120 box, offset (1, 0) puts the centre at 130 + 288 and the box at x = 288, 28 past the
// anchor's right edge. Returns nullopt when no offset fits.
inline std::optional<Rect> search_among(const std::vector<Rect>& boxes, const CompositionSettings& settings,
                                        const Rect& anchor, double w, double h) {
  const double step_x = std::max(anchor.w, w) + settings.gap;
  const double step_y = std::max(anchor.h, h) + settings.gap;
  for (const auto& [dx, dy] : offsets(settings.offset_radius)) {
    const Rect c{anchor.centre_x() + dx * step_x - w / 2, anchor.centre_y() + dy * step_y - h / 2, w, h};
    if (c.finite() && clear_of(boxes, c, settings.gap)) return c;
  }
  return std::nullopt;
}

// Asks for one unit less than the gap, because settle_among rounds to whole units and may land a
// fraction short of it. A gap of 28 is tested as 27; a gap below 1 is tested as 0, never as a
// negative margin.
inline bool grounded_among(const std::vector<Rect>& boxes, const CompositionSettings& settings, const Rect& r) {
  return clear_of(boxes, r, std::max(settings.gap - 1, 0.0));
}

// Moves `start` in two phases without changing its size: rounds that pull it toward the related
// boxes and push it off obstacles, then rounding and further pushes until it is grounded. If it
// never is, `start` comes back untouched, so callers get either a grounded box or the one they
// passed.
inline Rect settle_among(const std::vector<Rect>& boxes, const CompositionSettings& settings,
                         const std::vector<Rect>& related, const Rect& start) {
  const auto all = obstacles_of(boxes);
  const double w = start.w, h = start.h, gap = settings.gap;
  std::vector<double> targets;
  for (const Rect& o : all) {
    // The room wanted beyond the gap grows with the smaller of the two sizes. With a gap of 28 and
    // a margin_share of 0.1, a 260x120 box beside a 200x300 one gets 28 + 0.1 * (200 + 120) / 2 =
    // 44.
    double t = gap + settings.margin_share * (std::min(w, o.w) + std::min(h, o.h)) / 2;
    // Obstacles carry no id here, so related ones are recognised by an equal box; another obstacle
    // with the very same box gets the extra clearance too.
    if (std::find(related.begin(), related.end(), o) != related.end()) t += settings.related_clearance;
    targets.push_back(t);
  }
  double px = start.x, py = start.y;
  // Moves the box out of `o`, widened by `j` on each side, along the axis where they overlap less.
  // A 260x120 box at (250, 0) against one at (0, 0) with j = 28 overlaps by 38 across and 120
  // down, so it moves right by 38 to x = 288. Where one span lies inside the other, the step is
  // only the overlap, so clearing it can take several pushes.
  auto push = [&](const Rect& o, double j) {
    const double ox = std::min(px + w, o.x + o.w + j) - std::max(px, o.x - j);
    const double oy = std::min(py + h, o.y + o.h + j) - std::max(py, o.y - j);
    // Written as a negation so that a NaN overlap also leaves the box where it is. Overlaps within
    // kEpsilon count as touching.
    if (!(ox > kEpsilon && oy > kEpsilon)) return;
    // Equal overlaps move the box sideways, and equal centres move it right or down, so ties
    // always resolve the same way.
    if (oy >= ox) {
      px += o.centre_x() <= px + w / 2 ? ox : -ox;
    } else {
      py += o.centre_y() <= py + h / 2 ? oy : -oy;
    }
  };
  // Counting from 1 lets the last round reach the full target distance; with zero settle_rounds
  // the body, and its division, never runs.
  for (std::uint64_t i = 1; i <= settings.settle_rounds; ++i) {
    if (!related.empty()) {
      double sx = 0, sy = 0;
      // The centre is taken once, before the sums, so each related box pulls from the same point.
      // The pull comes before the pushes, leaving obstacles the last word in each round.
      const double cx = px + w / 2, cy = py + h / 2;
      for (const Rect& r : related) {
        sx += r.centre_x() - cx;
        sy += r.centre_y() - cy;
      }
      px += settings.pull * (sx / static_cast<double>(related.size()));
      py += settings.pull * (sy / static_cast<double>(related.size()));
    }
    // The distance kept widens evenly from the gap to each target. With 4 rounds, a gap of 28 and
    // a target of 44, it is 32, 36, 40 and then 44.
    const double share = static_cast<double>(i) / static_cast<double>(settings.settle_rounds);
    for (std::size_t k = 0; k < all.size(); ++k) push(all[k], gap + share * (targets[k] - gap));
  }
  px = std::round(px);
  py = std::round(py);
  auto here = [&] { return Rect{px, py, w, h}; };
  // Each try tests first and pushes only on failure, now by the plain gap rather than the wider
  // targets. The position left by the last push is tested by the return after the loop.
  for (std::uint64_t t = 0; t < settings.grounding_tries; ++t) {
    if (here().finite() && grounded_among(boxes, settings, here())) return here();
    for (const Rect& o : all) push(o, gap);
    px = std::round(px);
    py = std::round(py);
  }
  return here().finite() && grounded_among(boxes, settings, here()) ? here() : start;
}

// One canvas during one call.
struct Canvas {
  const CompositionSettings& settings;
  // The id order matters beyond lookup: clusters() merges in this order, and position() lists
  // related boxes in it.
  std::map<PlacementId, Slot> slots;  // by placement id
  std::vector<RelationPair> relations;
  // The anchor for a card with no related box on the canvas. It starts from recent activity and
  // moves to each box the batch places, moves or frames here.
  std::optional<Rect> locus;
  // Computed once, when the canvas is built; set() and erase() leave them as they are for the rest
  // of the call.
  std::vector<Rect> regions;

  Canvas(const reducer::WorkspaceState& state, const ObjectId& canvas, const CompositionSettings& settings,
         const std::vector<RelationPair>& batch_relations)
      : settings(settings) {
    for (const auto& [id, placement] : state.placements.iter()) {
      // Placements without a finite box are left out altogether: they block nothing and cannot
      // serve as related boxes.
      if (placement.container != canvas || !placement.geometry) continue;
      const Rect rect = Rect::of(*placement.geometry);
      if (!rect.finite()) continue;
      slots.emplace(id, Slot{placement.object, rect, state.is_pinned(id) || placement.locked});
    }
    for (const auto& [id, relation] : state.relations()) relations.emplace_back(relation.from, relation.to);
    relations.insert(relations.end(), batch_relations.begin(), batch_relations.end());
    // Only the last entry counts. If it has no finite geometry the locus stays empty, with no
    // fallback to an earlier entry.
    const auto recent = state.locus(canvas, static_cast<std::size_t>(settings.locus_depth));
    if (!recent.empty() && recent.back()->geometry && Rect::of(*recent.back()->geometry).finite()) {
      locus = Rect::of(*recent.back()->geometry);
    }
    // Must follow the filling of `slots`, which clusters() reads.
    regions = clusters();
  }

  // Grows groups of arranged slots that lie within region_reach of each other. Each slot absorbs
  // the groups it meets, so a card between two separate groups joins them into one. The box grows
  // while the list is walked and groups already passed are not tested again, so the id order is
  // part of the result.
  std::vector<Rect> clusters() const {
    std::vector<std::pair<Rect, std::size_t>> list;
    for (const auto& [id, slot] : slots) {
      if (!slot.arranged) continue;
      std::pair<Rect, std::size_t> current{slot.rect, 1};
      std::vector<std::pair<Rect, std::size_t>> kept;
      for (const auto& entry : list) {
        if (overlaps(current.first, entry.first, settings.region_reach)) {
          current.first = united(current.first, entry.first);
          current.second += entry.second;
        } else {
          kept.push_back(entry);
        }
      }
      kept.push_back(current);
      list = std::move(kept);
    }
    std::vector<Rect> found;
    for (const auto& [rect, count] : list) {
      // A lone arranged card makes no region; its own slot is already an obstacle.
      if (count >= 2) found.push_back(rect);
    }
    return found;
  }

  // Every slot's box, then the regions; read again after the slots change.
  const std::vector<Rect>& boxes() const {
    if (!read) {
      read.emplace();
      for (const auto& [id, slot] : slots) read->push_back(slot.rect);
      read->insert(read->end(), regions.begin(), regions.end());
    }
    return *read;
  }
  // Slots must be changed through here or erase(), since both drop the cached boxes. A reference
  // obtained from boxes() does not survive either call.
  void set(const PlacementId& id, Slot slot) {
    slots[id] = std::move(slot);
    read.reset();
  }
  void erase(const PlacementId& id) {
    slots.erase(id);
    read.reset();
  }
  mutable std::optional<std::vector<Rect>> read;
  std::vector<Rect> obstacles() const { return obstacles_of(boxes()); }
  bool clear(const Rect& a, double margin) const { return clear_of(boxes(), a, margin); }
  std::optional<Rect> search(const Rect& anchor, double w, double h) const {
    return search_among(boxes(), settings, anchor, w, h);
  }
  bool grounded(const Rect& r) const { return grounded_among(boxes(), settings, r); }
  Rect settle(const std::vector<Rect>& related, const Rect& start) const {
    return settle_among(boxes(), settings, related, start);
  }
};

// The first placement of `object` on `canvas` in seat order.
inline std::optional<Placement> appearance_of(const reducer::WorkspaceState& state, const ObjectId& canvas,
                                              const ObjectId& object) {
  // Searches the state, not the batch, so a card created earlier in the same batch is not found.
  for (const auto& [id, placement] : state.placements.iter()) {
    if (placement.container == canvas && placement.object == object) return placement;
  }
  return std::nullopt;
}

// The working state of one resolve() call. The folder and relation lists must be complete before
// the first handle(), because a canvas copies `relations` when it is first needed and does not
// read them again.
struct Placing {
  const reducer::WorkspaceState& state;
  const CompositionSettings& settings;
  std::set<ObjectId> new_folders;
  std::vector<RelationPair> relations;
  std::vector<RelationPair> supports;  // the state's, then the batch's
  // A std::map keeps its elements in place, so a Canvas reference stays valid while other canvases
  // are added.
  std::map<ObjectId, Canvas> canvases;

  Canvas& canvas(const ObjectId& id) {
    auto found = canvases.find(id);
    if (found == canvases.end()) found = canvases.try_emplace(id, state, id, settings, relations).first;
    return found->second;
  }

  // Chooses a box for a card sent without geometry. The anchor is the union of its related boxes,
  // else the locus; with neither, it goes to the fixed origin without search or settling.
  Rect position(const ObjectId& object, const protocol::PlacementRequest& request, Canvas& c) {
    std::vector<Rect> related;
    for (const auto& [from, to] : c.relations) {
      // A relation counts in either direction. An object named by two relations, or standing here
      // twice, contributes a box each time and so weighs more in the averages.
      const ObjectId* named = from == object ? &to : to == object ? &from : nullptr;
      if (named == nullptr) continue;
      for (const auto& [id, slot] : c.slots) {
        if (slot.object == *named) related.push_back(slot.rect);
      }
    }
    std::optional<Rect> anchor;
    for (const Rect& rect : related) anchor = anchor ? united(*anchor, rect) : rect;
    if (!anchor) anchor = c.locus;
    if (!anchor) return Rect{settings.origin_x, settings.origin_y, kNewWidth, kNewHeight};
    // When no spot is free the anchor's corner is used, even if occupied; settling may still move
    // the card off it.
    const Rect found = c.search(*anchor, kNewWidth, kNewHeight).value_or(Rect{anchor->x, anchor->y, kNewWidth, kNewHeight});
    // Only an explicit false stops here; an unset force settles like true.
    if (request.force == false) return found;
    Rect start = found;
    // Searching around the union steps by the whole group's size and can land far out, so spots
    // around each related box are tried too. The one nearest the mean of their centres wins, and
    // has to be nearer by more than kEpsilon, so ties keep the earlier find.
    if (related.size() >= 2) {
      double sx = 0, sy = 0;
      for (const Rect& r : related) {
        sx += r.centre_x();
        sy += r.centre_y();
      }
      const double cx = sx / static_cast<double>(related.size()), cy = sy / static_cast<double>(related.size());
      auto distance = [&](const Rect& r) { return std::hypot(r.centre_x() - cx, r.centre_y() - cy); };
      double best = distance(start);
      for (const Rect& r : related) {
        const auto spot = c.search(r, kNewWidth, kNewHeight);
        if (spot && distance(*spot) < best - kEpsilon) {
          start = *spot;
          best = distance(*spot);
        }
      }
    }
    return c.settle(related, start);
  }

  // The frames of a new question's alternatives (their operations), and its options.
  std::pair<std::vector<WorkspaceOp>, std::vector<QuestionOption>> frame(const QuestionContent& question,
                                                                        const protocol::PlacementRequest& request,
                                                                        const Rect& q, Canvas& c) {
    std::vector<WorkspaceOp> ops;
    std::vector<QuestionOption> options;
    const ObjectId& canvas_id = *request.container;
    // Collected before any framing, so a card that is itself an alternative is never drawn into
    // another's frame as a supporter.
    std::set<ObjectId> candidates;
    for (const QuestionOption& option : question.options) {
      if (const auto* candidate = std::get_if<QuestionCandidate>(&option)) candidates.insert(candidate->object);
    }
    std::set<PlacementId> lifted;
    auto arranged = [&](const Placement& p) { return state.is_pinned(p.id) || p.locked; };
    auto measurable = [](const Placement& p) { return p.geometry && Rect::of(*p.geometry).finite(); };
    for (const QuestionOption& option : question.options) {
      const auto* candidate = std::get_if<QuestionCandidate>(&option);
      if (candidate == nullptr) {
        options.push_back(option);
        continue;
      }
      const auto alternative = appearance_of(state, canvas_id, candidate->object);
      // An alternative that cannot be framed keeps its option as it was. Each path through the
      // loop adds exactly one option, which preserves their order and number.
      if (!alternative || state.is_canvas(candidate->object) || arranged(*alternative) ||
          lifted.contains(alternative->id) || !measurable(*alternative)) {
        options.push_back(option);
        continue;
      }
      std::vector<Placement> members{*alternative};
      for (const auto& [from, to] : supports) {
        std::optional<Placement> found;
        if (from == candidate->object) {
          found = appearance_of(state, canvas_id, to);
        } else if (to == candidate->object) {
          found = appearance_of(state, canvas_id, from);
        }
        if (!found || lifted.contains(found->id) || candidates.contains(found->object) || arranged(*found) ||
            !measurable(*found)) {
          continue;
        }
        // A card linked to the alternative by several relations joins the frame once.
        if (std::none_of(members.begin(), members.end(), [&](const Placement& m) { return m.id == found->id; })) {
          members.push_back(*found);
        }
      }
      Rect b = Rect::of(*members.front().geometry);
      for (const Placement& m : members) b = united(b, Rect::of(*m.geometry));
      // Finite boxes far enough apart can still have a union whose size overflows.
      if (!b.finite()) {
        options.push_back(option);
        continue;
      }
      // Shrinks the frame, never enlarges it. With a padding of 20, a fit of 600x400 and a group
      // of 1120x360, the factors are 560 / 1120 = 0.5 and 360 / 360 = 1, so s is 0.5 and the frame
      // is 600 wide. A group with no width or height keeps 1, avoiding a division by zero.
      double s = 1;
      if (b.w > 0 && b.h > 0) {
        s = std::min((settings.frame_fit_w - 2 * settings.frame_padding) / b.w,
                     (settings.frame_fit_h - 2 * settings.frame_padding) / b.h);
      }
      // The inner min keeps the lower bound from exceeding 1, which std::clamp requires.
      s = std::clamp(s, std::min(settings.frame_min_scale, 1.0), 1.0);
      const double fw = std::round(std::min(2 * settings.frame_padding + b.w * s, settings.frame_max_w));
      const double fh = std::round(std::min(2 * settings.frame_padding + b.h * s, settings.frame_max_h));
      // Lifted before the search, so the frame may take the room its own members leave.
      for (const Placement& m : members) c.erase(m.id);
      Rect f = c.search(q, fw, fh).value_or(Rect{q.x, q.y, fw, fh});
      if (request.force.value_or(true)) f = c.settle({q}, f);
      const ObjectId frame_id = ObjectId::mint();
      const PlacementId frame_placement = PlacementId::mint();
      // Recorded at once, so the next alternative's frame keeps clear of this one.
      c.set(frame_placement, Slot{frame_id, f, false});
      c.locus = f;
      // The frame is created before its members are placed, as their placements name it as
      // container.
      ops.emplace_back(WorkspaceOp::CreateObject{
          .id = frame_id,
          .label = candidate->label,
          .content = protocol::CanvasContent{},
          .placement = protocol::PlacementRequest{.id = frame_placement, .container = request.container,
                                                  .geometry = Geometry{.x = f.x, .y = f.y, .width = f.w,
                                                                       .height = f.h, .z = 0, .rotation = 0},
                                                  .transient = alternative->transient}});
      for (const Placement& m : members) {
        const Geometry& at = *m.geometry;
        ops.emplace_back(WorkspaceOp::RemovePlacement{.id = m.id});
        ops.emplace_back(WorkspaceOp::PlaceObject{
            .id = PlacementId::mint(), .object = m.object, .object_project = m.object_project, .container = frame_id,
            .geometry = Geometry{.x = at.x - b.x + settings.gap, .y = at.y - b.y + settings.gap, .width = at.width,
                                 .height = at.height, .z = at.z, .rotation = at.rotation},
            .transient = false});
        lifted.insert(m.id);
      }
      options.emplace_back(QuestionCandidate{candidate->label, frame_id});
    }
    if (ops.empty()) options = question.options;
    return {std::move(ops), std::move(options)};
  }

  void handle(const WorkspaceOp& op, std::vector<WorkspaceOp>& out) {
    if (const auto* place = std::get_if<WorkspaceOp::PlaceObject>(&op)) {
      if (place->container && place->geometry && Rect::of(*place->geometry).finite()) {
        Canvas& c = canvas(*place->container);
        c.set(place->id, Slot{place->object, Rect::of(*place->geometry), false});
        c.locus = Rect::of(*place->geometry);
      }
    } else if (const auto* move = std::get_if<WorkspaceOp::MovePlacement>(&op)) {
      // Looked up in the state, so a move of a placement made within this batch passes through
      // without touching the canvas.
      const Placement* placement = state.placements.get(move->id);
      if (placement != nullptr && placement->container && Rect::of(move->geometry).finite()) {
        Canvas& c = canvas(*placement->container);
        if (auto slot = c.slots.find(move->id); slot != c.slots.end()) {
          // Copied so the object and the arranged flag survive; only the box changes.
          Slot moved = slot->second;
          moved.rect = Rect::of(move->geometry);
          c.set(move->id, moved);
        }
        c.locus = Rect::of(move->geometry);
      }
    } else if (const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op)) {
      const auto& request = create->placement;
      // Folders are not laid out, whether the state holds them or this batch creates them, even
      // later in its order.
      if (request && request->container && !state.is_folder(*request->container) &&
          !new_folders.contains(*request->container)) {
        Canvas& c = canvas(*request->container);
        const Rect p = request->geometry ? Rect::of(*request->geometry) : position(create->id, *request, c);
        if (p.finite()) {
          // Recorded before framing, so frames treat the question itself as an obstacle.
          c.set(request->id, Slot{create->id, p, false});
          c.locus = p;
        }
        WorkspaceOp::CreateObject placed = *create;
        if (const auto* question = create->content.get_if<QuestionContent>(); question && p.finite()) {
          auto [frames, options] = frame(*question, *request, p, c);
          if (!frames.empty()) {
            QuestionContent asked = *question;
            asked.options = std::move(options);
            placed.content = std::move(asked);
            // Frames go out ahead of the question, whose options name them.
            for (WorkspaceOp& frame_op : frames) out.push_back(std::move(frame_op));
          }
        }
        if (!request->geometry) {
          placed.placement->geometry = Geometry{.x = p.x, .y = p.y, .width = p.w, .height = p.h, .z = 0, .rotation = 0};
        }
        out.emplace_back(std::move(placed));
        return;
      }
    }
    // Other operations, RemovePlacement among them, go through unchanged and leave the canvases as
    // they are.
    out.push_back(op);
  }
};

inline std::vector<WorkspaceOp> resolve(const reducer::WorkspaceState& state, const std::vector<WorkspaceOp>& ops,
                                        const CompositionSettings& settings = {}) {
  // A batch with no card to position and no question to frame is returned as it came, without
  // reading any canvas.
  const bool anything = std::any_of(ops.begin(), ops.end(), [](const WorkspaceOp& op) {
    const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op);
    return create != nullptr && create->placement &&
           (!create->placement->geometry || create->content.holds<QuestionContent>());
  });
  if (!anything) return ops;
  Placing placing{state, settings};
  for (const auto& [id, relation] : state.relations()) {
    if (relation.kind.text() == "supports") placing.supports.emplace_back(relation.from, relation.to);
  }
  // A first pass over the whole batch, so a relation or folder listed after the card it concerns
  // still counts when that card is handled.
  for (const WorkspaceOp& op : ops) {
    if (const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op)) {
      if (create->content.holds<protocol::FolderContent>()) placing.new_folders.insert(create->id);
    } else if (const auto* relation = std::get_if<WorkspaceOp::CreateRelation>(&op)) {
      placing.relations.emplace_back(relation->from, relation->to);
      if (relation->kind.text() == "supports") placing.supports.emplace_back(relation->from, relation->to);
    }
  }
  std::vector<WorkspaceOp> out;
  // Strictly in order: each operation sees the slots and locus left by those before it.
  for (const WorkspaceOp& op : ops) placing.handle(op, out);
  return out;
}

}  // namespace corvane::host_core::composition::reference
