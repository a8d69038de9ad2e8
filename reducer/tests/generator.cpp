/*
 * Turns a stream of choices into reducer operations that fit the workspace in state_. ByteChoices
 * draws numbers from a byte string, so the same bytes give the same numbers, and its encode writes
 * what below reads back. In World, growing_step makes one operation that builds the workspace up,
 * batch_proposal combines several into awkward sequences, and proposal makes one of a given kind.
 * They look up targets in state_ but do not apply what they return, so later operations of a batch
 * are chosen without seeing the earlier ones. An empty result means no suitable target was found.
 */
#include "generator.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/reducer/inverse.hpp"

namespace corvane::reducer::generator {

namespace {

// Bytes used for a draw below n: a bound of 256 fits one byte, since the values end at 255, while
// 257 needs two and 65537 needs four. Reading and writing both go through this function, because a
// different width on one side would shift all later draws.
std::size_t width_for(std::size_t n) { return n <= 0x100 ? 1 : n <= 0x10000 ? 2 : 4; }

}  // namespace

// Reads a fixed number of bytes, low byte first, and reduces the result modulo n. With n = 13 one
// byte is read, and the value 27 gives 27 % 13 = 1.
std::size_t ByteChoices::below(std::size_t n) {
  const std::size_t width = width_for(n);
  // With too few bytes left, the rest is discarded and not read as a shorter number. Moving at_ to
  // the end makes later draws take this path too, so from here on each draw gives 0, the first
  // choice, and exhausted_ tells the caller that the input ran out.
  if (at_ + width > bytes_.size()) {
    exhausted_ = true;
    at_ = bytes_.size();
    return 0;
  }
  std::size_t raw = 0;
  for (std::size_t i = 0; i < width; ++i) raw |= static_cast<std::size_t>(bytes_[at_ + i]) << (8 * i);
  // The position moves on for small bounds as well: a draw below 1 or below 0 still uses up one
  // byte. Skipping it would put the reader out of step with encode.
  at_ += width;
  // A bound of 0 has no valid result; returning 0 avoids the modulo by zero, but the caller must
  // not use it as an index into an empty list.
  return n == 0 ? 0 : raw % n;
}

// Appends the bytes from which below(n) returns value again, provided value is less than n and the
// same n is used. For value 299 and n = 300 it writes 0x2B and 0x01, read back as 43 + 256 = 299.
// The cast keeps the low eight bits of each shifted value.
void ByteChoices::encode(std::size_t value, std::size_t n, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < width_for(n); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Makes one operation, or none when the step drawn needs something the workspace does not have
// yet, such as a second card for a relation. Draws are made in program order, also inside braced
// initialisers, which C++ evaluates from left to right. Adding, removing or moving a draw
// therefore changes what the same input produces.
std::optional<Op> World::growing_step() {
  const std::vector<ObjectId> canvases = surfaces();
  // Some steps own several numbers, which makes them more frequent: canvases and folders have two
  // of the thirteen and cards have three.
  switch (pick(13)) {
    case 0:
    case 1: {  // a canvas or folder at the top level, or a canvas in a folder
      const ObjectId id = new_object();
      std::optional<ObjectId> container;
      const std::vector<ObjectId> shelves = folders();
      // The draw is made only when a folder exists, so how much input is consumed depends on the
      // state as well as on the code.
      if (!shelves.empty() && chance(30)) container = one_of(shelves);
      // A folder is made only when no container was chosen, so this step does not put one folder
      // inside another.
      const bool folder = !container && chance(25);
      // The placement asks for no geometry, since it stands at the top level or in a folder. Cards
      // placed on a canvas below do get one.
      return Op::CreateObject{.id = id, .label = folder ? "Shelf" : "Canvas",
                              .content = folder ? ObjectContent(FolderContent{}) : ObjectContent(CanvasContent{}),
                              .placement = PlacementRequest{.id = new_placement(), .container = container}};
    }
    case 2:
    case 3:
    case 4: {  // a card on a canvas
      const ObjectId canvas = one_of(canvases);
      // The content is chosen by overwriting: text is the start, code may replace it, a drawn card
      // may replace either, and an instance of a template may replace all of them. The last draw
      // that succeeds wins, so the order of these lines sets how often each kind appears.
      ObjectContent content = some_text();
      if (chance(25)) content = CodeContent{.text = "x = " + std::to_string(pick(100))};
      if (chance(40)) content = some_card();
      const std::vector<ObjectId> templates = objects_of<ComponentTemplateContent>();
      if (!templates.empty() && chance(20)) {
        // Version 1 exists for the templates made by this function, because each of them is
        // created with exactly one version.
        content = ComponentInstanceContent{.template_ = one_of(templates), .version = 1,
                                           .props = json::Value(std::string("p"))};
      }
      return Op::CreateObject{.id = new_object(), .label = "card", .content = std::move(content),
                              .fill = chance(20) ? std::optional<std::string>("yellow") : std::nullopt,
                              .placement = PlacementRequest{.id = new_placement(), .container = canvas,
                                                            .geometry = somewhere(), .transient = chance(15)}};
    }
    case 5: {  // a template, shown on a canvas
      // One version is given because a template has to ship at least one.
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
      // The two ends are drawn independently, so a relation from a card to itself can come out
      // even though two cards are required.
      return Op::CreateRelation{.id = new_object(), .from = one_of(cards), .to = one_of(cards),
                                .kind = RelationKind("supports")};
    }
    case 8: {  // another appearance, a group, a lock or an annotation
      // Only placements standing on a canvas qualify, and strokes are left out. The result is a
      // list of copies, and the item chosen below refers into it, so the list must stay as it is
      // until the operation is built.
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
            // Members must share a container, so only neighbours of the drawn item are considered,
            // up to three of them. The item itself passes the same draw and may end up outside the
            // group.
            if (other.container == item.container && members.size() < 3 && chance(60)) members.push_back(other.id);
          }
          // A group needs two members; one that is left with a single member dissolves.
          if (members.size() < 2) return std::nullopt;
          return Op::GroupPlacements{.group = new_object(), .members = members};
        }
        case 2: return Op::LockPlacement{.id = item.id, .locked = true};
        default:
          // The note is placed in the same container as the item whose object it targets.
          return Op::CreateObject{.id = new_object(),
                                  .content = AnnotationContent{.target = item.object, .text = "look"},
                                  .placement = PlacementRequest{.id = new_placement(), .container = item.container,
                                                                .geometry = somewhere()}};
      }
    }
    case 9: {  // an agent binding, a machine
      if (chance(50)) {
        // The counter is raised while the machine id is built and then read again for the folder,
        // so both carry the same number, as in mch_g7 with /src/7. This relies on the members
        // being initialised in the order written.
        return Op::PlugMachine{.machine = MachineId("mch_g" + std::to_string(++counter_)), .name = "Box",
                               .folder = "/src/" + std::to_string(counter_)};
      }
      std::optional<SessionId> session;
      // When a session is drawn it takes a counter value of its own, and the binding takes the
      // next one, so the two numbers differ here.
      if (chance(60)) session = SessionId("ses_g" + std::to_string(++counter_));
      return Op::BindAgent{.id = BindingId("bnd_g" + std::to_string(++counter_)), .canvas = one_of(canvases),
                           .session = session, .directory = chance(50) ? std::optional<std::string>("/w") : std::nullopt};
    }
    case 10: {  // a text card pointing at a canvas, a mini app or a component
      const std::vector<ObjectId> texts = objects_of<TextContent>();
      if (texts.empty()) return std::nullopt;
      const WorkspaceObject& text = *state_.object(one_of(texts));
      // Starts with a canvas, which an app or component instance may replace. That way there is a
      // target even before the first app exists.
      ObjectId target = one_of(canvases);
      const std::vector<ObjectId> apps = objects_where([](const WorkspaceObject& o) {
        return o.content.holds<MiniAppContent>() || o.content.holds<ComponentInstanceContent>();
      });
      if (!apps.empty() && chance(50)) target = one_of(apps);
      // The counter makes a block id not used before, so the put adds a block and does not replace
      // one already in the document.
      const std::vector<richtext::TextEdit> edits = {
          richtext::Put{"ref" + std::to_string(++counter_), richtext::ObjectReference{target.text()}}};
      // The base version is the one the text has now, so the edit is not made against an outdated
      // document.
      return Op::EditText{.id = text.id, .base_version = text.version, .edits = edits, .group = "g"};
    }
    case 11: {  // an answer, a mini app's saved state, a template in the global scope
      // These kinds are made by the same code that serves them on their own, reached through
      // propose, so their rules are kept in one place.
      switch (pick(3)) {
        case 0: return propose(Kind::answer_question);
        case 1: return propose(Kind::set_mini_app_state);
        default: return propose(Kind::move_component_template_global);
      }
    }
    default: {  // ending a nested canvas's appearance keeps its subtree aside
      // The draw sits inside the filter and is made once for each canvas that has exactly one
      // appearance. The first canvas to pass is taken below, so the number of draws grows with the
      // number of candidates.
      const std::vector<ObjectId> nested = objects_where([this](const WorkspaceObject& o) {
        if (!o.content.holds<CanvasContent>() || o.id == kRoot) return false;
        return state_.placements.appearances(o.id) == 1 && chance(30);
      });
      if (nested.empty()) return std::nullopt;
      return Op::EndCanvasAppearance{.id = nested.front()};
    }
  }
}

// Returns one to several operations meant to be applied together, or an empty batch when the case
// drawn finds no target. Ids made for one operation are kept in local variables, because later
// operations of the batch must name objects that state_ does not hold yet. Some batches are meant
// to be refused, so a caller cannot expect each one to succeed.
Ops World::batch_proposal() {
  const std::vector<ObjectId> canvases = surfaces();
  // Every proposal puts things on a canvas shown once at the top level.
  if (canvases.empty()) return {};
  // Wraps a paragraph in the given number of quotes, from the inside out: quoted(2) is a quote
  // holding a quote holding the paragraph. It works in a loop, so a large depth needs no deep call
  // stack here.
  const auto quoted = [](std::size_t depth) {
    richtext::Block block = richtext::Paragraph{{richtext::Text{"deep", {}}}};
    for (std::size_t i = 0; i < depth; ++i) block = richtext::Blockquote{{std::move(block)}};
    return block;
  };
  // A project that left this host takes nothing but its return; it comes
  // back now and then.
  if (state_.moved_to && chance(30)) {
    // When no return can be proposed, the code goes on to the ordinary cases although the project
    // is away.
    if (auto back = propose(Kind::move_project_into_host)) return {std::move(*back)};
  }
  switch (pick(18)) {
    case 0: {  // a document as deep as markdown reads, or deeper
      const std::vector<ObjectId> texts = objects_of<TextContent>();
      if (texts.empty()) return {};
      const WorkspaceObject& text = *state_.object(one_of(texts));
      // Three neighbouring depths show an error of one around twenty, and 60 lies far beyond them.
      static constexpr std::array<std::size_t, 4> kDepths = {19, 20, 21, 60};
      richtext::Block block = quoted(kDepths[pick(kDepths.size())]);
      if (chance(25)) {
        // A table inside a table cell.
        richtext::Table inner{{richtext::TableRow{{richtext::TableCell{false, {std::move(block)}}}}}};
        // The quoted block was moved into the inner table, so assigning the outer table gives the
        // variable a value again. The quotes now sit two tables deeper than the drawn depth says.
        block = richtext::Table{{richtext::TableRow{{richtext::TableCell{false, {richtext::Block(inner)}}}}}};
      }
      return {Op::EditText{.id = text.id, .base_version = text.version,
                           .edits = {richtext::Put{"deep" + std::to_string(++counter_), std::move(block)}},
                           .group = "typing"}};
    }
    case 1: {  // a card made with a deep document
      // The document has one top-level block and therefore one block id. The depth is 20 or 21, so
      // a card can be created with a document on either side of that step.
      richtext::Document doc{.content = {quoted(chance(50) ? 20 : 21)}, .block_ids = {"b1"}};
      return {Op::CreateObject{.id = new_object(), .label = "deep", .content = TextContent{.doc = std::move(doc)},
                               .placement = PlacementRequest{.id = new_placement(), .container = one_of(canvases),
                                                             .geometry = somewhere()}}};
    }
    case 2: {  // a number that is not finite, or a value nested too deep
      // Locked placements and strokes are left out, since moving those is refused for reasons of
      // their own. What remains tests the broken number alone.
      const std::vector<Placement> movable = placements_where([this](const Placement& p) {
        return p.container && state_.is_canvas(*p.container) && !p.locked && !state_.is_ink(p.object);
      });
      if (chance(50) && !movable.empty()) {
        // The value is drawn before the field: in an assignment C++ evaluates the right side
        // first. The broken geometry thus has not-a-number or infinity in either its width or its
        // x, and the other fields stay ordinary.
        Geometry broken = somewhere();
        (chance(50) ? broken.width : broken.x) = chance(50) ? std::nan("") : INFINITY;
        return {Op::MovePlacement{.id = one_of(movable).id, .geometry = broken}};
      }
      json::Value deep(1);
      // Each round puts the value so far into a new array, which ends as the number 1 inside
      // seventy arrays.
      for (int i = 0; i < 70; ++i) deep = json::Value(json::Array{std::move(deep)});
      const std::vector<ObjectId> apps = objects_of<MiniAppContent>();
      // The nested value is moved away only on the path that returns, so it is still whole when
      // the component case below uses it.
      if (!apps.empty() && chance(40)) return {Op::SetMiniAppState{.id = one_of(apps), .state = std::move(deep)}};
      const std::vector<ObjectId> instances = objects_of<ComponentInstanceContent>();
      if (instances.empty()) return {};
      return {Op::SetComponentState{.id = one_of(instances), .key = "deep", .value = std::move(deep)}};
    }
    case 3: {  // a stroke grouped with a card, then erased
      const ObjectId& canvas = one_of(canvases);
      std::vector<Placement> cards = placements_where([&](const Placement& p) {
        return p.container == canvas && !state_.is_ink(p.object);
      });
      if (cards.empty()) return {};
      const ObjectId stroke = new_object();
      // A stroke's operation names no placement, so the id the reducer will give it is worked out
      // here: the object id with its prefix replaced by plc_. If that rule changed in the reducer,
      // the group below would name a placement that does not exist.
      const PlacementId drawn("plc_" + without_object_prefix(stroke));
      // The stroke must come first, because the group names its placement. Both members stand on
      // the same canvas, which is why the cards were filtered by it.
      Ops batch{Op::CreateStroke{.stroke = {.id = stroke, .canvas = canvas,
                                            .stroke = InkContent{.color = "red", .width = 2, .points = points()}}},
                Op::GroupPlacements{.group = new_object(), .members = {one_of(cards).id, drawn}}};
      // Erasing the stroke leaves the new group with the card alone, so the group has to dissolve
      // within the batch that made it.
      if (chance(50)) batch.push_back(Op::EraseStroke{.id = stroke});
      return batch;
    }
    case 4: {  // erase a stroke, grouped or not
      // Searching the placements and not the objects leaves out strokes that wait in the stash of
      // a canvas that is away.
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
      // The strokes are drawn on the pad made just above, so the pad's creation has to stay in
      // front of them.
      for (const ObjectId& stroke : {first, second}) {
        batch.push_back(Op::CreateStroke{.stroke = {.id = stroke, .canvas = pad,
                                                    .stroke = InkContent{.color = "k", .width = 1, .points = points()}}});
      }
      batch.push_back(Op::GroupPlacements{
          .group = new_object(),
          .members = {PlacementId("plc_" + without_object_prefix(first)), PlacementId("plc_" + without_object_prefix(second))}});
      // Without this step the pad stays in the workspace with its grouped strokes, where the next
      // case can find and delete it later.
      if (chance(40)) batch.push_back(Op::DeleteObject{.id = pad});
      return batch;
    }
    case 6: {  // delete a canvas that holds only strokes
      const std::vector<ObjectId> pads = objects_where([this](const WorkspaceObject& o) {
        if (!o.content.holds<CanvasContent>() || o.id == kRoot) return false;
        // A single placement that is not ink rules the canvas out. An empty canvas passes, since
        // the loop finds nothing to object to, and so does one whose contents all wait in the
        // stash.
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
        // Two conditions are needed: a stash entry, which the loop supplies, and no appearance
        // left. Containers in the stash that are not canvases are passed over.
        if (state_.is_canvas(id) && state_.placements.appearances(id) == 0) away.push_back(id);
      }
      if (away.empty()) return {};
      const ObjectId& canvas = one_of(away);
      std::vector<ObjectId> waiting;
      std::vector<PlacementId> kept;
      // The lookup cannot fail, since the canvas was taken from the keys of this same map. The two
      // lists differ: waiting holds objects that still exist and are not strokes, while kept holds
      // the id of each stashed placement, including those of strokes and of deleted objects.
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
        // Returns at once, so the canvas is not placed again after its own deletion. This is also
        // the path when no card is waiting that could be deleted instead.
        return {Op::DeleteObject{.id = canvas}};
      } else {
        // The canvas placed again drops the deleted card's waiting placement.
        batch.push_back(Op::DeleteObject{.id = one_of(waiting)});
      }
      if (chance(50)) {
        // Placing the canvas again comes last, so the return has to cope with whatever the first
        // operation did to the stash or to the canvas.
        batch.push_back(Op::PlaceObject{.id = new_placement(), .object = canvas, .container = kRoot,
                                        .geometry = somewhere()});
      }
      return batch;
    }
    case 8: {  // a canvas with its groups leaves the project
      std::vector<ObjectId> movable;
      for (const ObjectId& id : canvases) {
        // The root is left out, so this case moves only canvases other than the root.
        if (id != kRoot) movable.push_back(id);
      }
      if (movable.empty()) return {};
      return {Op::MoveCanvasOutOfProject{.canvas = one_of(movable), .project = kProject,
                                         .into = ProjectId("prj_there")}};
    }
    case 9: {  // a canvas arrives with placements naming groups nobody carried
      const ObjectId canvas = new_object();
      // The records describe the canvas as it stood in the other project: they carry that
      // project's id throughout, while the operation below names the project it arrives in.
      CanvasSubtree records;
      records.objects.push_back(WorkspaceObject{.id = canvas, .project = ProjectId("prj_there"),
                                                .kind = ObjectKind("canvas"), .label = "Visitor",
                                                .content = CanvasContent{}, .version = 2});
      const ObjectId shared_group = new_object(), lone_group = new_object();
      // Between one and three cards, so the group id they name may come with one, two or three
      // members.
      const std::size_t cards = 1 + pick(3);
      for (std::size_t i = 0; i < cards; ++i) {
        const ObjectId card = new_object();
        records.objects.push_back(WorkspaceObject{.id = card, .project = ProjectId("prj_there"),
                                                  .kind = ObjectKind("code"), .content = CodeContent{.text = "v"}});
        // The last card may name a group of its own. With three cards that gives two in one group
        // and one in the other; with a single card the group has one member either way. Neither
        // group object is added to the records, so the arriving canvas names groups that do not
        // come with it.
        records.placements.push_back(Placement{.id = new_placement(), .project = ProjectId("prj_there"),
                                               .container = canvas, .object = card, .geometry = somewhere(),
                                               .group = i + 1 == cards && chance(50) ? lone_group : shared_group});
      }
      return {Op::MoveCanvasIntoProject{.canvas = canvas, .project = kProject,
                                        .from = {.project = ProjectId("prj_there"), .placement = PlacementId("plc_far")},
                                        .placement = new_placement(), .records = std::move(records)}};
    }
    case 10: {  // a template grouped on a canvas leaves for another project
      // The cast gives null for an object of another kind, so comparing with null keeps only the
      // placements that show a template.
      const std::vector<Placement> shown = placements_where([this](const Placement& p) {
        return content_as<ComponentTemplateContent>(state_.object(p.object)) != nullptr;
      });
      if (shown.empty()) return {};
      const Placement& tpl = one_of(shown);
      Ops batch;
      // A group needs members from one container, so only neighbours in the template's own
      // container count, without the template's placement itself.
      std::vector<Placement> neighbours = placements_where([&](const Placement& p) {
        return p.container == tpl.container && p.id != tpl.id;
      });
      if (!neighbours.empty() && chance(70)) {
        batch.push_back(Op::GroupPlacements{.group = new_object(), .members = {tpl.id, one_of(neighbours).id}});
      }
      // Comes after the grouping, so the template leaves while its placement is a member and the
      // group loses one of its two.
      batch.push_back(Op::MoveComponentTemplateIntoProject{.id = tpl.object, .project = ProjectId("prj_there")});
      return batch;
    }
    case 11: {  // group two cards inside a nested canvas, then end its appearance
      // Two placements inside are required, since the group made below takes its two members from
      // them.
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
      // The group has to exist before the appearance ends. Both its members then go to the stash
      // together, and the group dissolves with them.
      return {Op::GroupPlacements{.group = new_object(), .members = members},
              Op::EndCanvasAppearance{.id = canvas}};
    }
    case 12: {  // a question asked and answered with a card, the card, the question or the answer's line going
      // Questions are left out, so the card offered as an answer is an ordinary card and not
      // another question.
      const std::vector<ObjectId> cards = objects_where([this](const WorkspaceObject& o) {
        return is_card(o) && !o.content.holds<QuestionContent>();
      });
      if (cards.empty()) return {};
      const ObjectId card = one_of(cards);
      const ObjectId question = new_object();
      QuestionContent asked = some_question();
      // The answer below repeats this label and this card, so it matches an option the question
      // really offers. The two places have to be changed together.
      asked.options.push_back(QuestionOption(QuestionCandidate{.label = "this", .object = card}));
      Ops batch{Op::CreateObject{.id = question, .label = "Ask", .content = std::move(asked),
                                 .placement = PlacementRequest{.id = new_placement(), .container = one_of(canvases),
                                                               .geometry = somewhere(), .transient = chance(30)}},
                Op::AnswerQuestion{.id = question,
                                   .answer = QuestionAnswer{.option = "this", .object = card,
                                                            .answered_at = log_.time_of(log_.next_seq)}}};
      // What follows the answer: the chosen card goes, the question goes, the relation that links
      // them goes, a second answer comes, or nothing more happens. The relation is made by
      // answering, so its id is worked out from the question and not drawn here.
      switch (pick(5)) {
        case 0: batch.push_back(Op::DeleteObject{.id = card}); break;
        case 1: batch.push_back(Op::DeleteObject{.id = question}); break;
        case 2: batch.push_back(Op::DeleteRelation{.id = answers_relation(question)}); break;
        case 3:  // answered again: the first answer stands
          batch.push_back(Op::AnswerQuestion{.id = question,
                                             .answer = QuestionAnswer{.text = "second", .answered_at = log_.time_of(0)}});
          break;
        default: break;
      }
      return batch;
    }
    case 13: {  // a template going to the global scope and back, or leaving with an instance placed
      const std::vector<Placement> shown = placements_where([this](const Placement& p) {
        return content_as<ComponentTemplateContent>(state_.object(p.object)) != nullptr;
      });
      if (shown.empty()) return {};
      const WorkspaceObject& tpl = *state_.object(one_of(shown).object);
      // The operation carries the template's content, provenance and version as they are now,
      // since the global scope receives the whole record and not just an id.
      Ops batch{Op::MoveComponentTemplateGlobal{.id = tpl.id, .label = tpl.label,
                                                .template_ = tpl.content.get<ComponentTemplateContent>(),
                                                .provenance = tpl.provenance, .version = tpl.version}};
      // Stands between the two moves on purpose: when the template then goes to the other project,
      // an instance of it is already placed here, which is a reason to refuse the move.
      if (chance(50)) {
        batch.push_back(Op::CreateObject{
            .id = new_object(), .label = "use",
            .content = ComponentInstanceContent{.template_ = tpl.id, .version = 1, .props = some_value()},
            .placement = PlacementRequest{.id = new_placement(), .container = one_of(canvases), .geometry = somewhere()}});
      }
      if (chance(60)) {
        // The target is this project or another one, so the batch either undoes the first move or
        // sends the template away for good.
        batch.push_back(Op::MoveComponentTemplateIntoProject{.id = tpl.id,
                                                             .project = chance(60) ? kProject : ProjectId("prj_there")});
      }
      return batch;
    }
    case 14: {  // the project leaves this host, and comes back in the same batch or not
      Ops batch;
      // The three steps are drawn separately and each may be absent. An operation in the middle
      // that follows the leaving meets a project that takes nothing but its return, and it was
      // proposed from the state before the project left.
      if (auto out = propose(Kind::move_project_out_of_host)) batch.push_back(std::move(*out));
      if (chance(40)) {
        if (auto op = propose(static_cast<Kind>(pick(kKinds)))) batch.push_back(std::move(*op));
      }
      if (chance(50)) {
        if (auto back = propose(Kind::move_project_into_host)) batch.push_back(std::move(*back));
      }
      return batch;
    }
    case 15: {  // a card made an addressed document, which takes block edits only from then on
      // A text card qualifies only while it has no document, since one that has it is past the
      // change this case is about.
      const std::vector<ObjectId> cards = objects_where([](const WorkspaceObject& o) {
        return o.content.holds<CodeContent>() || o.content.holds<QuestionContent>() ||
               o.content.holds<FileContent>() || o.content.holds<AttachmentContent>() ||
               (o.content.holds<TextContent>() && !o.content.get<TextContent>().doc);
      });
      if (cards.empty()) return {};
      return {Op::UpdateObject{.id = one_of(cards), .content = some_text()}};
    }
    default: {  // ordinary operations, one to three
      Ops batch;
      const std::size_t n = 1 + pick(3);
      // The operations are chosen independently from the same state, so they may clash, for
      // instance by deleting an object that another one edits. A proposal that finds no target is
      // skipped, which makes the batch shorter than n and possibly empty.
      for (std::size_t i = 0; i < n; ++i) {
        if (auto op = propose(static_cast<Kind>(pick(kKinds)))) batch.push_back(std::move(*op));
      }
      return batch;
    }
  }
}

// Makes one operation of the given kind from what state_ holds now. Nothing is returned when a
// needed target is missing or the draw picks an unsuitable one. Several cases filter out targets
// whose change would be refused or could not be undone, so loosening a filter changes what callers
// may expect of the result.
std::optional<Op> World::proposal(Kind kind) {
  const std::vector<ObjectId> canvases = surfaces();
  switch (kind) {
    case Kind::edit_text: {
      const std::vector<ObjectId> texts = objects_of<TextContent>();
      if (texts.empty()) return std::nullopt;
      const WorkspaceObject& text = *state_.object(one_of(texts));
      // Asks for document() and not the stored doc, because a text card may have no stored
      // document and still needs blocks to name.
      const richtext::Document document = text.content.get<TextContent>().document();
      const std::vector<std::string> ids = document.ids();
      std::vector<richtext::TextEdit> edits;
      // Four edits: replace a block that exists, put a block under a new id, remove a block, or
      // turn the order of the blocks around.
      switch (pick(4)) {
        case 0:
          edits.push_back(richtext::Put{one_of(ids), richtext::Paragraph{{richtext::Text{"typed", {}}}}});
          break;
        case 1:
          edits.push_back(richtext::Put{"n" + std::to_string(++counter_),
                                        richtext::Paragraph{{richtext::Text{"new", {}}}}});
          break;
        case 2:
          // The last block is not removed, so the document keeps at least one.
          if (ids.size() < 2) return std::nullopt;
          edits.push_back(richtext::Remove{one_of(ids)});
          break;
        default: {
          // The new order lists all block ids once, from last to first. With a single block it is
          // the order already in force.
          std::vector<std::string> order(ids.rbegin(), ids.rend());
          edits.push_back(richtext::Order{order});
        }
      }
      return Op::EditText{.id = text.id, .base_version = text.version,
                          .label = chance(30) ? std::optional<std::string>("retitled") : std::nullopt,
                          .edits = std::move(edits), .group = "typing"};
    }
    case Kind::create_object: {
      // This draw and the next are made in turn: first a relation, then a canvas at the top level,
      // otherwise a text card on a canvas. The relation is given neither a label nor a placement.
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
      // Groups, templates and folders are not updated through this kind, so they are filtered out
      // before the draw.
      const std::vector<ObjectId> targets = objects_where([](const WorkspaceObject& o) {
        return !o.content.holds<GroupContent>() &&
               !o.content.holds<ComponentTemplateContent>() &&
               !o.content.holds<FolderContent>();
      });
      const WorkspaceObject& object = *state_.object(one_of(targets));
      // Starts from the present content, so a kind without a branch below, such as an annotation,
      // is sent back with its content unchanged.
      Op::UpdateObject update{.id = object.id, .content = object.content};
      if (const auto* text = object.content.get_if<TextContent>()) {
        // A text with addressed blocks keeps its document and has at most its fit flag set. A text
        // without them is turned into code instead.
        if (text->doc && !text->doc->block_ids.empty()) {
          if (chance(50)) update.content = TextContent{.doc = text->doc, .fit = true};
        } else {
          update.content = CodeContent{.text = "from text"};
        }
      } else if (object.content.holds<CodeContent>()) {
        update.content = TextContent{.text = "from code"};
      } else if (auto* ink = object.content.get_if<InkContent>()) {
        // A copy is changed, since the object in the state may only be read. The points stay the
        // same and only the colour differs.
        InkContent recoloured = *ink;
        recoloured.color = "blue";
        update.content = recoloured;
      } else if (object.content.holds<CanvasContent>()) {
        update.content = CanvasContent{.layout = CanvasLayout{.overlap = Overlap::refused}};
      } else if (auto* relation = object.content.get_if<RelationContent>()) {
        RelationContent changed = *relation;
        // Only the kind of the relation changes; both ends and the other fields are copied from
        // the present one.
        changed.kind = RelationKind("blocks");
        update.content = changed;
      } else if (auto* instance = object.content.get_if<ComponentInstanceContent>()) {
        ComponentInstanceContent changed = *instance;
        changed.props = chance(50) ? json::Value(std::string("q")) : some_value();
        update.content = changed;
      } else if (auto* question = object.content.get_if<QuestionContent>()) {
        // Asked again, answered or not, or turned into another card.
        if (chance(25)) {
          update.content = some_card();
        } else {
          QuestionContent changed = *question;
          changed.prompt += " again";
          // Dropping the answer makes the question open again. In the other half of the cases the
          // answer stays, although the prompt it was given to has changed.
          if (chance(50)) changed.answer.reset();
          update.content = std::move(changed);
        }
      } else if (auto* app = object.content.get_if<MiniAppContent>()) {
        // A new document supersedes the current one.
        update.content = app->superseded_by(some_blob("text/html"));
      } else if (auto* file = object.content.get_if<FileContent>()) {
        FileContent changed = *file;
        changed.hash = std::string(64, 'b');
        update.content = chance(20) ? some_card() : ObjectContent(std::move(changed));
      } else if (auto* image = object.content.get_if<ImageContent>()) {
        ImageContent changed = *image;
        changed.alt = chance(50) ? std::optional<std::string>("another") : std::nullopt;
        update.content = std::move(changed);
      } else if (object.content.holds<AttachmentContent>()) {
        update.content = chance(50) ? ObjectContent(AttachmentContent{.blob = some_blob("text/plain")}) : some_card();
      }
      // A card made an addressed document has no undo (see the batches): here
      // it becomes text as an agent writes it.
      if (const auto* made = update.content.get_if<TextContent>(); made != nullptr && made->doc &&
          !made->doc->block_ids.empty() && !object.content.holds<TextContent>()) {
        // Only a card that was not text before is affected; a text card keeps the document chosen
        // above.
        update.content = TextContent{.text = "made text"};
      }
      // Strokes and relations carry no name, so a label is not offered for them.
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
        // The root is kept out along with containers that have a stash and objects waiting in one.
        if (o.id == kRoot || state_.departed.contains(o.id) || state_.waits_in_departed(o.id)) return false;
        const auto* note = o.content.get_if<AnnotationContent>();
        // The target is looked up among all objects and not just those shown, so a note on a
        // stashed card still qualifies unless the note itself waits in a stash.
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
            // Having no appearance is what counts here, whether or not something waits in the
            // canvas's stash.
            return o.content.holds<CanvasContent>() && state_.placements.appearances(o.id) == 0;
          });
          if (away.empty()) return std::nullopt;
          // The id is needed before the filter, because the trial below is run on the complete
          // operation.
          const PlacementId id = new_placement();
          // Asks for the inverse of each return and drops the canvases that have none. The trial
          // operation must stay the same as the one returned below, with the same id and no
          // container, or the check would speak for a different operation.
          std::erase_if(away, [&](const ObjectId& canvas) {
            return !inverse::invert(Op::PlaceObject{.id = id, .object = canvas}, state_).has_value();
          });
          if (away.empty()) return std::nullopt;
          return Op::PlaceObject{.id = id, .object = one_of(away)};
        }
        default: {  // a canvas shown once more, on the root
          // The root is one of the surfaces, so two are needed for another canvas to be there. The
          // draw may still hit the root, which cannot be placed on itself, and then nothing is
          // proposed.
          if (canvases.size() < 2) return std::nullopt;
          const ObjectId& canvas = one_of(canvases);
          if (canvas == kRoot) return std::nullopt;
          return Op::PlaceObject{.id = new_placement(), .object = canvas, .container = kRoot,
                                 .geometry = somewhere()};
        }
      }
    }
    case Kind::move_placement: {
      // Locked placements, strokes and placements outside a canvas are left out, so the move
      // concerns an item that has a free position.
      const std::vector<Placement> movable = placements_where([this](const Placement& p) {
        return p.container && state_.is_canvas(*p.container) && !p.locked && !state_.is_ink(p.object);
      });
      if (movable.empty()) return std::nullopt;
      return Op::MovePlacement{.id = one_of(movable).id, .geometry = somewhere()};
    }
    case Kind::remove_placement: {
      // A locked appearance has to be unlocked before it is removed, and strokes go through their
      // own erase operation.
      const std::vector<Placement> removable =
          placements_where([this](const Placement& p) { return !p.locked && !state_.is_ink(p.object); });
      if (removable.empty()) return std::nullopt;
      return Op::RemovePlacement{.id = one_of(removable).id};
    }
    case Kind::end_canvas_appearance: {
      const std::vector<ObjectId> shown = objects_where([this](const WorkspaceObject& o) {
        // Folders are taken as well as canvases, but only with exactly one appearance. With two
        // there would be no single one to end, and with none there would be nothing to end.
        return (o.content.holds<CanvasContent>() || o.content.holds<FolderContent>()) &&
               state_.placements.appearances(o.id) == 1;
      });
      if (shown.empty()) return std::nullopt;
      return Op::EndCanvasAppearance{.id = one_of(shown)};
    }
    case Kind::lock_placement: {
      const std::vector<Placement> all = placements_where([](const Placement&) { return true; });
      const Placement& placement = one_of(all);
      // Flips the present state, so the operation changes something whichever way the placement
      // stands.
      return Op::LockPlacement{.id = placement.id, .locked = !placement.locked};
    }
    case Kind::group_placements: {
      const std::vector<Placement> items = on_canvases();
      if (items.empty()) return std::nullopt;
      const Placement& first = one_of(items);
      // The first item is a member from the start, and the loop skips it by id so that it is not
      // listed twice. The others must stand in the same container.
      std::vector<PlacementId> members{first.id};
      for (const Placement& other : items) {
        if (other.id != first.id && other.container == first.container && chance(50)) members.push_back(other.id);
      }
      if (members.size() < 2) return std::nullopt;
      // The new id is drawn even when an existing group takes its place below, so the id goes
      // unused in that case.
      ObjectId group = new_object();
      // Sometimes an existing group of the same container grows.
      for (const ObjectId& existing : objects_of<GroupContent>()) {
        // The check for members comes before front(), which needs a list that is not empty. The
        // loop does not stop at the first match, so when several groups in the container are
        // drawn, the last one is used.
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
      // The list is taken from the placement's own container and so holds at least that placement,
      // which is why the draw from it needs no check.
      const std::vector<PlacementId> list = state_.seat_list(placement.container);
      if (chance(70)) before = one_of(list);
      // A placement cannot stand before itself, so drawing itself turns into a move that names no
      // neighbour.
      if (before == placement.id) before.reset();
      return Op::MoveSeat{.placement = placement.id, .before = before};
    }
    case Kind::plug_machine:
      return Op::PlugMachine{.machine = MachineId("mch_p" + std::to_string(++counter_)), .name = "Lap",
                             .folder = "/home", .repository = chance(50) ? std::optional<std::string>("r") : std::nullopt};
    case Kind::unplug_machine: {
      if (state_.machines.size() == 0) return std::nullopt;
      // Picks by position, so the check for an empty list above has to stay in front of it.
      return Op::UnplugMachine{.machine = state_.machines[pick(state_.machines.size())].id};
    }
    case Kind::create_relation: {
      const std::vector<ObjectId> cards = objects_where([this](const WorkspaceObject& o) { return is_card(o); });
      // One card is enough here, and then both ends are that card, whereas growing_step asks for
      // two.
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
      // Without this draw the operation goes out with no value at all. Only two keys are in use,
      // so later operations often meet a key that was set before.
      if (chance(75)) value = json::Value(static_cast<double>(pick(10)));
      return Op::SetComponentState{.id = one_of(instances), .key = chance(50) ? "count" : "open", .value = value};
    }
    case Kind::move_canvas_into_project: {
      const ObjectId canvas = new_object();
      const ObjectId card = new_object();
      const ProjectId there("prj_there");
      CanvasSubtree records;
      // The canvas and its card are recorded under the project they come from, each with a version
      // above one, as objects that were changed before they arrived.
      records.objects.push_back(WorkspaceObject{.id = canvas, .project = there, .kind = ObjectKind("canvas"),
                                                .label = "Visitor", .content = CanvasContent{}, .version = 3});
      records.objects.push_back(WorkspaceObject{.id = card, .project = there, .kind = ObjectKind("code"),
                                                .label = "inside", .content = CodeContent{.text = "x"}, .version = 2});
      records.placements.push_back(Placement{.id = new_placement(), .project = there, .container = canvas,
                                             .object = card, .geometry = somewhere()});
      if (chance(50)) {
        // The counter is raised for the binding's id and read again for the session, so the two
        // share a number. The same order of initialisation is relied on as for the machines above.
        records.bindings.push_back(AgentBinding{.id = BindingId("bnd_v" + std::to_string(++counter_)),
                                                .project = there, .canvas = canvas,
                                                .session = SessionId("ses_v" + std::to_string(counter_))});
      }
      std::optional<ObjectId> container;
      const std::vector<ObjectId> shelves = folders();
      if (!shelves.empty() && chance(40)) container = one_of(shelves);
      std::optional<PlacementId> before;
      // The neighbour comes from the container just chosen, since a seat exists only within its
      // own list. A folder may be empty, so the list is checked before drawing from it.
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
      // All annotations qualify, delivered or not, so a second delivery of the same note can be
      // proposed.
      const std::vector<ObjectId> notes = objects_of<AnnotationContent>();
      if (notes.empty()) return std::nullopt;
      return Op::DeliverAnnotation{.id = one_of(notes)};
    }
    case Kind::set_canvas_emoji:
      return Op::SetCanvasEmoji{.canvas = one_of(canvases),
                                .emoji = chance(70) ? std::optional<std::string>("\U0001F4CC") : std::nullopt};
    case Kind::set_project_name:
      // There are ten numbered names, so the one already in force can be set again. The other form
      // has a blank at each end.
      return Op::SetProjectName{.name = chance(80) ? "Project " + std::to_string(pick(10)) : " spaced "};
    case Kind::answer_question: {
      // Open questions mostly; an answered one keeps its first answer.
      std::vector<ObjectId> questions = objects_where([](const WorkspaceObject& o) {
        const auto* question = o.content.get_if<QuestionContent>();
        return question != nullptr && !question->answer;
      });
      // Falls back to all questions when none is open, and now and then even when one is. The draw
      // that follows needs at least one question in the workspace.
      if (questions.empty() || chance(15)) questions = objects_of<QuestionContent>();
      const WorkspaceObject& object = *state_.object(one_of(questions));
      const QuestionContent& question = object.content.get<QuestionContent>();
      QuestionAnswer answer{.answered_at = log_.time_of(log_.next_seq)};
      // A candidate fills both the option and the object, while an option that is plain text fills
      // only the option. The object is copied from the same candidate, so the two agree unless the
      // next step replaces the object.
      if (!question.options.empty() && chance(70)) {
        const QuestionOption& option = one_of(question.options);
        if (const auto* candidate = std::get_if<QuestionCandidate>(&option)) {
          answer.option = candidate->label;
          answer.object = candidate->object;
        } else {
          answer.option = std::get<std::string>(option);
        }
      }
      if (chance(20)) {
        // Another card than those offered, or one that is gone.
        const std::vector<ObjectId> cards = objects_where([this](const WorkspaceObject& o) { return is_card(o); });
        // Replaces the object but not the option, so an answer may name one option and point at a
        // different card. With no cards to draw from, the id of a missing object is used.
        answer.object = chance(70) && !cards.empty() ? one_of(cards) : ObjectId("obj_gone");
      }
      // Where free text is allowed, it is added whenever nothing else was chosen, so such an
      // answer is not empty. Where it is not allowed, the answer may remain without option, object
      // and text.
      if (question.allow_free_text && (chance(40) || (!answer.option && !answer.object))) answer.text = "in my words";
      return Op::AnswerQuestion{.id = object.id, .answer = std::move(answer)};
    }
    case Kind::set_mini_app_state:
      // Needs at least one mini app in the workspace, since the target is drawn without a check.
      return Op::SetMiniAppState{.id = one_of(objects_of<MiniAppContent>()), .state = some_value()};
    case Kind::dismiss_suggestion:
      // Five repository names are in use, so the same suggestion can be dismissed twice. The other
      // form consists of white space only.
      return Op::DismissSuggestion{.repo = chance(90) ? "git@host:team/repo" + std::to_string(pick(5)) : " \t"};
    case Kind::move_project: {
      static const std::array<ProjectId, 3> kProjects = {kProject, ProjectId("prj_there"), ProjectId("prj_third")};
      const ProjectId& moving = kProjects[pick(kProjects.size())];
      std::optional<ProjectId> before;
      // Drawn from the same three projects without leaving out the one being moved, so a project
      // may be asked to stand before itself.
      if (chance(70)) before = kProjects[pick(kProjects.size())];
      return Op::MoveProject{.project = moving, .before = before};
    }
    case Kind::move_component_template_global: {
      // A template of this project, one already global, or one the global
      // scope learns from another project.
      const std::vector<ObjectId> templates = objects_of<ComponentTemplateContent>();
      // Without a template, or now and then with one, a template unknown here is made up, as if it
      // came from another project.
      if (templates.empty() || chance(25)) {
        ComponentTemplateContent tpl{.name = "shared", .versions = {ComponentTemplateVersion{.source = "export default 2"}}};
        // The second version adds what the first lacks: an upgrade, a schema and an example with
        // props and state. Templates with one version and with two both occur.
        if (chance(50)) {
          // A schema is never null: read back, a null schema is none.
          json::Value schema = some_value();
          if (schema.is_null()) schema = json::Value(json::Object{{"type", json::Value("object")}});
          tpl.versions.push_back(ComponentTemplateVersion{
              .source = "export default 3", .upgrade = "(p) => p", .props_schema = std::move(schema),
              .example = ComponentExample{.props = some_value(), .state = {{"k", some_value()}}}});
        }
        // The version is usually between 1 and 5, but at times the largest a 32-bit unsigned
        // number can hold. Adding one to that wraps around to 0, so the top of the range is
        // covered too.
        return Op::MoveComponentTemplateGlobal{
            .id = new_object(), .label = "Shared", .template_ = std::move(tpl),
            .provenance = Provenance{.actor = Actor::agent(SessionId("ses_far"), RuntimeId("codex")),
                                     .created_at = log_.time_of(0)},
            .version = chance(10) ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(1 + pick(5))};
      }
      // The template may already be global, in which case the operation repeats what the global
      // scope has.
      const WorkspaceObject& object = *state_.object(one_of(templates));
      return Op::MoveComponentTemplateGlobal{.id = object.id, .label = object.label,
                                             .template_ = object.content.get<ComponentTemplateContent>(),
                                             .provenance = object.provenance, .version = object.version};
    }
    case Kind::move_component_template_into_project: {
      // Mostly a global template taken into this project; now and then one
      // that leaves for another project (refused while an instance of it
      // stays here).
      std::vector<ObjectId> templates = objects_where([](const WorkspaceObject& o) {
        return o.content.holds<ComponentTemplateContent>() && o.project == global_project();
      });
      // When no template is global, those of this project stand in. The draw below needs at least
      // one template of either sort.
      if (templates.empty() || chance(20)) templates = objects_of<ComponentTemplateContent>();
      return Op::MoveComponentTemplateIntoProject{.id = one_of(templates),
                                                  .project = chance(75) ? kProject : ProjectId("prj_there")};
    }
    case Kind::move_project_out_of_host: {
      Place into = Place::Cloud{};
      if (chance(50)) into = Place::Machine{.machine = MachineId("mch_far"), .name = "Far box"};
      // Now and then the operation names a project that is not this one, so the mismatch is
      // covered as well.
      return Op::MoveProjectOutOfHost{.project = chance(85) ? kProject : ProjectId("prj_there"), .into = into};
    }
    case Kind::move_project_into_host: {
      Place from = Place::Cloud{};
      if (chance(50)) from = Place::Machine{.machine = MachineId("mch_far"), .name = "Far box"};
      return Op::MoveProjectIntoHost{.project = chance(85) ? kProject : ProjectId("prj_there"),
                                     .from = ProjectOrigin{.log = LogId("log_far"), .place = from}};
    }
    case Kind::set_project_context:
      // Path and repository are drawn separately, so either one can be set alone, and both can be
      // absent.
      return Op::SetProjectContext{
          .path = chance(70) ? std::optional<std::string>("/home/me/p" + std::to_string(pick(5))) : std::nullopt,
          .repo = chance(50) ? std::optional<std::string>("git@host:me/p") : std::nullopt};
    case Kind::set_project_mark: {
      if (chance(20)) return Op::SetProjectMark{};
      if (chance(40)) return Op::SetProjectMark{.mark = ProjectMark(ImageMark{.blob = some_blob("image/png")})};
      BuiltMark built{.gradient = "sunset", .glyph = chance(50) ? "P" : "\U0001F680"};
      // The icon elements are optional. The second element has no attributes, so the empty list is
      // covered along with the filled one.
      if (chance(50)) {
        built.node = std::vector<IconElement>{
            IconElement{.tag = "path", .attrs = {{"d", "M0 0L1 1"}, {"stroke", "#fff"}}}, IconElement{.tag = "g"}};
      }
      return Op::SetProjectMark{.mark = ProjectMark(std::move(built))};
    }
    case Kind::create_stroke:
      // Sets the tool and the pressure flag, which the strokes of growing_step leave at their
      // defaults, so both forms of ink turn up.
      return Op::CreateStroke{.stroke = {.id = new_object(), .canvas = one_of(canvases),
                                         .stroke = InkContent{.tool = InkTool::highlighter, .color = "green",
                                                              .width = 4, .pressure_real = true, .points = points()}}};
    case Kind::erase_stroke: {
      // A stroke without an appearance waits in the stash of a canvas that is away and is not
      // drawn for erasing.
      const std::vector<ObjectId> strokes = objects_where([this](const WorkspaceObject& o) {
        return o.content.holds<InkContent>() && state_.placements.appearances(o.id) > 0;
      });
      if (strokes.empty()) return std::nullopt;
      return Op::EraseStroke{.id = one_of(strokes)};
    }
    case Kind::bind_agent:
      // The session, when there is one, reuses the number the binding's id has just taken, so
      // bnd_p7 goes with ses_p7.
      return Op::BindAgent{.id = BindingId("bnd_p" + std::to_string(++counter_)), .canvas = one_of(canvases),
                           .session = chance(50) ? std::optional(SessionId("ses_p" + std::to_string(counter_)))
                                                 : std::nullopt};
    case Kind::attach_session:
    case Kind::detach_session:
    case Kind::end_binding: {
      std::vector<BindingId> bindings;
      for (const auto& [id, binding] : state_.bindings) {
        // Detaching needs a binding that has a session. Attaching and ending take any binding, so
        // a session may be attached where another one already is.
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
    // Not a kind that can be made. Listing it completes the switch, and it leads to the empty
    // result below.
    case Kind::count: break;
  }
  return std::nullopt;
}

}  // namespace corvane::reducer::generator
