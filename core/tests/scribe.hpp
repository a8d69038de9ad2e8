// A writer of generated logs for the store's tests and benchmarks: it keeps
// its own copy of a project's state, validates each batch against it the way
// the store does, and appends the batch straight to an event log. A seeded
// generator grows a project with a mix of people's and agents' batches,
// typing runs, undo-caused batches, operations without a batch id, agent
// events, events of the global scope and of another project.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/log.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::core::scribe {

using namespace protocol;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;

inline Timestamp time_of(std::uint64_t n) {
  using namespace std::chrono;
  return Timestamp::at(sys_time<nanoseconds>(seconds(1'700'000'000) + milliseconds(n * 250)));
}

class Scribe {
 public:
  Scribe(EventLog& log, ProjectId project, std::optional<ObjectId> root, std::uint32_t seed = 7)
      : log_(log), project_(project), state_(reducer::WorkspaceState::empty(project, root)), rng_(seed) {}

  const reducer::WorkspaceState& state() const { return state_; }
  std::size_t written() const { return written_; }
  // Why the last refused batch was refused.
  const std::string& refusal() const { return refusal_; }

  // Validates and appends one batch; false (nothing written) when refused.
  bool write(const Actor& actor, const Ops& ops, std::optional<BatchId> batch = std::nullopt,
             std::optional<CompensationCause> cause = std::nullopt) {
    reducer::WorkspaceState work = state_;
    WorkspaceDelta delta;
    std::vector<NewEvent> rows;
    for (const Op& op : ops) {
      if (auto checked = work.validate(op); !checked) {
        refusal_ = checked.error().message();
        return false;
      }
      ProjectId scope = project_;
      if (std::holds_alternative<Op::DismissSuggestion>(op) || std::holds_alternative<Op::MoveProject>(op) ||
          std::holds_alternative<Op::MoveComponentTemplateGlobal>(op)) {
        scope = global_project();
      }
      NewEvent row{scope, time_of(++clock_), actor, EventPayload::Op{.op = op, .batch = batch, .cause = cause}};
      delta.merge(work.apply(WorkspaceEvent{.seq = 0, .project = row.project, .actor = actor, .at = row.at,
                                            .payload = row.payload}));
      rows.push_back(std::move(row));
    }
    if (auto checked = work.validate_batch(delta, state_); !checked) {
      refusal_ = checked.error().message();
      return false;
    }
    if (buffered_) {
      // Growing: many batches share one transaction; the log does not care.
      for (NewEvent& row : rows) pending_.push_back(std::move(row));
      if (pending_.size() >= 2000) flush();
    } else if (!log_.append_batch(rows)) {
      return false;
    }
    state_ = std::move(work);
    written_ += rows.size();
    return true;
  }

  // Appends what growing has buffered.
  void flush() {
    if (pending_.empty()) return;
    (void)log_.append_batch(pending_);
    pending_.clear();
  }

  // Appends one event that is not an operation.
  void write_event(const ProjectId& scope, const Actor& actor, EventPayload payload) {
    NewEvent row{scope, time_of(++clock_), actor, std::move(payload)};
    if (scope == project_ || scope == global_project()) {
      (void)state_.apply(WorkspaceEvent{.seq = 0, .project = scope, .actor = actor, .at = row.at, .payload = row.payload});
    }
    if (buffered_) {
      pending_.push_back(std::move(row));
      ++written_;
    } else if (log_.append_batch({row})) {
      ++written_;
    }
  }

  // Grows the project until at least `events` more events are logged.
  void grow(std::size_t events) {
    const std::size_t goal = written_ + events;
    buffered_ = true;
    while (written_ < goal) step();
    buffered_ = false;
    flush();
  }

  BatchId next_batch() { return BatchId("bch_s" + std::to_string(++counter_)); }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  ObjectId new_object() { return ObjectId("obj_s" + std::to_string(++counter_)); }
  PlacementId new_placement() { return PlacementId("plc_s" + std::to_string(++counter_)); }
  Geometry somewhere() {
    return Geometry{.x = static_cast<double>(pick(4000)), .y = static_cast<double>(pick(4000)), .width = 120,
                    .height = 80};
  }
  Actor person() { return Actor::human("web"); }
  Actor agent() { return Actor::agent(SessionId("ses_scribe"), RuntimeId("claude")); }
  Actor someone() { return chance(70) ? person() : (chance(50) ? agent() : Actor::system()); }

  // Pools of what was made, checked against the state when drawn: a stale
  // entry is dropped, so drawing costs no scan of the state.
  std::optional<ObjectId> draw_canvas() {
    return draw(canvases_, [&](const ObjectId& id) { return state_.placements.appearances(id) > 0; });
  }
  std::optional<ObjectId> draw_text() {
    return draw(texts_, [&](const ObjectId& id) { return reducer::content_as<TextContent>(state_.object(id)) != nullptr; });
  }
  std::optional<Placement> draw_card() {
    auto id = draw(cards_, [&](const PlacementId& id) {
      const Placement* p = state_.placements.get(id);
      return p != nullptr && p->geometry && !p->locked;
    });
    if (!id) return std::nullopt;
    return *state_.placements.get(*id);
  }
  template <class T, class Live>
  std::optional<T> draw(std::vector<T>& pool, Live live) {
    while (!pool.empty()) {
      const std::size_t at = pick(pool.size());
      if (live(pool[at])) return pool[at];
      pool[at] = pool.back();
      pool.pop_back();
    }
    return std::nullopt;
  }

  template <class T>
  const T& one_of(const std::vector<T>& items) { return items[pick(items.size())]; }

  void step() {
    const std::optional<ObjectId> canvas = draw_canvas();
    if (!canvas || pick(100) < 4) {
      const ObjectId id = new_object();
      if (write(person(), {Op::CreateObject{.id = id, .label = "Canvas", .content = CanvasContent{},
                                            .placement = PlacementRequest{.id = new_placement()}}},
                next_batch())) {
        canvases_.push_back(id);
      }
      return;
    }
    const std::size_t roll = pick(100);
    if (roll < 30) {
      richtext::Document doc;
      doc.content.push_back(richtext::Paragraph{{richtext::Text{"note " + std::to_string(pick(1000)), {}}}});
      doc.block_ids.push_back("b" + std::to_string(++counter_));
      const ObjectId id = new_object();
      const PlacementId at = new_placement();
      if (write(someone(),
                {Op::CreateObject{.id = id, .label = "card", .content = TextContent{.doc = std::move(doc)},
                                  .placement = PlacementRequest{.id = at, .container = *canvas,
                                                                .geometry = somewhere()}}},
                next_batch())) {
        texts_.push_back(id);
        cards_.push_back(at);
      }
    } else if (roll < 50) {
      Ops ops;
      const std::size_t n = 1 + pick(3);
      for (std::size_t i = 0; i < n; ++i) {
        if (auto card = draw_card()) ops.push_back(Op::MovePlacement{.id = card->id, .geometry = somewhere()});
      }
      if (ops.empty()) return;
      // Now and then an operation logged without a batch id, or a batch
      // that says it undoes an earlier one.
      if (chance(5)) {
        write(person(), {ops.front()}, std::nullopt);
      } else if (chance(5) && counter_ > 2) {
        write(person(), ops, next_batch(), CompensationCause::Undo{BatchId("bch_s" + std::to_string(pick(counter_)))});
      } else {
        write(someone(), ops, next_batch());
      }
    } else if (roll < 68) {
      // A run of typing into one card: one gesture, successive versions.
      const std::optional<ObjectId> id = draw_text();
      if (!id) return;
      const std::size_t n = 1 + pick(4);
      for (std::size_t i = 0; i < n; ++i) {
        const WorkspaceObject& card = *state_.object(*id);
        const std::vector<std::string> blocks = card.content.get<TextContent>().document().ids();
        if (blocks.empty()) return;
        write(person(),
              {Op::EditText{.id = *id, .base_version = card.version,
                            .edits = {richtext::Put{blocks.front(),
                                                    richtext::Paragraph{{richtext::Text{"typed " + std::to_string(i), {}}}}}},
                            .group = "typing"}},
              next_batch());
      }
    } else if (roll < 78) {
      const std::optional<ObjectId> from = draw_text(), to = draw_text();
      if (!from || !to) return;
      write(someone(), {Op::CreateRelation{.id = new_object(), .from = *from, .to = *to, .kind = RelationKind("supports")}},
            next_batch());
    } else if (roll < 79) {
      // Rare: a deleting batch is checked against the whole state.
      if (auto id = draw_text()) write(person(), {Op::DeleteObject{.id = *id}}, next_batch());
    } else if (roll < 84) {
      const std::optional<Placement> first = draw_card(), second = draw_card();
      if (!first || !second || first->id == second->id || first->group || second->group ||
          first->container != second->container) {
        return;
      }
      write(person(), {Op::GroupPlacements{.group = new_object(), .members = {first->id, second->id}}}, next_batch());
    } else if (roll < 90) {
      static const AgentEventKind kinds[] = {AgentEventKind::SessionStarted{.runtime = RuntimeId("claude")},
                                             AgentEventKind::TurnStarted{}, AgentEventKind::TurnEnded{}};
      write_event(project_, agent(), EventPayload::Agent{.event = kinds[pick(3)], .batch = next_batch()});
    } else if (roll < 93) {
      write(person(), {Op::DismissSuggestion{.repo = "repo" + std::to_string(pick(30))}}, next_batch());
    } else if (roll < 96) {
      // Another project's event: never visible here.
      write_event(ProjectId("prj_elsewhere"), person(),
                  EventPayload::Agent{.event = AgentEventKind::TurnStarted{}, .batch = next_batch()});
    } else {
      const std::optional<Placement> card = draw_card();
      if (!card) return;
      write(person(), {Op::MovePlacement{.id = card->id, .geometry = somewhere()}, Op::PinPlacement{.id = card->id}},
            next_batch());
    }
  }

  EventLog& log_;
  ProjectId project_;
  reducer::WorkspaceState state_;
  std::mt19937 rng_;
  std::uint64_t counter_ = 0;
  std::uint64_t clock_ = 0;
  std::size_t written_ = 0;
  std::string refusal_;
  std::vector<ObjectId> canvases_, texts_;
  std::vector<PlacementId> cards_;
  bool buffered_ = false;
  std::vector<NewEvent> pending_;
};

}  // namespace corvane::core::scribe
