// Properties of the reducer over generated projects: every inverse takes
// its operation back, replaying a log is deterministic (also from a
// checkpoint taken midway), and a refused batch leaves the state it was
// given untouched.
//
// A seeded generator grows a rich project by applying operations the way
// the event store does (validate, invert against the state just before,
// apply as a logged event, then the whole-batch check), and proposes valid
// operations of every kind that has an inverse.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/ink_codec/points_blob.hpp"
#include "corvane/json/json.hpp"
#include "corvane/reducer/checkpoint.hpp"
#include "corvane/reducer/inverse.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::reducer {
namespace property_test {

using namespace protocol;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;

const ProjectId kProject("prj_prop");
const ObjectId kRoot("obj_root");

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
std::expected<Landed, ReducerError> apply_batch(WorkspaceState& state, const Ops& ops, const Actor& actor,
                                                Log& log) {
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
    WorkspaceEvent event{.seq = seq, .project = kProject, .actor = actor, .at = log.time_of(seq),
                         .payload = EventPayload::Op{.op = op}};
    ++seq;
    landed.delta.merge(work.apply(event));
    events.push_back(std::move(event));
  }
  if (auto checked = work.validate_batch(landed.delta, state); !checked) return std::unexpected(checked.error());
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

std::string show(const Ops& ops) {
  std::string out;
  for (const Op& op : ops) out += json::to_text(op) + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// What an undo restores. Undo is made of ordinary operations, so records it
// brings back are new records (a new provenance, version 1) and records it
// changes back count a new version; the bookkeeping of recent activity,
// pins, arrivals and a person's pending edits follows the undo like any
// other edit; a placement placed again keeps its place in its container's
// list, while the interleaving of different containers in the one seat
// order is not part of what anyone sees; a text card reads as its blocks,
// whether stored as markdown or as an addressed document; and a machine
// plugged again joins the end of the list.
std::string normal_form(const WorkspaceState& state) {
  // One record per line, so a difference shows as the lines that differ.
  std::string out;
  const auto line = [&out](const auto& record) { out += json::to_text(record) + "\n"; };
  for (const auto& [id, shared] : state.objects) {
    WorkspaceObject object = *shared;
    object.version = 0;
    object.updated_at = Timestamp();
    object.provenance = Provenance{};
    if (auto* text = std::get_if<TextContent>(&object.content)) {
      richtext::Document document = text->document();
      document.block_ids = document.ids();
      text->doc = std::move(document);
      text->text.reset();
    }
    line(object);
  }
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
    for (const Placement& placement : stash) {
      if (state.objects.contains(placement.object)) line(placement);
    }
  }
  line(state.project_record());
  return out;
}

// The lines only one of two normal forms holds, or where their order first
// differs when they hold the same lines.
std::string difference(const std::string& expected, const std::string& found) {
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
// The generator.

enum class Kind : std::size_t {
  edit_text, create_object, update_object, delete_object, place_object, move_placement,
  remove_placement, end_canvas_appearance, lock_placement, group_placements, ungroup, move_seat,
  plug_machine, unplug_machine, create_relation, delete_relation, set_component_state,
  move_canvas_into_project, create_stroke, erase_stroke, bind_agent, attach_session,
  detach_session, end_binding, count
};
constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::count);
constexpr std::array<const char*, kKinds> kKindNames = {
    "edit_text", "create_object", "update_object", "delete_object", "place_object", "move_placement",
    "remove_placement", "end_canvas_appearance", "lock_placement", "group_placements", "ungroup",
    "move_seat", "plug_machine", "unplug_machine", "create_relation", "delete_relation",
    "set_component_state", "move_canvas_into_project", "create_stroke", "erase_stroke", "bind_agent",
    "attach_session", "detach_session", "end_binding"};

class World {
 public:
  explicit World(std::uint32_t seed) : rng_(seed), state_(WorkspaceState::empty(kProject, kRoot)) {}

  WorkspaceState& state() { return state_; }
  Log& log() { return log_; }
  std::mt19937& rng() { return rng_; }

  Actor actor() {
    switch (pick(3)) {
      case 0: return Actor::human("web");
      case 1: return Actor::agent(SessionId("ses_agent"), RuntimeId("claude"));
      default: return Actor::system();
    }
  }

  // Grows the project by `steps` operations (the refused ones are dropped).
  void grow(std::size_t steps) {
    for (std::size_t i = 0; i < steps; ++i) {
      std::optional<Op> op = build_step();
      if (!op) continue;
      (void)apply_batch(state_, {*op}, actor(), log_);
    }
  }

  // A valid-looking operation of the kind against the present state, or
  // none when the state offers nothing to build it from.
  std::optional<Op> propose(Kind kind);

  // A batch of one to three operations: mostly ordinary ones, sometimes
  // shapes that once broke a rule the reducer must keep (documents nested
  // too deep, numbers that are not finite, grouped strokes erased, canvases
  // with groups moving or coming back, canvases deleted while they wait).
  Ops propose_batch();

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class T>
  const T& one_of(const std::vector<T>& items) { return items[pick(items.size())]; }

  ObjectId new_object() { return ObjectId("obj_g" + std::to_string(++counter_)); }
  PlacementId new_placement() { return PlacementId("plc_g" + std::to_string(++counter_)); }
  Geometry somewhere() {
    return Geometry{.x = static_cast<double>(pick(2000)), .y = static_cast<double>(pick(2000)),
                    .width = 40 + static_cast<double>(pick(200)), .height = 30 + static_cast<double>(pick(100)),
                    .z = static_cast<std::int32_t>(pick(10))};
  }
  std::string points() {
    std::vector<ink_codec::InkPoint> stroke;
    const std::size_t n = 1 + pick(6);
    for (std::size_t i = 0; i < n; ++i) {
      stroke.push_back(ink_codec::InkPoint{.x = static_cast<double>(pick(500)), .y = static_cast<double>(pick(500)),
                                           .pressure = 0.5});
    }
    return *ink_codec::encode(stroke);
  }
  TextContent some_text() {
    if (chance(30)) return TextContent{.text = "note " + std::to_string(pick(100)) + "\n\nmore"};
    richtext::Document doc;
    const std::size_t n = 1 + pick(3);
    for (std::size_t i = 0; i < n; ++i) {
      doc.content.push_back(richtext::Paragraph{{richtext::Text{"p" + std::to_string(pick(1000)), {}}}});
      doc.block_ids.push_back("b" + std::to_string(++counter_));
    }
    return TextContent{.doc = std::move(doc)};
  }

  // Selections from the state, all in a fixed order so a seed repeats.
  std::vector<ObjectId> objects_where(auto&& keep) const {
    std::vector<ObjectId> ids;
    for (const auto& [id, object] : state_.objects) {
      if (keep(*object)) ids.push_back(id);
    }
    return ids;
  }
  template <class C>
  std::vector<ObjectId> objects_of() const {
    return objects_where([](const WorkspaceObject& o) { return std::holds_alternative<C>(o.content); });
  }
  std::vector<Placement> placements_where(auto&& keep) const {
    std::vector<Placement> found;
    for (const Seat& seat : state_.placements) {
      if (keep(*seat.placement)) found.push_back(*seat.placement);
    }
    return found;
  }
  // Canvases shown exactly once, at the top level: safe to hold anything.
  std::vector<ObjectId> surfaces() const {
    return objects_where([this](const WorkspaceObject& o) {
      if (!std::holds_alternative<CanvasContent>(o.content)) return false;
      const std::vector<PlacementId> shown = state_.placements_of(o.id);
      return shown.size() == 1 && !state_.placements.get(shown.front())->container;
    });
  }
  std::vector<ObjectId> folders() const {
    return objects_where([this](const WorkspaceObject& o) {
      return std::holds_alternative<FolderContent>(o.content) && state_.placements.appearances(o.id) > 0;
    });
  }
  bool is_card(const WorkspaceObject& o) const {
    return std::holds_alternative<TextContent>(o.content) || std::holds_alternative<CodeContent>(o.content) ||
           std::holds_alternative<AnnotationContent>(o.content) ||
           std::holds_alternative<ComponentInstanceContent>(o.content);
  }
  std::vector<Placement> on_canvases() const {
    return placements_where([this](const Placement& p) { return p.container && state_.is_canvas(*p.container); });
  }

  std::optional<Op> build_step();

  std::mt19937 rng_;
  WorkspaceState state_;
  Log log_;
  std::uint64_t counter_ = 0;
};

std::optional<Op> World::build_step() {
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
        if (!std::holds_alternative<CanvasContent>(o.content) || o.id == kRoot) return false;
        return state_.placements.appearances(o.id) == 1 && chance(30);
      });
      if (nested.empty()) return std::nullopt;
      return Op::EndCanvasAppearance{.id = nested.front()};
    }
  }
}

Ops World::propose_batch() {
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
        if (!std::holds_alternative<CanvasContent>(o.content) || o.id == kRoot) return false;
        for (const Shared<Placement>& inside : state_.placements_in(o.id)) {
          if (!state_.is_ink(inside->object)) return false;
        }
        return true;
      });
      if (pads.empty()) return {};
      return {Op::DeleteObject{.id = one_of(pads)}};
    }
    case 7: {  // delete a canvas whose appearance ended
      std::vector<ObjectId> away;
      for (const auto& [id, stash] : state_.departed) {
        if (state_.is_canvas(id) && state_.placements.appearances(id) == 0) away.push_back(id);
      }
      if (away.empty()) return {};
      return {Op::DeleteObject{.id = one_of(away)}};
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
        return std::holds_alternative<CanvasContent>(o.content) && o.id != kRoot &&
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

std::optional<Op> World::propose(Kind kind) {
  const std::vector<ObjectId> canvases = surfaces();
  switch (kind) {
    case Kind::edit_text: {
      const std::vector<ObjectId> texts = objects_of<TextContent>();
      if (texts.empty()) return std::nullopt;
      const WorkspaceObject& text = *state_.object(one_of(texts));
      const richtext::Document document = std::get<TextContent>(text.content).document();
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
        return !std::holds_alternative<GroupContent>(o.content) &&
               !std::holds_alternative<ComponentTemplateContent>(o.content) &&
               !std::holds_alternative<FolderContent>(o.content);
      });
      const WorkspaceObject& object = *state_.object(one_of(targets));
      Op::UpdateObject update{.id = object.id, .content = object.content};
      if (const auto* text = std::get_if<TextContent>(&object.content)) {
        if (text->doc && !text->doc->block_ids.empty()) {
          if (chance(50)) update.content = TextContent{.doc = text->doc, .fit = true};
        } else {
          update.content = CodeContent{.text = "from text"};
        }
      } else if (std::holds_alternative<CodeContent>(object.content)) {
        update.content = TextContent{.text = "from code"};
      } else if (auto* ink = std::get_if<InkContent>(&object.content)) {
        InkContent recoloured = *ink;
        recoloured.color = "blue";
        update.content = recoloured;
      } else if (std::holds_alternative<CanvasContent>(object.content)) {
        update.content = CanvasContent{.layout = CanvasLayout{.overlap = Overlap::refused}};
      } else if (auto* relation = std::get_if<RelationContent>(&object.content)) {
        RelationContent changed = *relation;
        changed.kind = RelationKind("blocks");
        update.content = changed;
      } else if (auto* instance = std::get_if<ComponentInstanceContent>(&object.content)) {
        ComponentInstanceContent changed = *instance;
        changed.props = json::Value(std::string("q"));
        update.content = changed;
      }
      const bool nameless = std::holds_alternative<InkContent>(object.content) ||
                            std::holds_alternative<RelationContent>(object.content);
      if (!nameless && chance(40)) update.label = "relabelled";
      if (chance(30)) update.fill = chance(50) ? std::optional<std::string>("pink") : std::optional<std::string>();
      return update;
    }
    case Kind::delete_object: {
      // Not a canvas whose appearance ended: its departed subtree is lost
      // with it and no operation brings that back.
      const std::vector<ObjectId> targets = objects_where([this](const WorkspaceObject& o) {
        if (o.id == kRoot || state_.departed.contains(o.id)) return false;
        if (std::holds_alternative<ComponentTemplateContent>(o.content)) return false;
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
          const std::vector<ObjectId> away = objects_where([this](const WorkspaceObject& o) {
            return std::holds_alternative<CanvasContent>(o.content) && state_.placements.appearances(o.id) == 0;
          });
          if (away.empty()) return std::nullopt;
          return Op::PlaceObject{.id = new_placement(), .object = one_of(away)};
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
        return (std::holds_alternative<CanvasContent>(o.content) || std::holds_alternative<FolderContent>(o.content)) &&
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
    case Kind::create_stroke:
      return Op::CreateStroke{.stroke = {.id = new_object(), .canvas = one_of(canvases),
                                         .stroke = InkContent{.tool = InkTool::highlighter, .color = "green",
                                                              .width = 4, .pressure_real = true, .points = points()}}};
    case Kind::erase_stroke: {
      const std::vector<ObjectId> strokes = objects_where([this](const WorkspaceObject& o) {
        return std::holds_alternative<InkContent>(o.content) && state_.placements.appearances(o.id) > 0;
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

// ---------------------------------------------------------------------------
// The properties.

TEST(ReducerProperties, EveryInverseTakesItsOperationBack) {
  std::array<int, kKinds> undone{};
  std::array<int, kKinds> refused{};
  // The first failure of each kind, so one run shows every kind that fails.
  std::array<std::string, kKinds> failure{};
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    World world(seed);
    world.grow(160);
    for (int trial = 0; trial < 250; ++trial) {
      const auto k = static_cast<std::size_t>(trial) % kKinds;
      const std::optional<Op> op = world.propose(static_cast<Kind>(k));
      if (!op) continue;
      const auto fail = [&](std::string what) {
        if (failure[k].empty()) {
          failure[k] = "seed " + std::to_string(seed) + ": " + json::to_text(*op) + "\n" + what;
        }
      };
      const WorkspaceState before = world.state();
      WorkspaceState state = before;
      auto done = apply_batch(state, {*op}, world.actor(), world.log());
      if (!done) {
        ++refused[k];
        continue;
      }
      if (!done->inverse) {
        fail("no inverse");
        continue;
      }
      const WorkspaceState after = state;
      auto undo = apply_batch(state, *done->inverse, world.actor(), world.log());
      if (!undo) {
        fail("undo:\n" + show(*done->inverse) + "refused: " + undo.error().message());
        continue;
      }
      const std::string expected = normal_form(before);
      const std::string found = normal_form(state);
      if (found != expected) {
        fail("undo:\n" + show(*done->inverse) + "differs:\n" + difference(expected, found));
        continue;
      }
      ++undone[k];
      // Carry on from the operation's state now and then, so the project
      // keeps changing under the trials.
      world.state() = (trial % 3 == 0) ? after : state;
    }
  }
  for (std::size_t k = 0; k < kKinds; ++k) {
    EXPECT_EQ(failure[k], "") << kKindNames[k];
    EXPECT_GT(undone[k], 0) << kKindNames[k] << " was never undone (" << refused[k] << " refused)";
  }
}

// The log of a grown project with undos in it.
std::vector<WorkspaceEvent> grown_log(std::uint32_t seed) {
  World world(seed);
  world.grow(200);
  for (int trial = 0; trial < 60; ++trial) {
    const std::optional<Op> op = world.propose(static_cast<Kind>(trial % kKinds));
    if (!op) continue;
    auto done = apply_batch(world.state(), {*op}, world.actor(), world.log());
    if (done && done->inverse && trial % 2 == 0) (void)apply_batch(world.state(), *done->inverse, world.actor(), world.log());
  }
  return world.log().events;
}

WorkspaceState replay(const std::vector<WorkspaceEvent>& events, std::size_t from, WorkspaceState state) {
  for (std::size_t i = from; i < events.size(); ++i) (void)state.apply(events[i]);
  return state;
}

TEST(ReducerProperties, ReplayIsDeterministic) {
  for (std::uint32_t seed = 11; seed <= 13; ++seed) {
    const std::vector<WorkspaceEvent> events = grown_log(seed);
    ASSERT_GT(events.size(), 100u);
    const WorkspaceState first = replay(events, 0, WorkspaceState::empty(kProject, kRoot));
    const WorkspaceState second = replay(events, 0, WorkspaceState::empty(kProject, kRoot));
    EXPECT_TRUE(first == second) << "seed " << seed;
    const std::int64_t last = events.back().seq;
    EXPECT_EQ(StateCheckpoint::of(first, last).to_json(), StateCheckpoint::of(second, last).to_json());

    // Seeded from a checkpoint taken midway, written and read back.
    const std::size_t middle = events.size() / 2;
    const WorkspaceState halfway = replay({events.begin(), events.begin() + middle}, 0,
                                          WorkspaceState::empty(kProject, kRoot));
    auto read = StateCheckpoint::from_json(StateCheckpoint::of(halfway, events[middle - 1].seq).to_json());
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->self_consistent());
    const WorkspaceState resumed = replay(events, middle, std::move(*read).into_state());
    EXPECT_TRUE(resumed == first) << "seed " << seed;
    EXPECT_EQ(StateCheckpoint::of(resumed, last).to_json(), StateCheckpoint::of(first, last).to_json());
  }
}

TEST(ReducerProperties, ARefusedBatchLeavesTheStateUntouched) {
  World world(21);
  world.grow(150);
  WorkspaceState& state = world.state();
  const WorkspaceState kept = state;
  const std::string kept_text = StateCheckpoint::of(state, 0).to_json();

  int refused = 0;
  for (int trial = 0; trial < 40; ++trial) {
    // Some valid operations, then one that a rule refuses.
    Ops batch;
    for (int i = 0; i < 3; ++i) {
      if (auto op = world.propose(static_cast<Kind>((trial * 3 + i) % kKinds))) batch.push_back(*op);
    }
    switch (trial % 3) {
      case 0: batch.push_back(Op::RemovePlacement{.id = PlacementId("plc_nowhere")}); break;
      case 1: batch.push_back(Op::Ungroup{.group = kRoot}); break;
      default: {  // valid alone, refused by the batch check: the root loses its only placement
        for (const PlacementId& id : state.placements_of(kRoot)) batch.push_back(Op::RemovePlacement{.id = id});
      }
    }
    const Log log_before = world.log();
    auto landed = apply_batch(state, batch, world.actor(), world.log());
    ASSERT_FALSE(landed.has_value()) << show(batch);
    ++refused;
    EXPECT_EQ(world.log().events.size(), log_before.events.size());
  }
  EXPECT_EQ(refused, 40);
  EXPECT_TRUE(state == kept);
  EXPECT_EQ(StateCheckpoint::of(state, 0).to_json(), kept_text);
}

// ---------------------------------------------------------------------------
// Operation sequences: after every batch the state holds together, and
// whatever it holds is written and read back as it was.

// What must hold of every state the reducer accepts; empty when it holds.
std::string inconsistency(const WorkspaceState& state) {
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
    if (std::holds_alternative<GroupContent>(object->content)) {
      if (auto checked = state.check_group(id); !checked) return checked.error().message();
    }
    if (std::holds_alternative<CanvasContent>(object->content) || std::holds_alternative<FolderContent>(object->content)) {
      if (auto checked = state.check_canvas_stands(id); !checked) return checked.error().message();
    }
  }
  for (const auto& [id, binding] : state.bindings) {
    if (!state.is_canvas(binding.canvas)) return id.text() + " is bound to " + binding.canvas.text();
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
std::string written_and_read(const WorkspaceState& state, std::int64_t seq) {
  const StateCheckpoint checkpoint = StateCheckpoint::of(state, seq);
  auto read = StateCheckpoint::from_json(checkpoint.to_json());
  if (!read) return "the checkpoint does not read back: " + read.error().message;
  if (!(*read == checkpoint)) return "the checkpoint reads back different";
  if (!(std::move(*read).into_state() == state)) return "the checkpoint gives another state";
  const WorkspaceSnapshot snapshot = state.snapshot();
  if (std::string failed = round_trip(snapshot, "the snapshot"); !failed.empty()) return failed;
  ServerMessage welcome = server::Welcome{.protocol_version = "0", .snapshots = {snapshot},
                                          .log = LogId("log_property")};
  return round_trip(welcome, "the welcome");
}

TEST(ReducerProperties, EveryAcceptedBatchLeavesAStateThatHoldsAndReadsBack) {
  // Each seed grows a project, then proposes bounded batches; a finding is
  // kept once per kind of check, with the seed and the batch that showed it.
  std::map<std::string, std::string> findings;
  const auto note = [&findings](const std::string& check, std::uint32_t seed, const Ops& batch,
                                const std::string& what) {
    if (what.empty() || findings.contains(check)) return;
    findings[check] = "seed " + std::to_string(seed) + ", batch:\n" + show(batch) + what;
  };
  int accepted = 0, refused = 0, undone = 0;
  for (std::uint32_t seed = 101; seed <= 104; ++seed) {
    World world(seed);
    world.grow(60);
    for (int step = 0; step < 150; ++step) {
      const Ops batch = world.propose_batch();
      if (batch.empty()) continue;
      const WorkspaceState before = world.state();
      auto landed = apply_batch(world.state(), batch, world.actor(), world.log());
      if (!landed) {
        ++refused;
        if (!(world.state() == before)) note("refusal", seed, batch, "a refused batch changed the state");
        continue;
      }
      ++accepted;
      const WorkspaceState& after = world.state();
      note("consistency", seed, batch, inconsistency(after));
      note("written and read back", seed, batch, written_and_read(after, world.log().next_seq - 1));
      if (!landed->inverse) continue;
      WorkspaceState undoing = after;
      Log scratch = world.log();
      auto undo = apply_batch(undoing, *landed->inverse, world.actor(), scratch);
      if (!undo) {
        note("undo applies", seed, batch, "undo:\n" + show(*landed->inverse) + "refused: " + undo.error().message());
        continue;
      }
      const std::string expected = normal_form(before), found = normal_form(undoing);
      if (found != expected) {
        note("undo restores", seed, batch, "undo:\n" + show(*landed->inverse) + "differs:\n" + difference(expected, found));
        continue;
      }
      note("consistency after undo", seed, batch, inconsistency(undoing));
      ++undone;
      // Now and then carry on from the undone state.
      if (step % 4 == 0) {
        world.state() = std::move(undoing);
        world.log() = std::move(scratch);
      }
    }
  }
  for (const auto& [check, finding] : findings) ADD_FAILURE() << check << ": " << finding;
  // The generator reaches every branch: enough batches land, are refused
  // and are undone.
  EXPECT_GT(accepted, 200);
  EXPECT_GT(refused, 20);
  EXPECT_GT(undone, 100);
}

}  // namespace property_test
}  // namespace corvane::reducer
