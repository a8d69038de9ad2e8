// `WorkspaceState`: one project's whole workspace in memory — objects,
// placements in seat order, intents and claims, sessions, bindings and the
// project record — with its read-only queries and selections. A plain value
// on persistent collections: copying it costs a reference count per
// collection and the copy is independent from then on, so the event store
// stages each batch on a copy. Pure: nothing here reads a clock, mints an
// id, locks or logs. One thread changes a state at a time.
//
// The member functions are defined across the reducer's sources; each
// declaration names its file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/persistent/map.hpp"
#include "corvane/persistent/set.hpp"
#include "corvane/persistent/vector.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/event.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/intent.hpp"
#include "corvane/protocol/message.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/reducer/error.hpp"
#include "corvane/reducer/seats.hpp"

namespace corvane::reducer {

using protocol::Actor;
using protocol::AgentBinding;
using protocol::BindingId;
using protocol::ClaimId;
using protocol::EditSummary;
using protocol::HumanIntent;
using protocol::IntentId;
using protocol::ObjectContent;
using protocol::ObjectRef;
using protocol::ProjectId;
using protocol::ProjectMachine;
using protocol::Provenance;
using protocol::RelationContent;
using protocol::SeatOrder;
using protocol::SessionId;
using protocol::Timestamp;
using protocol::WorkspaceDelta;
using protocol::WorkspaceObject;
using protocol::WorkspaceOp;

// Success, or the first rule an operation or batch breaks.
using Checked = std::expected<void, ReducerError>;

// Whether a batch is fresh work or gives back what stood before it: an
// undo, a redo or the revert of an agent's turn, which the store plans from
// what it recorded. A text's object references are held to what they name
// only in fresh work; a batch that gives back may restore a reference whose
// object has since gone or changed kind, as the text held it then, so that
// taking an edit back never loses the block it replaced.
enum class BatchOrigin { fresh, giving_back };

using protocol::content_index;

// The content record of kind `C` of an object, or null.
template <class C>
const C* content_as(const WorkspaceObject* object) {
  return object == nullptr ? nullptr : object->content.get_if<C>();
}

// The objects of a project by id, with indexes kept beside the map: the ids
// of each content kind, the relations by each end and the component
// instances by template. Copying is O(1); changes cost O(log n).
class Objects {
 public:
  using Entries = persistent::Map<ObjectId, Shared<WorkspaceObject>>;
  using const_iterator = Entries::const_iterator;  // (id, Shared<WorkspaceObject>) in id order

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  bool contains(const ObjectId& id) const { return entries_.contains(id); }
  // Valid until these objects change or go; take `shared` to keep one.
  const WorkspaceObject* find(const ObjectId& id) const;
  std::optional<Shared<WorkspaceObject>> shared(const ObjectId& id) const;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Stores the object under `id` (replacing a stored one whole).
  void set(const ObjectId& id, WorkspaceObject object);
  void set(WorkspaceObject object) {
    ObjectId id = object.id;
    set(id, std::move(object));
  }
  // Removes the object under `id`; the removed one, if any.
  std::optional<Shared<WorkspaceObject>> erase(const ObjectId& id);
  // Replaces the object under `id` with fn(copy); false when absent.
  template <class F>
  bool update(const ObjectId& id, F&& fn) {
    const Shared<WorkspaceObject>* present = entries_.find(id);
    if (present == nullptr) return false;
    WorkspaceObject changed = **present;
    fn(changed);
    replace(id, *present, std::move(changed));
    return true;
  }

  // Ids of the objects whose content is of kind `C`, in id order. Text
  // cards and relations, most of a project's objects, are found by walking
  // the objects; every other kind is indexed.
  template <class C>
  std::vector<ObjectId> holding() const {
    std::vector<ObjectId> ids;
    if constexpr (indexed(content_index<C>)) {
      const persistent::Set<ObjectId>& held = by_kind_[content_index<C>];
      ids.assign(held.begin(), held.end());
    } else {
      for (const auto& [id, object] : entries_) {
        if (object->content.index() == content_index<C>) ids.push_back(id);
      }
    }
    return ids;
  }
  // Relations whose `from` or `to` is `end`, in id order.
  std::vector<ObjectId> relations_touching(const ObjectId& end) const;
  // Component instances whose `template` is `template_id`, in id order.
  std::vector<ObjectId> instances_of(const ObjectId& template_id) const;

  friend bool operator==(const Objects& a, const Objects& b) { return a.entries_ == b.entries_; }

 private:
  static constexpr bool indexed(std::size_t kind) {
    return kind != content_index<protocol::TextContent> && kind != content_index<RelationContent>;
  }
  // Puts `object` in the place of `present`, the object stored under `id`.
  void replace(const ObjectId& id, Shared<WorkspaceObject> present, WorkspaceObject object);
  void index(const ObjectId& id, const WorkspaceObject& object);
  void unindex(const ObjectId& id, const WorkspaceObject& object);
  // Whether the two stand in the same entries of every index: an object
  // replaced by one indexed alike (an edit of its text) leaves them be.
  static bool indexed_alike(const WorkspaceObject& a, const WorkspaceObject& b);

  Entries entries_;
  std::array<persistent::Set<ObjectId>, std::variant_size_v<protocol::ObjectContentVariant>> by_kind_;
  // (end, relation) for both ends of every relation; (template, instance)
  // for every component instance.
  persistent::Set<std::pair<ObjectId, ObjectId>> relations_by_end_;
  persistent::Set<std::pair<ObjectId, ObjectId>> instances_by_template_;
};

// The intent queue in queue order, of every status, with the first position
// of each id and the positions of pending intents indexed.
class IntentQueue {
 public:
  using Items = persistent::Vector<Shared<HumanIntent>>;
  using const_iterator = Items::const_iterator;  // Shared<HumanIntent> in queue order

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const HumanIntent& operator[](std::size_t i) const { return *items_[i]; }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  void push_back(HumanIntent intent);
  // The first intent in queue order with that id, or null.
  const HumanIntent* find(const IntentId& id) const;
  // Replaces the first intent with that id by fn(copy); false when absent.
  template <class F>
  bool update(const IntentId& id, F&& fn) {
    const std::size_t* at = first_.find(id);
    if (at == nullptr) return false;
    HumanIntent changed = *items_[*at];
    fn(changed);
    replace(*at, std::move(changed));
    return true;
  }
  // The pending intents in queue order.
  std::vector<Shared<HumanIntent>> pending() const;

  friend bool operator==(const IntentQueue& a, const IntentQueue& b) { return a.items_ == b.items_; }

 private:
  void replace(std::size_t at, HumanIntent intent);

  Items items_;
  persistent::Map<IntentId, std::size_t> first_;
  persistent::Set<std::size_t> pending_;
};

// What leaves a project with a canvas.
struct MovingSubtree {
  std::vector<PlacementId> shown_at;       // placements showing the canvas, seat order
  std::vector<Placement> inner_placements;  // the canvas's subtree, descendants first
  std::vector<ObjectId> moving_objects;    // the canvas, then objects shown only inside it
  std::vector<ObjectId> moving_relations;  // relations touching a moving object, id order
  std::vector<BindingId> moving_bindings;  // bindings of a moving object, id order
  std::set<ObjectId> moving_set;           // the ids of moving_objects
  friend bool operator==(const MovingSubtree&, const MovingSubtree&) = default;
};

struct WorkspaceState {
  // Fields, in the order of the checkpoint's keys.
  ProjectId project;
  std::optional<ObjectId> former_root;  // the root canvas given to `empty`
  Objects objects;
  Seats placements;
  IntentQueue intents;
  persistent::Map<ClaimId, std::vector<IntentId>> claims;  // open claims
  persistent::Map<SessionId, protocol::SessionInfo> sessions;
  // A person's edits since the last queued intent, oldest first.
  persistent::Vector<EditSummary> pending_edits;
  persistent::Set<PlacementId> pinned;
  RecentPlacements activity;  // most recently touched last, at most 64, each once
  PlacementList arrivals;  // what agents placed since the last end of a turn
  persistent::Map<BindingId, AgentBinding> bindings;
  persistent::Map<SessionId, protocol::TranscriptLink> transcripts;
  std::optional<std::string> project_path;
  std::optional<std::string> project_repo;
  std::optional<protocol::ProjectMark> project_mark;
  // The project's name exactly as set (untrimmed); `project_name()` is the
  // reading clients see.
  std::optional<std::string> recorded_name;
  // Placements of each container whose canvas's appearance ended.
  persistent::Map<ObjectId, persistent::Vector<Placement>> departed;
  persistent::Vector<ProjectMachine> machines;  // in plug order
  std::optional<protocol::Place> moved_to;       // set while the project is elsewhere

  static constexpr std::size_t kActivityCap = 64;

  // ---- Whole-state views (state.cpp) ----

  // The project before its first event; with a root, its root canvas
  // "Workspace" and the root's top placement are already there.
  static WorkspaceState empty(ProjectId project, std::optional<ObjectId> root);
  protocol::WorkspaceSnapshot snapshot() const;
  protocol::Floor floor_at(std::int64_t seq) const;
  protocol::Project project_record() const;
  // The recorded name trimmed, else the root canvas's label trimmed, else none.
  std::optional<std::string> project_name() const;

  // ---- Queries (state.cpp) ----

  const WorkspaceObject* object(const ObjectId& id) const { return objects.find(id); }
  bool is_canvas(const ObjectId& id) const;
  bool is_folder(const ObjectId& id) const;
  bool is_ink(const ObjectId& id) const;
  bool is_pinned(const PlacementId& id) const { return pinned.contains(id); }
  const HumanIntent* intent(const IntentId& id) const { return intents.find(id); }
  const ProjectMachine* machine(const protocol::MachineId& id) const;
  const RelationContent* relation(const ObjectId& id) const;
  // Every relation with its content, in id order.
  std::vector<std::pair<ObjectId, RelationContent>> relations() const;
  bool routes_to(const HumanIntent& intent, const SessionId& session) const;
  std::vector<Shared<HumanIntent>> pending_intents() const { return intents.pending(); }
  // "folder {id}", "canvas {id}" or "the project's top level".
  std::string list_name(const std::optional<ObjectId>& container) const;
  bool is_candidate_of(const ObjectId& question, const ObjectId& object) const;
  // Every container above the object, level by level, each level in id order.
  std::vector<ObjectId> canvases_above(const ObjectId& object) const;
  ObjectRef object_ref(const ObjectId& id) const;
  Provenance provenance(const Actor& actor, const Timestamp& at) const;

  // ---- Selections (selections.cpp) ----

  std::vector<PlacementId> placements_of(const ObjectId& object) const;
  std::vector<Shared<Placement>> placements_in(const ObjectId& container) const;
  std::vector<PlacementId> seat_list(const std::optional<ObjectId>& container) const;
  std::vector<Shared<Placement>> group_members(const ObjectId& group) const;
  std::optional<PlacementId> seat_successor(const PlacementId& id) const;
  bool seat_stands(const PlacementId& id, const std::optional<PlacementId>& before) const;
  // At most n most recently touched placements of the container, oldest first.
  std::vector<Shared<Placement>> locus(const ObjectId& container, std::size_t n) const;
  // The canvas's bindings by creation time, then id.
  std::vector<AgentBinding> bindings_of(const ObjectId& canvas) const;
  std::optional<AgentBinding> sole_binding(const ObjectId& canvas) const;
  // Placements inside the container, nested content before its container's
  // placement, entering only containers shown once and not yet visited.
  std::vector<Shared<Placement>> subtree_under(const ObjectId& container, std::set<ObjectId>& visited) const;
  std::vector<Shared<Placement>> subtree_placements(const ObjectId& canvas) const;
  MovingSubtree moving_subtree(const ObjectId& canvas) const;
  std::vector<WorkspaceOp> sweeps_for(const protocol::IntentPayload& payload,
                                      const std::vector<ObjectId>& references) const;
  std::vector<WorkspaceOp> deliveries_for(const std::vector<EditSummary>& edits) const;
  // What deleting an object takes along: relations touching it (id order),
  // stroke placements standing in it (seat order), bindings of it (id order).
  std::vector<ObjectId> relations_touching(const ObjectId& end) const { return objects.relations_touching(end); }
  std::vector<Shared<Placement>> strokes_in(const ObjectId& container) const;
  // Whether a placement kept in a departed subtree shows the object.
  bool waits_in_departed(const ObjectId& object) const;
  // Whether a placement kept in a departed subtree has the id.
  bool departed_holds(const PlacementId& id) const;
  std::vector<BindingId> bindings_on(const ObjectId& canvas) const;
  // The whole-batch checks' selections, ascending: canvases and folders the
  // batch touched that still exist, and groups it touched that still exist.
  std::vector<ObjectId> touched_containers(const WorkspaceDelta& delta, const WorkspaceState& before) const;
  std::vector<ObjectId> touched_groups(const WorkspaceDelta& delta) const;
  // A canvas or folder keeps an appearance or a departed subtree.
  Checked check_canvas_stands(const ObjectId& id) const;
  // A group has two or more members, all in one container; an id that is
  // no group object has no placement naming it.
  Checked check_group(const ObjectId& group) const;

  // ---- Record rules and bookkeeping (bookkeeping.cpp) ----

  // Appends the edit when the actor is a person; drops it otherwise.
  void record_human_edit(EditSummary edit, const Actor& actor);
  void note_relation_added(const RelationContent& relation, const Actor& actor);
  // Moves the id to the newest end of `activity`, keeping at most 64.
  void touch(const PlacementId& id);
  // touch; then a person pins it, an agent records an arrival.
  void note_placement(const PlacementId& id, const Actor& actor);
  // touch; then a person pins it.
  void note_move(const PlacementId& id, const Actor& actor);
  // Drops the id from activity, arrivals and pinned.
  void forget_placement(const PlacementId& id);
  // Every member leaves the group; each changed placement goes to the delta
  // (when there is one: a null delta keeps no changes record).
  void clear_group(const ObjectId& group, WorkspaceDelta* delta);
  // A group object with fewer than two members is cleared and removed.
  void dissolve_thin_group(const ObjectId& group, WorkspaceDelta* delta);

  // ---- Seat moves (seats.cpp) ----

  SeatOrder move_seat(const PlacementId& id, const std::optional<PlacementId>& before);
  void reseat(const SeatOrder& order);

  // ---- Validation (validate.cpp) ----

  Checked validate(const WorkspaceOp& op) const;

  // ---- Batch validation (validate_batch.cpp) ----

  // Called on the state after the batch with its merged delta.
  Checked validate_batch(const WorkspaceDelta& delta, const WorkspaceState& before,
                         BatchOrigin origin = BatchOrigin::fresh) const;
  // The same answer as `validate_batch` when `before` passes `validate_whole`,
  // but a batch that removes objects is checked only where it reached and
  // where records refer to what it removed, not over the whole state.
  Checked validate_batch_near(const WorkspaceDelta& delta, const WorkspaceState& before,
                              BatchOrigin origin = BatchOrigin::fresh) const;
  // The whole-state rules a batch that removes objects is checked by:
  // placements, canvases, groups, scopes, relation ends and bindings.
  Checked validate_whole() const;

  // ---- Applying (apply*.cpp, delete.cpp) ----

  // Applies the event and returns what it changed.
  protocol::WorkspaceDelta apply(const protocol::WorkspaceEvent& event);
  // Applies the event as `apply` does, keeping no record of what changed:
  // a replay of the log, which nobody is told about, has no use for one.
  void replay(const protocol::WorkspaceEvent& event);
  // Replays a text edit whose document is worked out already: `made`, what
  // the edit makes of the text card's document (as `inverse::invert` leaves
  // it), stands in for the edit's own work.
  void replay_edit(const protocol::ops::EditText& op, const Actor& actor, const Timestamp& at,
                   richtext::Document made);
  // The applying functions below append what they change to `delta`, or
  // keep no record when it is null; the state they leave is the same.
  void apply_op(const WorkspaceOp& op, const Actor& actor, const Timestamp& at, WorkspaceDelta* delta);
  void delete_object(const ObjectId& id, const Actor& actor, WorkspaceDelta* delta);
  // Brings the canvas's departed subtree back; a group its placements name
  // is formed again (by the actor, at that time) or cleared from them.
  void restore_departed(const ObjectId& canvas, const Actor& actor, const Timestamp& at, WorkspaceDelta* delta);

  friend bool operator==(const WorkspaceState&, const WorkspaceState&) = default;
};

// ---- Free helpers (state.cpp) ----

// The project when it names another project than `here`, else none.
std::optional<ProjectId> foreign(const std::optional<ProjectId>& project, const ProjectId& here);
// The id's text with every leading "obj_" removed.
std::string without_object_prefix(const ObjectId& id);
// "rel_answers_" and the question's id without its leading "obj_"s.
ObjectId answers_relation(const ObjectId& question);
// The structural family whose kind never changes, or none.
std::optional<std::string_view> content_family(const ObjectContent& content);
// The text without leading and trailing Unicode white space.
std::string_view trimmed(std::string_view text);
// One more than `version`, held at the u32 maximum.
constexpr std::uint32_t next_version(std::uint32_t version) {
  return version == UINT32_MAX ? version : version + 1;
}

}  // namespace corvane::reducer
