// A generator of operations for the reducer's properties: it grows a rich
// project by applying operations the way the event store does, and proposes
// valid operations of every kind (most of which have an inverse), and batches of shapes
// that once broke a rule the reducer must keep. Its choices come from a
// seeded random sequence in the tests and from the input bytes in the fuzz
// target, so a fuzz input is a sequence of choices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "corvane/ink_codec/points_blob.hpp"
#include "corvane/reducer/state.hpp"
#include "store_model.hpp"

namespace corvane::reducer::generator {

using namespace protocol;
using store_model::apply_batch;
using store_model::Log;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;

inline const ProjectId kProject("prj_prop");
inline const ObjectId kRoot("obj_root");

// Where the generator's choices come from.
class Choices {
 public:
  virtual ~Choices() = default;
  // A number below `n`; 0 when `n` is 0.
  virtual std::size_t below(std::size_t n) = 0;
};

// A seeded random sequence, the same on every run.
class SeededChoices final : public Choices {
 public:
  explicit SeededChoices(std::uint32_t seed) : rng_(seed) {}
  std::size_t below(std::size_t n) override {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  std::mt19937 rng_;
};

// The bytes of an input, read front to back: a choice among at most 256
// takes one byte, among at most 65536 two, otherwise four, little-endian,
// taken modulo the count. Once the bytes run out every choice is 0 and
// `exhausted` turns true.
class ByteChoices final : public Choices {
 public:
  explicit ByteChoices(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t below(std::size_t n) override;
  bool exhausted() const { return exhausted_; }
  // Appends the bytes that make `below(n)` answer `value`.
  static void encode(std::size_t value, std::size_t n, std::vector<std::uint8_t>& out);

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool exhausted_ = false;
};

// Another source's choices, written down as the bytes that replay them.
class RecordedChoices final : public Choices {
 public:
  explicit RecordedChoices(Choices& source) : source_(source) {}
  std::size_t below(std::size_t n) override {
    const std::size_t value = source_.below(n);
    ByteChoices::encode(value, n, bytes_);
    return value;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  Choices& source_;
  std::vector<std::uint8_t> bytes_;
};

enum class Kind : std::size_t {
  edit_text, create_object, update_object, delete_object, place_object, move_placement,
  remove_placement, end_canvas_appearance, lock_placement, group_placements, ungroup, move_seat,
  plug_machine, unplug_machine, create_relation, delete_relation, set_component_state,
  move_canvas_into_project, create_stroke, erase_stroke, bind_agent, attach_session,
  detach_session, end_binding, move_canvas_out_of_project, pin_placement, deliver_annotation,
  set_canvas_emoji, set_project_name, answer_question, set_mini_app_state, dismiss_suggestion,
  move_project, move_component_template_global, move_component_template_into_project,
  move_project_out_of_host, move_project_into_host, set_project_context, set_project_mark, count
};
inline constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::count);
inline constexpr std::array<const char*, kKinds> kKindNames = {
    "edit_text", "create_object", "update_object", "delete_object", "place_object", "move_placement",
    "remove_placement", "end_canvas_appearance", "lock_placement", "group_placements", "ungroup",
    "move_seat", "plug_machine", "unplug_machine", "create_relation", "delete_relation",
    "set_component_state", "move_canvas_into_project", "create_stroke", "erase_stroke", "bind_agent",
    "attach_session", "detach_session", "end_binding", "move_canvas_out_of_project", "pin_placement",
    "deliver_annotation", "set_canvas_emoji", "set_project_name", "answer_question", "set_mini_app_state",
    "dismiss_suggestion", "move_project", "move_component_template_global",
    "move_component_template_into_project", "move_project_out_of_host", "move_project_into_host",
    "set_project_context", "set_project_mark"};

// Whether operations of the kind have an inverse: the others are undone
// by other means (a move back), or are not undone at all.
constexpr bool has_inverse(Kind kind) {
  switch (kind) {
    case Kind::move_canvas_out_of_project:
    case Kind::pin_placement:
    case Kind::deliver_annotation:
    case Kind::set_canvas_emoji:
    case Kind::set_project_name:
    case Kind::answer_question:
    case Kind::set_mini_app_state:
    case Kind::dismiss_suggestion:
    case Kind::move_project:
    case Kind::move_component_template_global:
    case Kind::move_component_template_into_project:
    case Kind::move_project_out_of_host:
    case Kind::move_project_into_host:
    case Kind::set_project_context:
    case Kind::set_project_mark:
      return false;
    default:
      return true;
  }
}

// Grows a project and proposes operations against it, every choice taken
// from `choices`, which must outlive the world.
class World {
 public:
  explicit World(Choices& choices) : choices_(choices), state_(WorkspaceState::empty(kProject, kRoot)) {}

  WorkspaceState& state() { return state_; }
  Log& log() { return log_; }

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
  std::optional<Op> propose(Kind kind) {
    return or_nothing([&] { return proposal(kind); }, std::optional<Op>());
  }

  // A batch of one to three operations: ordinary ones, or one of the
  // shapes that once broke a rule the reducer must keep (documents nested
  // too deep, numbers that are not finite, grouped strokes erased, canvases
  // with groups moving or coming back, canvases deleted while they wait,
  // questions answered with a card that then goes, templates moving between
  // the global scope and the project, the project leaving the host and
  // coming back, cards made addressed documents).
  // Empty when the state offers nothing to build one from.
  Ops propose_batch() {
    return or_nothing([&] { return batch_proposal(); }, Ops());
  }

  // One operation that grows the project (canvases, cards of every kind,
  // strokes, relations, groups, bindings, machines, references, answers,
  // saved states, templates in the global scope), or none.
  std::optional<Op> build_step() {
    return or_nothing([&] { return growing_step(); }, std::optional<Op>());
  }

 private:
  // Thrown by `one_of` when there is nothing to choose from.
  struct NothingToChoose {};
  template <class F, class R>
  static R or_nothing(F&& build, R nothing) {
    try {
      return build();
    } catch (const NothingToChoose&) {
      return nothing;
    }
  }

  std::optional<Op> proposal(Kind kind);
  Ops batch_proposal();
  std::optional<Op> growing_step();

  std::size_t pick(std::size_t n) { return choices_.below(n); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    if (items.empty()) throw NothingToChoose{};
    return items[pick(items.size())];
  }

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
  BlobRef some_blob(std::string media_type) {
    std::string hash(64, '0');
    const std::string n = std::to_string(++counter_);
    hash.replace(hash.size() - n.size(), n.size(), n);
    return BlobRef{.hash = std::move(hash), .media_type = std::move(media_type), .size = 1 + pick(5000)};
  }
  // A free value as a mini app or a component saves it: null, numbers of
  // each kind, strings that need escaping, and objects whose members are
  // not in key order, nested a little.
  json::Value some_value(int depth = 0) {
    switch (pick(depth < 2 ? 9 : 6)) {
      case 0: return json::Value(nullptr);
      case 1: return json::Value(chance(50));
      case 2: return json::Value(static_cast<std::int64_t>(pick(2001)) - 1000);
      case 3: {
        static constexpr std::array<double, 6> kNumbers = {0.25, -1.5, 1e21, 3.0e-7, 1e300, 0.1};
        return json::Value(kNumbers[pick(kNumbers.size())]);
      }
      case 4: return json::Value(std::numeric_limits<std::uint64_t>::max() - pick(3));
      case 5: return json::Value(chance(50) ? std::string("plain") : std::string("\"q\"\\\n\x01\u00e9\U0001F600"));
      case 6: {
        json::Array items;
        for (std::size_t i = pick(4); i > 0; --i) items.push_back(some_value(depth + 1));
        return json::Value(std::move(items));
      }
      default: {
        json::Object members;
        static constexpr std::array<const char*, 4> kKeys = {"zeta", "alpha", "", "m\u00fc"};
        const std::size_t n = pick(kKeys.size() + 1);
        for (std::size_t i = 0; i < n; ++i) members.emplace(kKeys[i], some_value(depth + 1));
        return json::Value(std::move(members));
      }
    }
  }
  // A question offering plain options and cards already on the workspace.
  QuestionContent some_question() {
    QuestionContent question{.prompt = "which " + std::to_string(pick(100)) + "?", .allow_free_text = chance(50)};
    for (std::size_t i = pick(3); i > 0; --i) question.options.push_back(QuestionOption("opt " + std::to_string(i)));
    const std::vector<ObjectId> cards = objects_where([this](const WorkspaceObject& o) { return is_card(o); });
    for (std::size_t i = cards.empty() ? 0 : pick(3); i > 0; --i) {
      question.options.push_back(
          QuestionOption(QuestionCandidate{.label = "card " + std::to_string(i), .object = one_of(cards)}));
    }
    return question;
  }
  MiniAppContent some_mini_app() {
    MiniAppContent app{.blob = some_blob("text/html"), .version = 1};
    if (chance(50)) {
      app.modules.push_back(ModuleRef{.specifier = "react", .version = "19.2.0", .blob = some_blob("text/javascript")});
    }
    for (std::size_t i = pick(3); i > 0; --i) app = std::move(app).superseded_by(some_blob("text/html"));
    // Saved state is never a null: read back, a null is no state.
    if (chance(50)) {
      app.state = some_value();
      if (app.state->is_null()) app.state.reset();
    }
    return app;
  }
  // A card of any of the kinds that stand on a canvas as cards.
  ObjectContent some_card() {
    switch (pick(10)) {
      case 0: return CodeContent{.text = "x = " + std::to_string(pick(100)),
                                 .language = chance(50) ? std::optional<std::string>("python") : std::nullopt};
      case 1: return some_question();
      case 2: return some_mini_app();
      case 3: return FileContent{.path = "src/f" + std::to_string(pick(10)) + ".md",
                                 .anchor = chance(50) ? std::optional<std::string>("usage") : std::nullopt,
                                 .hash = std::string(64, 'a'),
                                 .machine = chance(30) ? std::optional(MachineId("mch_lap")) : std::nullopt};
      case 4: return ImageContent{.blob = some_blob("image/png"),
                                  .alt = chance(50) ? std::optional<std::string>("a picture") : std::nullopt};
      case 5: return AttachmentContent{.blob = some_blob("application/pdf")};
      default: return some_text();
    }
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
    return objects_where([](const WorkspaceObject& o) { return o.content.holds<C>(); });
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
      if (!o.content.holds<CanvasContent>()) return false;
      const std::vector<PlacementId> shown = state_.placements_of(o.id);
      return shown.size() == 1 && !state_.placements.get(shown.front())->container;
    });
  }
  std::vector<ObjectId> folders() const {
    return objects_where([this](const WorkspaceObject& o) {
      return o.content.holds<FolderContent>() && state_.placements.appearances(o.id) > 0;
    });
  }
  bool is_card(const WorkspaceObject& o) const {
    return o.content.holds<TextContent>() || o.content.holds<CodeContent>() ||
           o.content.holds<AnnotationContent>() || o.content.holds<ComponentInstanceContent>() ||
           o.content.holds<QuestionContent>() || o.content.holds<MiniAppContent>() ||
           o.content.holds<FileContent>() || o.content.holds<ImageContent>() ||
           o.content.holds<AttachmentContent>();
  }
  std::vector<Placement> on_canvases() const {
    return placements_where([this](const Placement& p) { return p.container && state_.is_canvas(*p.container); });
  }

  Choices& choices_;
  WorkspaceState state_;
  Log log_;
  std::uint64_t counter_ = 0;
};

}  // namespace corvane::reducer::generator
