// The event store's way with a batch, in small, and what must hold of the
// states it keeps: the reducer's property tests and its fuzz target apply
// batches through `apply_batch` and check each state they reach.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/reducer/checkpoint.hpp"
#include "corvane/reducer/inverse.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::reducer::store_model {

using namespace protocol;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;

// ---------------------------------------------------------------------------
// The store's way with a batch, in small.

struct Log {
  std::vector<WorkspaceEvent> events;
  std::int64_t next_seq = 1;

  Timestamp time_of(std::int64_t seq) const {
    using namespace std::chrono;
    return Timestamp::at(sys_time<nanoseconds>(seconds(1'700'000'000) + milliseconds(seq * 1500)));
  }
};

struct Landed {
  WorkspaceDelta delta;
  // The batch's undo: the inverses of its operations, last operation first;
  // absent when one of them has none.
  std::optional<Ops> inverse;
};

// Validates, inverts and applies each operation on a copy of `state`, then
// checks the batch as a whole; the copy replaces `state` and the events join
// the log only when everything passed.
inline std::expected<Landed, ReducerError> apply_batch(WorkspaceState& state, const Ops& ops,
                                                       const Actor& actor, Log& log,
                                                       BatchOrigin origin = BatchOrigin::fresh) {
  WorkspaceState work = state;
  Landed landed;
  std::vector<Ops> inverses;
  bool whole = true;
  std::vector<WorkspaceEvent> events;
  std::int64_t seq = log.next_seq;
  for (const Op& op : ops) {
    if (auto checked = work.validate(op); !checked) return std::unexpected(checked.error());
    if (auto inverse = inverse::invert(op, work)) {
      inverses.push_back(std::move(*inverse));
    } else {
      whole = false;
    }
    WorkspaceEvent event{.seq = seq, .project = state.project, .actor = actor, .at = log.time_of(seq),
                         .payload = EventPayload::Op{.op = op}};
    ++seq;
    landed.delta.merge(work.apply(event));
    events.push_back(std::move(event));
  }
  if (auto checked = work.validate_batch(landed.delta, state, origin); !checked) return std::unexpected(checked.error());
  state = std::move(work);
  log.next_seq = seq;
  for (WorkspaceEvent& event : events) log.events.push_back(std::move(event));
  if (whole) {
    landed.inverse.emplace();
    for (auto inverse = inverses.rbegin(); inverse != inverses.rend(); ++inverse) {
      for (Op& op : *inverse) landed.inverse->push_back(std::move(op));
    }
  }
  return landed;
}

// An undo or redo as the store applies it: a batch giving back, each text
// edit rebased on the version its card has when the edit comes, since the
// operations before it in the list may have changed that card too (a redo's
// restored content comes before the edit it redoes).
inline std::expected<Landed, ReducerError> apply_compensation(WorkspaceState& state, Ops ops, const Actor& actor,
                                                              Log& log) {
  WorkspaceState staged = state;
  for (Op& op : ops) {
    if (auto* edit = std::get_if<Op::EditText>(&op.as_variant())) {
      if (const WorkspaceObject* object = staged.object(edit->id)) edit->base_version = object->version;
    }
    if (!staged.validate(op)) break;
    WorkspaceDelta delta;
    staged.apply_op(op, actor, Timestamp(), &delta);
  }
  return apply_batch(state, ops, actor, log, BatchOrigin::giving_back);
}

inline std::string show(const Ops& ops) {
  std::string out;
  for (const Op& op : ops) out += json::to_text(op) + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// The normal form's line of one object record (see `normal_form`).
inline std::string object_line(const WorkspaceObject& record) {
  WorkspaceObject object = record;
  object.version = 0;
  object.updated_at = Timestamp();
  object.provenance = Provenance{};
  if (auto* text = object.content.edit_if<TextContent>()) {
    richtext::Document document = text->document();
    document.block_ids = document.ids();
    text->doc = std::move(document);
    text->text.reset();
  }
  return json::to_text(object) + "\n";
}

// The lines of object records already written, by record: a record never
// changes and states share the records they have in common, so the normal
// forms of a sequence of states write each record once. Holds the records
// it has seen.
class ObjectLines {
 public:
  const std::string& of(const Shared<WorkspaceObject>& record) {
    auto [at, added] = lines_.try_emplace(&*record);
    if (added) at->second = {record, object_line(*record)};
    return at->second.second;
  }

 private:
  std::unordered_map<const WorkspaceObject*, std::pair<Shared<WorkspaceObject>, std::string>> lines_;
};

// What an undo restores. Undo is made of ordinary operations, so records it
// brings back are new records (a new provenance, version 1) and records it
// changes back count a new version; the bookkeeping of recent activity,
// pins, arrivals and a person's pending edits follows the undo like any
// other edit; a placement placed again keeps its place in its container's
// list, while the interleaving of different containers in the one seat
// order is not part of what anyone sees; a text card reads as its blocks,
// whether stored as markdown or as an addressed document; and a machine
// plugged again joins the end of the list.
//
// `lines`, when given, keeps the object records' lines from one call to the
// next.
inline std::string normal_form(const WorkspaceState& state, ObjectLines* lines = nullptr) {
  // One record per line, so a difference shows as the lines that differ.
  std::string out;
  const auto line = [&out](const auto& record) { out += json::to_text(record) + "\n"; };
  for (const auto& [id, shared] : state.objects) out += lines != nullptr ? lines->of(shared) : object_line(*shared);
  std::vector<Placement> placements = state.placements.values();
  for (Placement& placement : placements) placement.provenance = Provenance{};
  std::stable_sort(placements.begin(), placements.end(),
                   [](const Placement& a, const Placement& b) { return a.container < b.container; });
  for (const Placement& placement : placements) line(placement);
  for (const auto& [id, binding] : state.bindings) {
    AgentBinding copy = binding;
    copy.provenance = Provenance{};
    line(copy);
  }
  std::vector<ProjectMachine> machines(state.machines.begin(), state.machines.end());
  std::stable_sort(machines.begin(), machines.end(),
                   [](const ProjectMachine& a, const ProjectMachine& b) { return a.id < b.id; });
  for (const ProjectMachine& machine : machines) line(machine);
  // A stashed placement whose object is gone never comes back.
  for (const auto& [canvas, stash] : state.departed) {
    out += canvas.text() + ":\n";
    for (Placement placement : stash) {
      placement.provenance = Provenance{};
      if (state.objects.contains(placement.object)) line(placement);
    }
  }
  line(state.project_record());
  return out;
}

// The lines only one of two normal forms holds, or where their order first
// differs when they hold the same lines.
inline std::string difference(const std::string& expected, const std::string& found) {
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  };
  const std::vector<std::string> left = lines(expected), right = lines(found);
  std::multiset<std::string> only_left(left.begin(), left.end()), only_right(right.begin(), right.end());
  for (const std::string& line : right) {
    if (auto at = only_left.find(line); at != only_left.end()) only_left.erase(at);
  }
  for (const std::string& line : left) {
    if (auto at = only_right.find(line); at != only_right.end()) only_right.erase(at);
  }
  std::string out;
  for (const std::string& line : only_left) out += "- " + line + "\n";
  for (const std::string& line : only_right) out += "+ " + line + "\n";
  if (out.empty()) {
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (left[i] == right[i]) continue;
      out = "order differs at line " + std::to_string(i) + ":\n- " + left[i] + "\n+ " + right[i] + "\n";
      break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Operation sequences: after every batch the state holds together, and
// whatever it holds is written and read back as it was.

// What must hold of every state the reducer accepts; empty when it holds.
inline std::string inconsistency(const WorkspaceState& state) {
  if (!state.placements.consistent()) return "the seats disagree with their indexes";
  for (const Seat& seat : state.placements) {
    const Placement& placement = *seat.placement;
    if (seat.id != placement.id) return seat.id.text() + " holds a placement named " + placement.id.text();
    if (!placement.object_project && !state.objects.contains(placement.object)) {
      return placement.id.text() + " shows " + placement.object.text() + ", which is gone";
    }
    if (placement.group) {
      if (auto checked = state.check_group(*placement.group); !checked) return checked.error().message();
    }
  }
  for (const auto& [id, object] : state.objects) {
    if (object->content.holds<GroupContent>()) {
      if (auto checked = state.check_group(id); !checked) return checked.error().message();
    }
    if (object->content.holds<CanvasContent>() || object->content.holds<FolderContent>()) {
      if (auto checked = state.check_canvas_stands(id); !checked) return checked.error().message();
    }
  }
  for (const auto& [id, binding] : state.bindings) {
    if (!state.is_canvas(binding.canvas)) return id.text() + " is bound to " + binding.canvas.text();
  }
  for (const auto& [container, stash] : state.departed) {
    if (!state.objects.contains(container)) return container.text() + " keeps what it held, and is gone";
  }
  if (!StateCheckpoint::of(state, 0).self_consistent()) return "the checkpoint's counts disagree";
  return "";
}

// Writes the record and reads it back; empty when it comes back equal.
template <class T>
std::string round_trip(const T& record, std::string_view what) {
  const std::string text = json::to_text(record);
  auto read = json::from_text<T>(text);
  if (!read) return std::string(what) + " does not read back: " + read.error().message;
  if (!(*read == record)) return std::string(what) + " reads back different";
  return "";
}

// The checkpoint, the snapshot and a welcome holding it read back equal, and
// the state the checkpoint gives is the state.
inline std::string written_and_read(const WorkspaceState& state, std::int64_t seq) {
  const StateCheckpoint checkpoint = StateCheckpoint::of(state, seq);
  auto read = StateCheckpoint::from_json(checkpoint.to_json());
  if (!read) return "the checkpoint does not read back: " + read.error().message;
  if (!(*read == checkpoint)) return "the checkpoint reads back different";
  if (!(std::move(*read).into_state() == state)) return "the checkpoint gives another state";
  // The welcome holds the snapshot: the snapshot alone is tried only to
  // tell which of the two does not read back.
  const WorkspaceSnapshot snapshot = state.snapshot();
  ServerMessage welcome = server::Welcome{.protocol_version = "0", .snapshots = {snapshot},
                                          .log = LogId("log_property")};
  std::string failed = round_trip(welcome, "the welcome");
  if (failed.empty()) return failed;
  if (std::string alone = round_trip(snapshot, "the snapshot"); !alone.empty()) return alone;
  return failed;
}

}  // namespace corvane::reducer::store_model
