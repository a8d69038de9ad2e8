#include "generator.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/reducer/inverse.hpp"

namespace corvane::reducer::generator {

namespace {

std::size_t width_for(std::size_t n) { return n <= 0x100 ? 1 : n <= 0x10000 ? 2 : 4; }

}  // namespace

std::size_t ByteChoices::below(std::size_t n) {
  const std::size_t width = width_for(n);
  if (at_ + width > bytes_.size()) {
    exhausted_ = true;
    at_ = bytes_.size();
    return 0;
  }
  std::size_t raw = 0;
  for (std::size_t i = 0; i < width; ++i) raw |= static_cast<std::size_t>(bytes_[at_ + i]) << (8 * i);
  at_ += width;
  return n == 0 ? 0 : raw % n;
}

void ByteChoices::encode(std::size_t value, std::size_t n, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < width_for(n); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::optional<Op> World::growing_step() {
  const std::vector<ObjectId> canvases = surfaces();
  switch (pick(12)) {
    case 0:
    case 1: {  // a canvas or folder at the top level, or a canvas in a folder
      const ObjectId id = new_object();
      std::optional<ObjectId> container;
      const std::vector<ObjectId> shelves = folders();
      if (!shelves.empty() && chance(30)) container = one_of(shelves);
      const bool folder = !container && chance(25);
      return Op::CreateObject{.id = id, .label = folder ? "Shelf" : "Canvas",
                              .content = folder ? ObjectContent(FolderContent{}) : ObjectContent(CanvasContent{}),
                              .placement = PlacementRequest{.id = new_placement(), .container = container}};
    }
    case 2:
    case 3:
    case 4: {  // a card on a canvas
      const ObjectId canvas = one_of(canvases);
      ObjectContent content = some_text();
      if (chance(25)) content = CodeContent{.text = "x = " + std::to_string(pick(100))};
      const std::vector<ObjectId> templates = objects_of<ComponentTemplateContent>();
      if (!templates.empty() && chance(20)) {
        content = ComponentInstanceContent{.template_ = one_of(templates), .version = 1,
                                           .props = json::Value(std::string("p"))};
      }
      return Op::CreateObject{.id = new_object(), .label = "card", .content = std::move(content),
                              .fill = chance(20) ? std::optional<std::string>("yellow") : std::nullopt,
                              .placement = PlacementRequest{.id = new_placement(), .container = canvas,
                                                            .geometry = somewhere(), .transient = chance(15)}};
    }
    case 5: {  // a template, shown on a canvas
      ComponentTemplateContent tpl{.name = "widget",
                                   .versions = {ComponentTemplateVersion{.source = "export default 1"}}};
      return Op::CreateObject{.id = new_object(), .label = "Widget", .content = std::move(tpl),
                              .placement = PlacementRequest{.id = new_placement(), .container = one_of(canvases),
                                                            .geometry = somewhere()}};
    }
    case 6: {  // a stroke
      return Op::CreateStroke{.stroke = {.id = new_object(), .canvas = one_of(canvases),
                                         .stroke = InkContent{.color = "red", .width = 2, .points = points()}}};
    }
    case 7: {  // a relation
      const std::vector<ObjectId> cards = objects_where([this](const WorkspaceObject& o) { return is_card(o); });
      if (cards.size() < 2) return std::nullopt;
      return Op::CreateRelation{.id = new_object(), .from = one_of(cards), .to = one_of(cards),
                                .kind = RelationKind("supports")};
    }
    case 8: {  // another appearance, a group, a lock or an annotation
      const std::vector<Placement> items = placements_where([this](const Placement& p) {
        return p.container && state_.is_canvas(*p.container) && !state_.is_ink(p.object);
      });
      if (items.empty()) return std::nullopt;
      const Placement& item = one_of(items);
      switch (pick(4)) {
        case 0:
          return Op::PlaceObject{.id = new_placement(), .object = item.object, .container = one_of(canvases),
                                 .geometry = somewhere()};
        case 1: {
          std::vector<PlacementId> members;
          for (const Placement& other : items) {
            if (other.container == item.container && members.size() < 3 && chance(60)) members.push_back(other.id);
          }
          if (members.size() < 2) return std::nullopt;
          return Op::GroupPlacements{.group = new_object(), .members = members};
        }
        case 2: return Op::LockPlacement{.id = item.id, .locked = true};
        default:
          return Op::CreateObject{.id = new_object(),
                                  .content = AnnotationContent{.target = item.object, .text = "look"},
                                  .placement = PlacementRequest{.id = new_placement(), .container = item.container,
                                                                .geometry = somewhere()}};
      }
    }
    case 9: {  // an agent binding, a machine
      if (chance(50)) {
        return Op::PlugMachine{.machine = MachineId("mch_g" + std::to_string(++counter_)), .name = "Box",
                               .folder = "/src/" + std::to_string(counter_)};
      }
      std::optional<SessionId> session;
      if (chance(60)) session = SessionId("ses_g" + std::to_string(++counter_));
      return Op::BindAgent{.id = BindingId("bnd_g" + std::to_string(++counter_)), .canvas = one_of(canvases),
                           .session = session, .directory = chance(50) ? std::optional<std::string>("/w") : std::nullopt};
    }
    case 10: {  // a text card pointing at a canvas
      const std::vector<ObjectId> texts = objects_of<TextContent>();
      if (texts.empty()) return std::nullopt;
      const WorkspaceObject& text = *state_.object(one_of(texts));
      const std::vector<richtext::TextEdit> edits = {
          richtext::Put{"ref" + std::to_string(++counter_), richtext::ObjectReference{one_of(canvases).text()}}};
      return Op::EditText{.id = text.id, .base_version = text.version, .edits = edits, .group = "g"};
    }
    default: {  // ending a nested canvas's appearance keeps its subtree aside
      const std::vector<ObjectId> nested = objects_where([this](const WorkspaceObject& o) {
        if (!o.content.holds<CanvasContent>() || o.id == kRoot) return false;
        return state_.placements.appearances(o.id) == 1 && chance(30);
      });
      if (nested.empty()) return std::nullopt;
      return Op::EndCanvasAppearance{.id = nested.front()};
    }
  }
}

Ops World::batch_proposal() {
  const std::vector<ObjectId> canvases = surfaces();
  // Every proposal puts things on a canvas shown once at the top level.
  if (canvases.empty()) return {};
  const auto quoted = [](std::size_t depth) {
    richtext::Block block = richtext::Paragraph{{richtext::Text{"deep", {}}}};
    for (std::size_t i = 0; i < depth; ++i) block = richtext::Blockquote{{std::move(block)}};
    return block;
  };
  switch (pick(14)) {
    case 0: {  // a document as deep as markdown reads, or deeper
      const std::vector<ObjectId> texts = objects_of<TextContent>();
      if (texts.empty()) return {};
      const WorkspaceObject& text = *state_.object(one_of(texts));
      static constexpr std::array<std::size_t, 4> kDepths = {19, 20, 21, 60};
      richtext::Block block = quoted(kDepths[pick(kDepths.size())]);
      if (chance(25)) {
        // A table inside a table cell.
        richtext::Table inner{{richtext::TableRow{{richtext::TableCell{false, {std::move(block)}}}}}};
        block = richtext::Table{{richtext::TableRow{{richtext::TableCell{false, {richtext::Block(inner)}}}}}};
      }
      return {Op::EditText{.id = text.id, .base_version = text.version,
                           .edits = {richtext::Put{"deep" + std::to_string(++counter_), std::move(block)}},
                           .group = "typing"}};
    }
    case 1: {  // a card made with a deep document
      richtext::Document doc{.content = {quoted(chance(50) ? 20 : 21)}, .block_ids = {"b1"}};
      return {Op::CreateObject{.id = new_object(), .label = "deep", .content = TextContent{.doc = std::move(doc)},
                               .placement = PlacementRequest{.id = new_placement(), .container = one_of(canvases),
                                                             .geometry = somewhere()}}};
    }
    case 2: {  // a number that is not finite, or a value nested too deep
      const std::vector<Placement> movable = placements_where([this](const Placement& p) {
        return p.container && state_.is_canvas(*p.container) && !p.locked && !state_.is_ink(p.object);
      });
      if (chance(50) && !movable.empty()) {
        Geometry broken = somewhere();
        (chance(50) ? broken.width : broken.x) = chance(50) ? std::nan("") : INFINITY;
        return {Op::MovePlacement{.id = one_of(movable).id, .geometry = broken}};
      }
      const std::vector<ObjectId> instances = objects_of<ComponentInstanceContent>();
      if (instances.empty()) return {};
      json::Value deep(1);
      for (int i = 0; i < 70; ++i) deep = json::Value(json::Array{std::move(deep)});
      return {Op::SetComponentState{.id = one_of(instances), .key = "deep", .value = std::move(deep)}};
    }
    case 3: {  // a stroke grouped with a card, then erased
      const ObjectId& canvas = one_of(canvases);
      std::vector<Placement> cards = placements_where([&](const Placement& p) {
        return p.container == canvas && !state_.is_ink(p.object);
      });
      if (cards.empty()) return {};
      const ObjectId stroke = new_object();
      const PlacementId drawn("plc_" + without_object_prefix(stroke));
      Ops batch{Op::CreateStroke{.stroke = {.id = stroke, .canvas = canvas,
                                            .stroke = InkContent{.color = "red", .width = 2, .points = points()}}},
                Op::GroupPlacements{.group = new_object(), .members = {one_of(cards).id, drawn}}};
      if (chance(50)) batch.push_back(Op::EraseStroke{.id = stroke});
      return batch;
    }
    case 4: {  // erase a stroke, grouped or not
      const std::vector<Placement> strokes =
          placements_where([this](const Placement& p) { return state_.is_ink(p.object); });
      if (strokes.empty()) return {};
      return {Op::EraseStroke{.id = one_of(strokes).object}};
    }
    case 5: {  // a canvas of grouped strokes, deleted now or later
      const ObjectId pad = new_object();
      const ObjectId first = new_object(), second = new_object();
      Ops batch{Op::CreateObject{.id = pad, .label = "Pad", .content = CanvasContent{},
                                 .placement = PlacementRequest{.id = new_placement(), .container = kRoot,
                                                               .geometry = somewhere()}}};
      for (const ObjectId& stroke : {first, second}) {
        batch.push_back(Op::CreateStroke{.stroke = {.id = stroke, .canvas = pad,
                                                    .stroke = InkContent{.color = "k", .width = 1, .points = points()}}});
      }
      batch.push_back(Op::GroupPlacements{
          .group = new_object(),
          .members = {PlacementId("plc_" + without_object_prefix(first)), PlacementId("plc_" + without_object_prefix(second))}});
      if (chance(40)) batch.push_back(Op::DeleteObject{.id = pad});
      return batch;
    }
    case 6: {  // delete a canvas that holds only strokes
      const std::vector<ObjectId> pads = objects_where([this](const WorkspaceObject& o) {
        if (!o.content.holds<CanvasContent>() || o.id == kRoot) return false;
        for (const Shared<Placement>& inside : state_.placements_in(o.id)) {
          if (!state_.is_ink(inside->object)) return false;
        }
        return true;
      });
      if (pads.empty()) return {};
      return {Op::DeleteObject{.id = one_of(pads)}};
    }
    case 7: {  // delete a canvas whose appearance ended or a card waiting with it, reuse a waiting id, or draw on it
      std::vector<ObjectId> away;
      for (const auto& [id, stash] : state_.departed) {
        if (state_.is_canvas(id) && state_.placements.appearances(id) == 0) away.push_back(id);
      }
      if (away.empty()) return {};
      const ObjectId& canvas = one_of(away);
      std::vector<ObjectId> waiting;
      std::vector<PlacementId> kept;
      for (const Placement& placement : *state_.departed.find(canvas)) {
        if (state_.objects.contains(placement.object) && !state_.is_ink(placement.object)) {
          waiting.push_back(placement.object);
        }
        kept.push_back(placement.id);
      }
      Ops batch;
      if (!kept.empty() && chance(30)) {
        // A card made under a waiting placement's id (refused: the canvas
        // placed again would drop the waiting placement for it).
        batch.push_back(Op::CreateObject{.id = new_object(), .label = "again", .content = CodeContent{.text = "again"},
                                         .placement = PlacementRequest{.id = one_of(kept), .container = kRoot,
                                                                       .geometry = somewhere()}});
      } else if (chance(25)) {
        // A stroke drawn on the canvas while it is away stands inside it
        // (placing the canvas again then has no undo).
        batch.push_back(Op::CreateStroke{.stroke = {.id = new_object(), .canvas = canvas,
                                                    .stroke = InkContent{.color = "g", .width = 1, .points = points()}}});
      } else if (waiting.empty() || chance(50)) {
        return {Op::DeleteObject{.id = canvas}};
      } else {
        // The canvas placed again drops the deleted card's waiting placement.
        batch.push_back(Op::DeleteObject{.id = one_of(waiting)});
      }
      if (chance(50)) {
        batch.push_back(Op::PlaceObject{.id = new_placement(), .object = canvas, .container = kRoot,
                                        .geometry = somewhere()});
      }
      return batch;
    }
    case 8: {  // a canvas with its groups leaves the project
      std::vector<ObjectId> movable;
      for (const ObjectId& id : canvases) {
        if (id != kRoot) movable.push_back(id);
      }
      if (movable.empty()) return {};
      return {Op::MoveCanvasOutOfProject{.canvas = one_of(movable), .project = kProject,
                                         .into = ProjectId("prj_there")}};
    }
    case 9: {  // a canvas arrives with placements naming groups nobody carried
      const ObjectId canvas = new_object();
      CanvasSubtree records;
      records.objects.push_back(WorkspaceObject{.id = canvas, .project = ProjectId("prj_there"),
                                                .kind = ObjectKind("canvas"), .label = "Visitor",
                                                .content = CanvasContent{}, .version = 2});
      const ObjectId shared_group = new_object(), lone_group = new_object();
      const std::size_t cards = 1 + pick(3);
      for (std::size_t i = 0; i < cards; ++i) {
        const ObjectId card = new_object();
        records.objects.push_back(WorkspaceObject{.id = card, .project = ProjectId("prj_there"),
                                                  .kind = ObjectKind("code"), .content = CodeContent{.text = "v"}});
        records.placements.push_back(Placement{.id = new_placement(), .project = ProjectId("prj_there"),
                                               .container = canvas, .object = card, .geometry = somewhere(),
                                               .group = i + 1 == cards && chance(50) ? lone_group : shared_group});
      }
      return {Op::MoveCanvasIntoProject{.canvas = canvas, .project = kProject,
                                        .from = {.project = ProjectId("prj_there"), .placement = PlacementId("plc_far")},
                                        .placement = new_placement(), .records = std::move(records)}};
    }
    case 10: {  // a template grouped on a canvas leaves for another project
      const std::vector<Placement> shown = placements_where([this](const Placement& p) {
        return content_as<ComponentTemplateContent>(state_.object(p.object)) != nullptr;
      });
      if (shown.empty()) return {};
      const Placement& tpl = one_of(shown);
      Ops batch;
      std::vector<Placement> neighbours = placements_where([&](const Placement& p) {
        return p.container == tpl.container && p.id != tpl.id;
      });
      if (!neighbours.empty() && chance(70)) {
        batch.push_back(Op::GroupPlacements{.group = new_object(), .members = {tpl.id, one_of(neighbours).id}});
      }
      batch.push_back(Op::MoveComponentTemplateIntoProject{.id = tpl.object, .project = ProjectId("prj_there")});
      return batch;
    }
    case 11: {  // group two cards inside a nested canvas, then end its appearance
      const std::vector<ObjectId> nested = objects_where([this](const WorkspaceObject& o) {
        return o.content.holds<CanvasContent>() && o.id != kRoot &&
               state_.placements.appearances(o.id) == 1 && state_.placements_in(o.id).size() >= 2;
      });
      if (nested.empty()) return {};
      const ObjectId& canvas = one_of(nested);
      std::vector<PlacementId> members;
      for (const Shared<Placement>& inside : state_.placements_in(canvas)) {
        if (members.size() < 2) members.push_back(inside->id);
      }
      return {Op::GroupPlacements{.group = new_object(), .members = members},
              Op::EndCanvasAppearance{.id = canvas}};
    }
    default: {  // ordinary operations, one to three
      Ops batch;
      const std::size_t n = 1 + pick(3);
      for (std::size_t i = 0; i < n; ++i) {
        if (auto op = propose(static_cast<Kind>(pick(kKinds)))) batch.push_back(std::move(*op));
      }
      return batch;
    }
  }
}

std::optional<Op> World::proposal(Kind kind) {
  const std::vector<ObjectId> canvases = surfaces();
  switch (kind) {
    case Kind::edit_text: {
      const std::vector<ObjectId> texts = objects_of<TextContent>();
      if (texts.empty()) return std::nullopt;
      const WorkspaceObject& text = *state_.object(one_of(texts));
      const richtext::Document document = text.content.get<TextContent>().document();
      const std::vector<std::string> ids = document.ids();
      std::vector<richtext::TextEdit> edits;
      switch (pick(4)) {
        case 0:
          edits.push_back(richtext::Put{one_of(ids), richtext::Paragraph{{richtext::Text{"typed", {}}}}});
          break;
        case 1:
          edits.push_back(richtext::Put{"n" + std::to_string(++counter_),
                                        richtext::Paragraph{{richtext::Text{"new", {}}}}});
          break;
        case 2:
          if (ids.size() < 2) return std::nullopt;
          edits.push_back(richtext::Remove{one_of(ids)});
          break;
        default: {
          std::vector<std::string> order(ids.rbegin(), ids.rend());
          edits.push_back(richtext::Order{order});
        }
      }
      return Op::EditText{.id = text.id, .base_version = text.version,
                          .label = chance(30) ? std::optional<std::string>("retitled") : std::nullopt,
                          .edits = std::move(edits), .group = "typing"};
    }
    case Kind::create_object: {
      if (chance(20)) {
        const std::vector<ObjectId> cards = objects_where([this](const WorkspaceObject& o) { return is_card(o); });
        if (cards.size() < 2) return std::nullopt;
        return Op::CreateObject{.id = new_object(),
                                .content = RelationContent{.from = one_of(cards), .to = one_of(cards),
                                                           .kind = RelationKind("leads-to")}};
      }
      if (chance(20)) {
        return Op::CreateObject{.id = new_object(), .label = "Canvas", .content = CanvasContent{},
                                .placement = PlacementRequest{.id = new_placement()}};
      }
      return Op::CreateObject{.id = new_object(), .label = "made", .content = some_text(),
                              .placement = PlacementRequest{.id = new_placement(), .container = one_of(canvases),
                                                            .geometry = somewhere()}};
    }
    case Kind::update_object: {
      const std::vector<ObjectId> targets = objects_where([](const WorkspaceObject& o) {
        return !o.content.holds<GroupContent>() &&
               !o.content.holds<ComponentTemplateContent>() &&
               !o.content.holds<FolderContent>();
      });
      const WorkspaceObject& object = *state_.object(one_of(targets));
      Op::UpdateObject update{.id = object.id, .content = object.content};
      if (const auto* text = object.content.get_if<TextContent>()) {
        if (text->doc && !text->doc->block_ids.empty()) {
          if (chance(50)) update.content = TextContent{.doc = text->doc, .fit = true};
        } else {
          update.content = CodeContent{.text = "from text"};
        }
      } else if (object.content.holds<CodeContent>()) {
        update.content = TextContent{.text = "from code"};
      } else if (auto* ink = object.content.get_if<InkContent>()) {
        InkContent recoloured = *ink;
        recoloured.color = "blue";
        update.content = recoloured;
      } else if (object.content.holds<CanvasContent>()) {
        update.content = CanvasContent{.layout = CanvasLayout{.overlap = Overlap::refused}};
      } else if (auto* relation = object.content.get_if<RelationContent>()) {
        RelationContent changed = *relation;
        changed.kind = RelationKind("blocks");
        update.content = changed;
      } else if (auto* instance = object.content.get_if<ComponentInstanceContent>()) {
        ComponentInstanceContent changed = *instance;
        changed.props = json::Value(std::string("q"));
        update.content = changed;
      }
      const bool nameless = object.content.holds<InkContent>() ||
                            object.content.holds<RelationContent>();
      if (!nameless && chance(40)) update.label = "relabelled";
      if (chance(30)) update.fill = chance(50) ? std::optional<std::string>("pink") : std::optional<std::string>();
      return update;
    }
    case Kind::delete_object: {
      // Not a canvas whose appearance ended: its departed subtree is lost
      // with it and no operation brings that back. Nor what else has no
      // undo when deleted: an object waiting in such a subtree, and an
      // annotation whose object is gone.
      const std::vector<ObjectId> targets = objects_where([this](const WorkspaceObject& o) {
        if (o.id == kRoot || state_.departed.contains(o.id) || state_.waits_in_departed(o.id)) return false;
        const auto* note = o.content.get_if<AnnotationContent>();
        if (note != nullptr && !state_.objects.contains(note->target)) return false;
        if (o.content.holds<ComponentTemplateContent>()) return false;
        return true;
      });
      return Op::DeleteObject{.id = one_of(targets)};
    }
    case Kind::place_object: {
      switch (pick(3)) {
        case 0: {
          const std::vector<ObjectId> cards = objects_where([this](const WorkspaceObject& o) { return is_card(o); });
          if (cards.empty()) return std::nullopt;
          return Op::PlaceObject{.id = new_placement(), .object = one_of(cards), .container = one_of(canvases),
                                 .geometry = somewhere(), .transient = chance(20)};
        }
        case 1: {  // a canvas whose appearance ended comes back
          // Not one over something drawn or placed inside it while it was
          // away: that would be stashed with it again, so such a return has
          // no undo.
          std::vector<ObjectId> away = objects_where([this](const WorkspaceObject& o) {
            return o.content.holds<CanvasContent>() && state_.placements.appearances(o.id) == 0;
          });
          if (away.empty()) return std::nullopt;
          const PlacementId id = new_placement();
          std::erase_if(away, [&](const ObjectId& canvas) {
            return !inverse::invert(Op::PlaceObject{.id = id, .object = canvas}, state_).has_value();
          });
          if (away.empty()) return std::nullopt;
          return Op::PlaceObject{.id = id, .object = one_of(away)};
        }
        default: {  // a canvas shown once more, on the root
          if (canvases.size() < 2) return std::nullopt;
          const ObjectId& canvas = one_of(canvases);
          if (canvas == kRoot) return std::nullopt;
          return Op::PlaceObject{.id = new_placement(), .object = canvas, .container = kRoot,
                                 .geometry = somewhere()};
        }
      }
    }
    case Kind::move_placement: {
      const std::vector<Placement> movable = placements_where([this](const Placement& p) {
        return p.container && state_.is_canvas(*p.container) && !p.locked && !state_.is_ink(p.object);
      });
      if (movable.empty()) return std::nullopt;
      return Op::MovePlacement{.id = one_of(movable).id, .geometry = somewhere()};
    }
    case Kind::remove_placement: {
      const std::vector<Placement> removable =
          placements_where([this](const Placement& p) { return !p.locked && !state_.is_ink(p.object); });
      if (removable.empty()) return std::nullopt;
      return Op::RemovePlacement{.id = one_of(removable).id};
    }
    case Kind::end_canvas_appearance: {
      const std::vector<ObjectId> shown = objects_where([this](const WorkspaceObject& o) {
        return (o.content.holds<CanvasContent>() || o.content.holds<FolderContent>()) &&
               state_.placements.appearances(o.id) == 1;
      });
      if (shown.empty()) return std::nullopt;
      return Op::EndCanvasAppearance{.id = one_of(shown)};
    }
    case Kind::lock_placement: {
      const std::vector<Placement> all = placements_where([](const Placement&) { return true; });
      const Placement& placement = one_of(all);
      return Op::LockPlacement{.id = placement.id, .locked = !placement.locked};
    }
    case Kind::group_placements: {
      const std::vector<Placement> items = on_canvases();
      if (items.empty()) return std::nullopt;
      const Placement& first = one_of(items);
      std::vector<PlacementId> members{first.id};
      for (const Placement& other : items) {
        if (other.id != first.id && other.container == first.container && chance(50)) members.push_back(other.id);
      }
      if (members.size() < 2) return std::nullopt;
      ObjectId group = new_object();
      // Sometimes an existing group of the same container grows.
      for (const ObjectId& existing : objects_of<GroupContent>()) {
        const auto current = state_.group_members(existing);
        if (!current.empty() && current.front()->container == first.container && chance(50)) group = existing;
      }
      return Op::GroupPlacements{.group = group, .members = members};
    }
    case Kind::ungroup: {
      const std::vector<ObjectId> groups = objects_of<GroupContent>();
      if (groups.empty()) return std::nullopt;
      return Op::Ungroup{.group = one_of(groups)};
    }
    case Kind::move_seat: {
      const std::vector<Placement> all = placements_where([](const Placement&) { return true; });
      const Placement& placement = one_of(all);
      std::optional<PlacementId> before;
      const std::vector<PlacementId> list = state_.seat_list(placement.container);
      if (chance(70)) before = one_of(list);
      if (before == placement.id) before.reset();
      return Op::MoveSeat{.placement = placement.id, .before = before};
    }
    case Kind::plug_machine:
      return Op::PlugMachine{.machine = MachineId("mch_p" + std::to_string(++counter_)), .name = "Lap",
                             .folder = "/home", .repository = chance(50) ? std::optional<std::string>("r") : std::nullopt};
    case Kind::unplug_machine: {
      if (state_.machines.size() == 0) return std::nullopt;
      return Op::UnplugMachine{.machine = state_.machines[pick(state_.machines.size())].id};
    }
    case Kind::create_relation: {
      const std::vector<ObjectId> cards = objects_where([this](const WorkspaceObject& o) { return is_card(o); });
      if (cards.empty()) return std::nullopt;
      return Op::CreateRelation{.id = new_object(), .from = one_of(cards), .to = one_of(cards),
                                .kind = RelationKind("answers"), .end = RelationHead::none};
    }
    case Kind::delete_relation: {
      const std::vector<ObjectId> relations = objects_of<RelationContent>();
      if (relations.empty()) return std::nullopt;
      return Op::DeleteRelation{.id = one_of(relations)};
    }
    case Kind::set_component_state: {
      const std::vector<ObjectId> instances = objects_of<ComponentInstanceContent>();
      if (instances.empty()) return std::nullopt;
      std::optional<json::Value> value;
      if (chance(75)) value = json::Value(static_cast<double>(pick(10)));
      return Op::SetComponentState{.id = one_of(instances), .key = chance(50) ? "count" : "open", .value = value};
    }
    case Kind::move_canvas_into_project: {
      const ObjectId canvas = new_object();
      const ObjectId card = new_object();
      const ProjectId there("prj_there");
      CanvasSubtree records;
      records.objects.push_back(WorkspaceObject{.id = canvas, .project = there, .kind = ObjectKind("canvas"),
                                                .label = "Visitor", .content = CanvasContent{}, .version = 3});
      records.objects.push_back(WorkspaceObject{.id = card, .project = there, .kind = ObjectKind("code"),
                                                .label = "inside", .content = CodeContent{.text = "x"}, .version = 2});
      records.placements.push_back(Placement{.id = new_placement(), .project = there, .container = canvas,
                                             .object = card, .geometry = somewhere()});
      if (chance(50)) {
        records.bindings.push_back(AgentBinding{.id = BindingId("bnd_v" + std::to_string(++counter_)),
                                                .project = there, .canvas = canvas,
                                                .session = SessionId("ses_v" + std::to_string(counter_))});
      }
      std::optional<ObjectId> container;
      const std::vector<ObjectId> shelves = folders();
      if (!shelves.empty() && chance(40)) container = one_of(shelves);
      std::optional<PlacementId> before;
      const std::vector<PlacementId> list = state_.seat_list(container);
      if (!list.empty() && chance(50)) before = one_of(list);
      return Op::MoveCanvasIntoProject{.canvas = canvas, .project = kProject,
                                       .from = {.project = there, .placement = PlacementId("plc_there")},
                                       .container = container, .before = before, .placement = new_placement(),
                                       .records = std::move(records)};
    }
    case Kind::move_canvas_out_of_project: {
      // Any canvas, shown or waiting with what it held: a person's client
      // may send the leaving half alone.
      const std::vector<ObjectId> all = objects_where([this](const WorkspaceObject& o) { return state_.is_canvas(o.id); });
      if (all.empty()) return std::nullopt;
      return Op::MoveCanvasOutOfProject{.canvas = one_of(all), .project = kProject, .into = ProjectId("prj_there")};
    }
    case Kind::pin_placement: {
      const std::vector<Placement> all = placements_where([](const Placement&) { return true; });
      return Op::PinPlacement{.id = one_of(all).id};
    }
    case Kind::deliver_annotation: {
      const std::vector<ObjectId> notes = objects_of<AnnotationContent>();
      if (notes.empty()) return std::nullopt;
      return Op::DeliverAnnotation{.id = one_of(notes)};
    }
    case Kind::set_canvas_emoji:
      return Op::SetCanvasEmoji{.canvas = one_of(canvases),
                                .emoji = chance(70) ? std::optional<std::string>("\U0001F4CC") : std::nullopt};
    case Kind::set_project_name:
      return Op::SetProjectName{.name = chance(80) ? "Project " + std::to_string(pick(10)) : " spaced "};
    case Kind::create_stroke:
      return Op::CreateStroke{.stroke = {.id = new_object(), .canvas = one_of(canvases),
                                         .stroke = InkContent{.tool = InkTool::highlighter, .color = "green",
                                                              .width = 4, .pressure_real = true, .points = points()}}};
    case Kind::erase_stroke: {
      const std::vector<ObjectId> strokes = objects_where([this](const WorkspaceObject& o) {
        return o.content.holds<InkContent>() && state_.placements.appearances(o.id) > 0;
      });
      if (strokes.empty()) return std::nullopt;
      return Op::EraseStroke{.id = one_of(strokes)};
    }
    case Kind::bind_agent:
      return Op::BindAgent{.id = BindingId("bnd_p" + std::to_string(++counter_)), .canvas = one_of(canvases),
                           .session = chance(50) ? std::optional(SessionId("ses_p" + std::to_string(counter_)))
                                                 : std::nullopt};
    case Kind::attach_session:
    case Kind::detach_session:
    case Kind::end_binding: {
      std::vector<BindingId> bindings;
      for (const auto& [id, binding] : state_.bindings) {
        if (kind != Kind::detach_session || binding.session) bindings.push_back(id);
      }
      if (bindings.empty()) return std::nullopt;
      const BindingId& id = one_of(bindings);
      if (kind == Kind::detach_session) return Op::DetachSession{.binding = id};
      if (kind == Kind::end_binding) return Op::EndBinding{.id = id};
      // A folder given with the session is taken back whatever the binding
      // had: a session or none, a folder or none.
      return Op::AttachSession{.binding = id, .session = SessionId("ses_a" + std::to_string(++counter_)),
                               .directory = chance(50) ? std::optional<std::string>("/elsewhere") : std::nullopt};
    }
    case Kind::count: break;
  }
  return std::nullopt;
}

}  // namespace corvane::reducer::generator
