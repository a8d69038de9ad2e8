#include "corvane/reducer/inverse.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/protocol/content.hpp"
#include "corvane/protocol/object.hpp"
#include "corvane/richtext/document.hpp"
#include "checks.hpp"

namespace corvane::reducer::inverse {
namespace {

using protocol::BindingId;
using protocol::ComponentInstanceContent;
using protocol::InkContent;
using protocol::ObjectId;
using protocol::Placement;
using protocol::PlacementId;
using protocol::TextContent;
using protocol::WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;
using Inverse = std::optional<Ops>;

// A placement placed again with everything `place_object` carries; its lock,
// group and pin are not part of it.
WorkspaceOp placed_as_it_stood(const PlacementId& id, const Placement& placement) {
  return WorkspaceOp::PlaceObject{
      .id = id,
      .object = placement.object,
      .object_project = placement.object_project,
      .container = placement.container,
      .geometry = placement.geometry,
      .transient = placement.transient,
  };
}

// The group's members in `before`, in seat order.
std::vector<PlacementId> member_ids(const WorkspaceState& before, const ObjectId& group) {
  std::vector<PlacementId> ids;
  for (const Shared<Placement>& member : before.group_members(group)) ids.push_back(member->id);
  return ids;
}

// The group as it stood, named with all its members; none when it has fewer
// than two (a group of one cannot be formed by an operation).
std::optional<WorkspaceOp> regrouped(const WorkspaceState& before, const ObjectId& group) {
  std::vector<PlacementId> members = member_ids(before, group);
  if (members.size() < 2) return std::nullopt;
  return WorkspaceOp::GroupPlacements{.group = group, .members = std::move(members)};
}

void append(Ops& out, Ops more) {
  for (WorkspaceOp& op : more) out.push_back(std::move(op));
}

// `stroke` drawn again on `canvas`. A stroke is drawn on plain paper, so a
// paper it had is given back after it.
void draw_again(const WorkspaceObject& stroke, const InkContent& ink, const ObjectId& canvas, Ops& out) {
  out.push_back(WorkspaceOp::CreateStroke{.stroke = {.id = stroke.id, .canvas = canvas, .stroke = ink}});
  if (stroke.fill) {
    out.push_back(WorkspaceOp::UpdateObject{
        .id = stroke.id, .content = ink, .label = std::nullopt, .fill = std::optional(stroke.fill)});
  }
}

// Each operation's inverse against the state before it; see `invert`.
struct Inverter {
  const WorkspaceState& before;
  std::optional<richtext::Document>* made;

  Inverse operator()(const WorkspaceOp::EditText& op) const {
    const WorkspaceObject* object = before.object(op.id);
    const TextContent* text = content_as<TextContent>(object);
    if (text == nullptr) return std::nullopt;
    // An object at the last version stays there when edited, so the version
    // the edit leaves cannot be named as one past the version before.
    if (object->version == UINT32_MAX) return std::nullopt;
    // The stored document is read where it stands; only a card of source
    // text is compiled into one.
    std::optional<richtext::Document> compiled;
    const richtext::Document& document = text->doc ? *text->doc : compiled.emplace(text->document());
    // Both documents are valid once the edit applies (`edited` checks the
    // one it starts from and the one it makes), and the edits from one valid
    // document to another always apply to it: the inverse needs no trial.
    auto edited = document.edited(op.edits);
    if (!edited) return std::nullopt;
    // Put in place: a list made from braces would copy the edits, blocks
    // and all, out of the list it is given.
    Ops out;
    out.push_back(WorkspaceOp::EditText{
        .id = op.id,
        .base_version = object->version + 1,
        .label = op.label ? std::optional(object->label) : std::nullopt,
        .edits = edited->edits_to(document),
        .group = op.group,
    });
    // An edit gives the card block addresses of its own; a card that had
    // none (plain text, or a document without addresses) gets its own form
    // back too, so what could rewrite it before the edit can again.
    if (!text->doc || text->doc->block_ids.empty()) {
      out.push_back(WorkspaceOp::UpdateObject{.id = op.id, .content = *text, .label = std::nullopt, .fill = std::nullopt});
    }
    if (made != nullptr) *made = std::move(*edited);
    return out;
  }

  Inverse operator()(const WorkspaceOp::CreateObject& op) const {
    return Ops{WorkspaceOp::DeleteObject{.id = op.id}};
  }

  Inverse operator()(const WorkspaceOp::UpdateObject& op) const {
    const WorkspaceObject* object = before.object(op.id);
    if (object == nullptr) return std::nullopt;
    // A card the update gives an addressed document takes block edits from
    // then on, and no update turns it back into what it was.
    if (const auto* next = op.content.get_if<TextContent>();
        next != nullptr && next->doc && !next->doc->block_ids.empty() &&
        !checks::keeps_addressed_blocks(*next->doc, object->content)) {
      return std::nullopt;
    }
    return Ops{WorkspaceOp::UpdateObject{
        .id = op.id,
        .content = object->content,
        .label = op.label ? std::optional(object->label) : std::nullopt,
        .fill = op.fill ? std::optional<std::optional<std::string>>(object->fill) : std::nullopt,
    }};
  }

  Inverse operator()(const WorkspaceOp::DeleteObject& op) const {
    const WorkspaceObject* object = before.object(op.id);
    if (object == nullptr) return std::nullopt;
    // A canvas whose appearance ended stands only through its departed
    // subtree, which deleting erases. No operation can stash a subtree
    // again without placing the canvas under a new id, so such a deletion
    // has no undo rather than one that recreates a canvas with no placement.
    if (before.departed.contains(op.id)) return std::nullopt;
    // A placement of the object waiting with a departed canvas stays in its
    // stash, and comes back with the object only while it is still there.
    // Placing that canvas meanwhile drops it for good (its object is gone),
    // and ending the appearance again, as that placement's undo does, cannot
    // stash it once more: such a deletion has no undo rather than one that
    // gives the object back without the placement it had.
    if (before.waits_in_departed(op.id)) return std::nullopt;
    // An annotation outlives the object it was made on, but no operation can
    // make one on an object that is gone: such a deletion has no undo rather
    // than one that is always refused.
    if (const auto* note = object->content.get_if<protocol::AnnotationContent>();
        note != nullptr && !before.objects.contains(note->target)) {
      return std::nullopt;
    }
    Ops out;
    out.push_back(WorkspaceOp::CreateObject{
        .id = op.id,
        .label = object->label,
        .content = object->content,
        .fill = object->fill,
        .placement = std::nullopt,
    });
    // Deleting a group lets its members go; they come back to it.
    if (object->content.holds<protocol::GroupContent>()) {
      if (auto group = regrouped(before, op.id)) out.push_back(std::move(*group));
    }
    const std::vector<PlacementId> shown = before.placements_of(op.id);
    for (const PlacementId& id : shown) {
      if (const Placement* placement = before.placements.get(id)) {
        out.push_back(placed_as_it_stood(id, *placement));
      }
    }
    // Seats are taken back from the last placement to the first: a
    // placement's successor may be one of the placements placed again, and
    // it has to stand in its own seat before another is put before it.
    for (auto id = shown.rbegin(); id != shown.rend(); ++id) {
      if (auto seat = back_in_its_seat(before, *id)) out.push_back(std::move(*seat));
    }
    for (const PlacementId& id : shown) append(out, as_it_stood(before, id));
    for (const ObjectId& relation : before.relations_touching(op.id)) {
      if (auto made = relation_as_it_stood(before, relation)) out.push_back(std::move(*made));
    }
    for (const BindingId& id : before.bindings_on(op.id)) {
      const AgentBinding* binding = before.bindings.find(id);
      if (binding == nullptr) continue;
      out.push_back(WorkspaceOp::BindAgent{
          .id = id,
          .canvas = binding->canvas,
          .session = binding->session,
          .directory = binding->directory,
      });
    }
    // The strokes drawn on a deleted canvas leave with it; they are drawn
    // again in their order, then take back their groups and locks.
    const std::vector<Shared<Placement>> strokes = before.strokes_in(op.id);
    for (const Shared<Placement>& stroke : strokes) {
      const WorkspaceObject* object = before.object(stroke->object);
      if (const InkContent* ink = content_as<InkContent>(object)) draw_again(*object, *ink, op.id, out);
    }
    for (const Shared<Placement>& stroke : strokes) {
      if (stroke->id == PlacementId("plc_" + without_object_prefix(stroke->object))) {
        append(out, as_it_stood(before, stroke->id));
      }
    }
    return out;
  }

  Inverse operator()(const WorkspaceOp::PlaceObject& op) const {
    // A canvas or folder placed for the first time may bring its departed
    // subtree back, so ending the appearance stashes that again. One that
    // already stands somewhere keeps that appearance: only the new
    // placement goes.
    if (before.is_canvas(op.object) || before.is_folder(op.object)) {
      if (before.placements.appearances(op.object) == 0) return appearance_ended_again(op);
      return Ops{WorkspaceOp::RemovePlacement{.id = op.id}};
    }
    // Only a stroke that stands nowhere, not even with a departed subtree,
    // may be placed, so it existed before the placement: erasing it would
    // lose it, and no operation takes a mark's placement away otherwise.
    if (before.is_ink(op.object)) return std::nullopt;
    return Ops{WorkspaceOp::RemovePlacement{.id = op.id}};
  }

  // The placement of a canvas or folder that stands nowhere taken back by
  // ending its appearance again, which stashes all that stands inside it
  // then. What was drawn or placed inside it while it was away (on it, or on
  // a canvas waiting with it) stood there before the placement and would
  // be stashed too, dissolving a group it formed, and no operation takes a
  // placement out of a stash alone: such a placement has no undo rather
  // than one that takes those away with the canvas.
  Inverse appearance_ended_again(const WorkspaceOp::PlaceObject& op) const {
    WorkspaceState placed = before;
    WorkspaceDelta delta;
    placed.apply_op(op, Actor::system(), Timestamp(), &delta);
    for (const Shared<Placement>& inside : placed.subtree_placements(op.object)) {
      if (before.placements.contains(inside->id)) return std::nullopt;
    }
    Ops out = groups_kept_apart(op, delta);
    out.push_back(WorkspaceOp::EndCanvasAppearance{.id = op.object});
    return out;
  }

  // A departed placement comes back without its group when no other
  // placement coming back with it names that group (its partner was deleted
  // while the canvas was away). Ending the appearance again must stash it
  // with its group as it waited, so the group is formed once more with the
  // canvas's own new placement, which leaves unstashed and takes the group
  // away with it. `delta` is what placing the canvas (`op`) changed.
  Ops groups_kept_apart(const WorkspaceOp::PlaceObject& op, const WorkspaceDelta& delta) const {
    Ops out;
    for (const Placement& back : delta.placements) {
      if (back.id == op.id || back.group || !back.container) continue;
      const persistent::Vector<Placement>* stash = before.departed.find(*back.container);
      if (stash == nullptr) continue;
      for (const Placement& waited : *stash) {
        if (waited.id != back.id) continue;
        if (waited.group && !before.objects.contains(*waited.group)) {
          out.push_back(WorkspaceOp::GroupPlacements{.group = *waited.group, .members = {back.id, op.id}});
        }
        break;
      }
    }
    return out;
  }

  Inverse operator()(const WorkspaceOp::MovePlacement& op) const {
    const Placement* placement = before.placements.get(op.id);
    if (placement == nullptr || !placement->geometry) return std::nullopt;
    return Ops{WorkspaceOp::MovePlacement{.id = op.id, .geometry = *placement->geometry}};
  }

  Inverse operator()(const WorkspaceOp::RemovePlacement& op) const {
    const Placement* placement = before.placements.get(op.id);
    if (placement == nullptr) return std::nullopt;
    Ops out{placed_as_it_stood(op.id, *placement)};
    if (auto seat = back_in_its_seat(before, op.id)) out.push_back(std::move(*seat));
    append(out, as_it_stood(before, op.id));
    return out;
  }

  Inverse operator()(const WorkspaceOp::EndCanvasAppearance& op) const {
    const std::vector<PlacementId> shown = before.placements_of(op.id);
    if (shown.empty()) return std::nullopt;
    const PlacementId& id = shown.front();
    const Placement* placement = before.placements.get(id);
    if (placement == nullptr) return std::nullopt;
    Ops out{placed_as_it_stood(id, *placement)};
    if (auto seat = back_in_its_seat(before, id)) {
      out.push_back(std::move(*seat));
    } else if (placement->container == op.id) {
      // A canvas shown inside itself, last of what it holds: what it holds
      // comes back from the stash after it, and it takes the last seat again.
      out.push_back(WorkspaceOp::MoveSeat{.placement = id, .before = std::nullopt});
    }
    // The canvas's own placement is placed anew, without its group and
    // lock; they come back as they stood.
    append(out, as_it_stood(before, id));
    // Placements inside come back from the stash still naming their groups,
    // but a group that the ending left with fewer than two members was
    // dissolved: it is formed again with every member it had.
    std::set<PlacementId> leaving(shown.begin(), shown.end());
    std::set<ObjectId> groups;
    for (const Shared<Placement>& inner : before.subtree_placements(op.id)) {
      leaving.insert(inner->id);
      if (inner->group) groups.insert(*inner->group);
    }
    if (placement->group) groups.erase(*placement->group);
    for (const ObjectId& group : groups) {
      std::vector<PlacementId> members = member_ids(before, group);
      std::size_t staying = 0;
      for (const PlacementId& member : members) staying += leaving.contains(member) ? 0 : 1;
      if (members.size() >= 2 && staying < 2) {
        out.push_back(WorkspaceOp::GroupPlacements{.group = group, .members = std::move(members)});
      }
    }
    return out;
  }

  Inverse operator()(const WorkspaceOp::PinPlacement&) const { return std::nullopt; }

  Inverse operator()(const WorkspaceOp::LockPlacement& op) const {
    const Placement* placement = before.placements.get(op.id);
    if (placement == nullptr) return std::nullopt;
    return Ops{WorkspaceOp::LockPlacement{.id = op.id, .locked = placement->locked}};
  }

  Inverse operator()(const WorkspaceOp::GroupPlacements& op) const {
    Ops out{WorkspaceOp::Ungroup{.group = op.group}};
    // Ungrouping removes the group object. One that stood before without
    // members (made just before, in the same batch) is made again, so that
    // what follows in an undo finds it as it was.
    if (const WorkspaceObject* group = before.object(op.group);
        content_as<protocol::GroupContent>(group) != nullptr && before.placements.count_members(op.group) == 0) {
      out.push_back(WorkspaceOp::CreateObject{
          .id = op.group, .label = group->label, .content = group->content, .fill = group->fill, .placement = std::nullopt});
    }
    // Ungrouping empties the whole group: members it had before the
    // operation join it again, and groups the operation took members from
    // get them back.
    std::set<ObjectId> groups;
    if (before.placements.count_members(op.group) > 0) groups.insert(op.group);
    for (const PlacementId& id : op.members) {
      const Placement* member = before.placements.get(id);
      if (member != nullptr && member->group) groups.insert(*member->group);
    }
    for (const ObjectId& group : groups) {
      if (auto again = regrouped(before, group)) out.push_back(std::move(*again));
    }
    return out;
  }

  Inverse operator()(const WorkspaceOp::Ungroup& op) const {
    auto again = regrouped(before, op.group);
    if (!again) return std::nullopt;
    return Ops{std::move(*again)};
  }

  Inverse operator()(const WorkspaceOp::MoveSeat& op) const {
    if (!before.placements.contains(op.placement)) return std::nullopt;
    return Ops{WorkspaceOp::MoveSeat{.placement = op.placement,
                                     .before = before.seat_successor(op.placement)}};
  }

  Inverse operator()(const WorkspaceOp::MoveProject&) const { return std::nullopt; }
  Inverse operator()(const WorkspaceOp::DismissSuggestion&) const { return std::nullopt; }

  Inverse operator()(const WorkspaceOp::PlugMachine& op) const {
    return Ops{WorkspaceOp::UnplugMachine{.machine = op.machine}};
  }

  Inverse operator()(const WorkspaceOp::UnplugMachine& op) const {
    const ProjectMachine* machine = before.machine(op.machine);
    if (machine == nullptr) return std::nullopt;
    return Ops{WorkspaceOp::PlugMachine{
        .machine = machine->id,
        .name = machine->name,
        .folder = machine->folder,
        .repository = machine->repository,
    }};
  }

  Inverse operator()(const WorkspaceOp::CreateRelation& op) const {
    return Ops{WorkspaceOp::DeleteRelation{.id = op.id}};
  }

  Inverse operator()(const WorkspaceOp::DeleteRelation& op) const {
    auto made = relation_as_it_stood(before, op.id);
    if (!made) return std::nullopt;
    return Ops{std::move(*made)};
  }

  Inverse operator()(const WorkspaceOp::AnswerQuestion&) const { return std::nullopt; }
  Inverse operator()(const WorkspaceOp::DeliverAnnotation&) const { return std::nullopt; }
  Inverse operator()(const WorkspaceOp::SetMiniAppState&) const { return std::nullopt; }

  Inverse operator()(const WorkspaceOp::SetComponentState& op) const {
    const auto* instance = content_as<ComponentInstanceContent>(before.object(op.id));
    if (instance == nullptr) return std::nullopt;
    std::optional<json::Value> value;
    if (auto found = instance->state.find(op.key); found != instance->state.end()) {
      value = found->second;
    }
    return Ops{WorkspaceOp::SetComponentState{.id = op.id, .key = op.key, .value = std::move(value)}};
  }

  Inverse operator()(const WorkspaceOp::MoveComponentTemplateGlobal&) const { return std::nullopt; }
  Inverse operator()(const WorkspaceOp::MoveComponentTemplateIntoProject&) const {
    return std::nullopt;
  }
  Inverse operator()(const WorkspaceOp::MoveCanvasOutOfProject&) const { return std::nullopt; }

  // The canvas leaves this project again, and arrives back where it came
  // from with the same records.
  Inverse operator()(const WorkspaceOp::MoveCanvasIntoProject& op) const {
    return Ops{
        WorkspaceOp::MoveCanvasOutOfProject{
            .canvas = op.canvas,
            .project = op.project,
            .into = op.from.project,
        },
        WorkspaceOp::MoveCanvasIntoProject{
            .canvas = op.canvas,
            .project = op.from.project,
            .from = {.project = op.project, .container = op.container, .placement = op.placement},
            .container = op.from.container,
            .before = std::nullopt,
            .placement = op.from.placement,
            .records = op.records,
        },
    };
  }

  Inverse operator()(const WorkspaceOp::MoveProjectOutOfHost&) const { return std::nullopt; }
  Inverse operator()(const WorkspaceOp::MoveProjectIntoHost&) const { return std::nullopt; }

  Inverse operator()(const WorkspaceOp::CreateStroke& op) const {
    return Ops{WorkspaceOp::EraseStroke{.id = op.stroke.id}};
  }

  Inverse operator()(const WorkspaceOp::EraseStroke& op) const {
    const WorkspaceObject* object = before.object(op.id);
    const InkContent* ink = content_as<InkContent>(object);
    if (ink == nullptr) return std::nullopt;
    const std::vector<PlacementId> shown = before.placements_of(op.id);
    if (shown.empty()) return std::nullopt;
    const Placement* placement = before.placements.get(shown.front());
    if (placement == nullptr || !placement->container) return std::nullopt;
    Ops out;
    draw_again(*object, *ink, *placement->container, out);
    // A stroke drawn again lands last on its canvas, in no group and
    // unlocked; when it comes back under its old placement id, its seat,
    // group and lock come back as well.
    if (placement->id == PlacementId("plc_" + without_object_prefix(op.id))) {
      if (auto seat = back_in_its_seat(before, placement->id)) out.push_back(std::move(*seat));
      append(out, as_it_stood(before, placement->id));
    }
    return out;
  }

  Inverse operator()(const WorkspaceOp::BindAgent& op) const {
    return Ops{WorkspaceOp::EndBinding{.id = op.id}};
  }

  Inverse operator()(const WorkspaceOp::AttachSession& op) const {
    const AgentBinding* binding = before.bindings.find(op.binding);
    if (binding == nullptr) return std::nullopt;
    const bool refoldered = op.directory && op.directory != binding->directory;
    if (!refoldered) {
      if (!binding->session) return Ops{WorkspaceOp::DetachSession{.binding = op.binding}};
      return Ops{WorkspaceOp::AttachSession{.binding = op.binding, .session = *binding->session}};
    }
    // The attachment changed the binding's folder too; the one it had goes
    // back whatever the session was.
    if (binding->directory) {
      if (binding->session) {
        return Ops{WorkspaceOp::AttachSession{
            .binding = op.binding, .session = *binding->session, .directory = binding->directory}};
      }
      // Only an attachment names a folder: it is named with the session
      // just attached, which then leaves again.
      return Ops{
          WorkspaceOp::AttachSession{.binding = op.binding, .session = op.session, .directory = binding->directory},
          WorkspaceOp::DetachSession{.binding = op.binding},
      };
    }
    // No operation takes a folder away from a binding: it is bound again as
    // it stood.
    return Ops{
        WorkspaceOp::EndBinding{.id = op.binding},
        WorkspaceOp::BindAgent{.id = op.binding,
                               .canvas = binding->canvas,
                               .session = binding->session,
                               .directory = std::nullopt},
    };
  }

  Inverse operator()(const WorkspaceOp::DetachSession& op) const {
    const AgentBinding* binding = before.bindings.find(op.binding);
    if (binding == nullptr || !binding->session) return std::nullopt;
    return Ops{WorkspaceOp::AttachSession{
        .binding = op.binding,
        .session = *binding->session,
        .directory = std::nullopt,
    }};
  }

  Inverse operator()(const WorkspaceOp::EndBinding& op) const {
    const AgentBinding* binding = before.bindings.find(op.id);
    if (binding == nullptr) return std::nullopt;
    return Ops{WorkspaceOp::BindAgent{
        .id = op.id,
        .canvas = binding->canvas,
        .session = binding->session,
        .directory = binding->directory,
    }};
  }

  Inverse operator()(const WorkspaceOp::SetProjectContext&) const { return std::nullopt; }
  Inverse operator()(const WorkspaceOp::SetProjectMark&) const { return std::nullopt; }
  Inverse operator()(const WorkspaceOp::SetProjectName&) const { return std::nullopt; }
  Inverse operator()(const WorkspaceOp::SetCanvasEmoji&) const { return std::nullopt; }
};

}  // namespace

std::optional<std::vector<WorkspaceOp>> invert(const WorkspaceOp& op, const WorkspaceState& before,
                                               std::optional<richtext::Document>* made) {
  return std::visit(Inverter{before, made}, op.as_variant());
}

std::vector<WorkspaceOp> as_it_stood(const WorkspaceState& before, const PlacementId& placement) {
  std::vector<WorkspaceOp> out;
  const Placement* found = before.placements.get(placement);
  if (found == nullptr) return out;
  if (found->group) {
    if (auto group = regrouped(before, *found->group)) out.push_back(std::move(*group));
  }
  if (found->locked) out.push_back(WorkspaceOp::LockPlacement{.id = placement, .locked = true});
  return out;
}

std::optional<WorkspaceOp> back_in_its_seat(const WorkspaceState& before, const PlacementId& placement) {
  std::optional<PlacementId> successor = before.seat_successor(placement);
  if (!successor) return std::nullopt;
  return WorkspaceOp::MoveSeat{.placement = placement, .before = std::move(successor)};
}

std::optional<WorkspaceOp> relation_as_it_stood(const WorkspaceState& before, const ObjectId& id) {
  const protocol::WorkspaceObject* object = before.object(id);
  const protocol::RelationContent* relation = before.relation(id);
  if (object == nullptr || relation == nullptr) return std::nullopt;
  return WorkspaceOp::CreateObject{
      .id = id,
      .label = "",
      .content = *relation,
      .fill = object->fill,
      .placement = std::nullopt,
  };
}

}  // namespace corvane::reducer::inverse
