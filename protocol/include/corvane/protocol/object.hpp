// The workspace object model: objects, their placements in containers, who
// made them (provenance and actors), the project record with its badge, the
// machines plugged into a project and agent sessions bound to canvases.
// Plain values: copying one copies all its parts; no shared state.
#pragma once

#include "corvane/json/json.hpp"
#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/optional_box.hpp"
#include "corvane/protocol/time.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::protocol {

// A person acting through a client. The canvas client session stamps
// `client` "web" and the device the client named when it greeted the host.
struct HumanActor {
  std::optional<std::string> client;
  std::optional<DeviceId> device;
  friend bool operator==(const HumanActor&, const HumanActor&) = default;
};

// An agent session of a runtime.
struct AgentActor {
  SessionId session;
  RuntimeId runtime;
  friend bool operator==(const AgentActor&, const AgentActor&) = default;
};

// The host itself (for example the root canvas of a new project).
struct SystemActor {
  friend bool operator==(const SystemActor&, const SystemActor&) = default;
};

// The three kinds of actor. Tagged by "actor": "human", "agent" or "system".
struct ActorKind : std::variant<HumanActor, AgentActor, SystemActor> {
  using variant::variant;
  friend bool operator==(const ActorKind&, const ActorKind&) = default;
};

// Who acts: one of the three kinds, held as one immutable record behind a
// counted pointer, so that every record an actor made shares its one copy
// (reading an actor from JSON shares an equal one read shortly before on
// the same thread). The system and an unnamed person need no record. Copies
// may be read and dropped on any thread.
class Actor {
 public:
  using Human = HumanActor;
  using Agent = AgentActor;
  using System = SystemActor;

  // An unnamed person, as a default ActorKind.
  Actor() noexcept = default;
  Actor(HumanActor human) : Actor(ActorKind(std::move(human))) {}  // NOLINT: implicit by design
  Actor(AgentActor agent) : Actor(ActorKind(std::move(agent))) {}  // NOLINT: implicit by design
  Actor(SystemActor) noexcept : held_(kSystem) {}                   // NOLINT: implicit by design
  explicit Actor(ActorKind kind);
  Actor(const Actor& other) noexcept : held_(other.held_) {
    if (boxed()) box()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Actor(Actor&& other) noexcept : held_(std::exchange(other.held_, kUnnamed)) {}
  Actor& operator=(Actor other) noexcept {
    std::swap(held_, other.held_);
    return *this;
  }
  ~Actor();

  static Actor system() { return SystemActor{}; }
  static Actor human(std::optional<std::string> client = std::nullopt,
                     std::optional<DeviceId> device = std::nullopt) {
    return HumanActor{std::move(client), std::move(device)};
  }
  static Actor agent(SessionId session, RuntimeId runtime) {
    return AgentActor{std::move(session), std::move(runtime)};
  }

  const ActorKind& kind() const noexcept;
  template <class A>
  const A* get_if() const noexcept {
    return std::get_if<A>(&kind());
  }
  bool is_human() const noexcept { return std::holds_alternative<HumanActor>(kind()); }
  bool is_agent() const noexcept { return std::holds_alternative<AgentActor>(kind()); }
  bool is_system() const noexcept { return held_ == kSystem; }

  friend bool operator==(const Actor& a, const Actor& b) noexcept {
    return a.held_ == b.held_ || a.kind() == b.kind();
  }

 private:
  struct Box {
    std::atomic<std::uint32_t> refs;
    const ActorKind kind;
  };
  // The unnamed person, the system, or a box's address.
  static constexpr std::uintptr_t kUnnamed = 0, kSystem = 1;
  bool boxed() const noexcept { return held_ > kSystem; }
  Box* box() const noexcept { return reinterpret_cast<Box*>(held_); }

  std::uintptr_t held_ = kUnnamed;
};

// Who made a record and when. `origin` is the origin recorded for the agent
// session that made it, when known.
struct Provenance {
  Actor actor;
  Timestamp created_at;
  OptionalText origin;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// One thing in a project's workspace. `kind` is the kind word of `content`;
// `version` rises with each change of what the object says.
struct WorkspaceObject {
  ObjectId id;
  ProjectId project;
  ObjectKind kind;
  std::string label;
  ObjectContent content;
  OptionalText fill;  // the paper colour by name; absent: plain paper
  Provenance provenance;
  std::uint32_t version = 0;
  Timestamp updated_at;
  friend bool operator==(const WorkspaceObject&, const WorkspaceObject&) = default;
};

// Position and size of an appearance on a canvas; `rotation` is in degrees
// clockwise about the centre.
struct Geometry {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::int32_t z = 0;
  double rotation = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// One appearance of an object inside a container: a canvas, a folder, or the
// project's top level (no container).
struct Placement {
  PlacementId id;
  ProjectId project;
  std::optional<ObjectId> container;
  ObjectId object;
  std::optional<ProjectId> object_project;  // only when not `project`
  std::optional<Geometry> geometry;         // only on canvases
  bool transient = false;
  std::optional<ObjectId> group;
  bool locked = false;
  Provenance provenance;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// One element of a built badge's drawing, in the manner of an SVG element.
struct IconElement {
  std::string tag;
  std::map<std::string, std::string> attrs;
  friend bool operator==(const IconElement&, const IconElement&) = default;
};

// A badge drawn from a colour gradient, a glyph and optionally a drawing.
struct BuiltMark {
  std::string gradient;
  std::string glyph;
  std::optional<std::vector<IconElement>> node;
  friend bool operator==(const BuiltMark&, const BuiltMark&) = default;
};

// A badge that is a stored picture.
struct ImageMark {
  BlobRef blob;
  friend bool operator==(const ImageMark&, const ImageMark&) = default;
};

// A project's badge. Tagged by "type": "built" or "image".
struct ProjectMark : std::variant<BuiltMark, ImageMark> {
  using Built = BuiltMark;
  using Image = ImageMark;
  using variant::variant;
  friend bool operator==(const ProjectMark&, const ProjectMark&) = default;
};

// A project's record as clients see it.
struct Project {
  ProjectId id;
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> repo;
  std::optional<ProjectMark> mark;
  friend bool operator==(const Project&, const Project&) = default;
};

// A computer plugged into a project, lending it one folder.
struct ProjectMachine {
  MachineId id;
  std::string name;
  std::string folder;
  std::optional<std::string> repository;
  friend bool operator==(const ProjectMachine&, const ProjectMachine&) = default;
};

// An agent session bound to a canvas; `session` is absent while no session
// fills the binding.
struct AgentBinding {
  BindingId id;
  ProjectId project;
  ObjectId canvas;
  std::optional<SessionId> session;
  std::optional<std::string> directory;
  Provenance provenance;
  friend bool operator==(const AgentBinding&, const AgentBinding&) = default;
};

}  // namespace corvane::protocol

// JSON forms.

template <>
struct corvane::json::Record<corvane::protocol::HumanActor> {
  using T = corvane::protocol::HumanActor;
  static constexpr std::string_view name = "Human";
  static constexpr auto members = Table{
      nullable("client", &T::client),
      optional("device", &T::device),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AgentActor> {
  using T = corvane::protocol::AgentActor;
  static constexpr std::string_view name = "Agent";
  static constexpr auto members = Table{
      required("session", &T::session),
      required("runtime", &T::runtime),
  };
};

template <>
struct corvane::json::Tagged<corvane::protocol::ActorKind> {
  static constexpr std::string_view name = "Actor", tag = "actor";
  static constexpr auto variants = Table{
      variant<corvane::protocol::HumanActor>("human"),
      variant<corvane::protocol::AgentActor>("agent"),
      variant<corvane::protocol::SystemActor>("system"),
  };
};

// An actor travels as its kind. Reading shares the record of an equal actor
// among the last few this thread read.
template <>
struct corvane::json::Codec<corvane::protocol::Actor> {
  static void write(Writer& w, const corvane::protocol::Actor& v) {
    Codec<corvane::protocol::ActorKind>::write(w, v.kind());
  }
  static Result<corvane::protocol::Actor> read(Node v, ReadContext ctx);
};

template <>
struct corvane::json::ObjectForm<corvane::protocol::Actor> {
  static constexpr bool is_object_form = true;
  static std::string expected() { return ObjectForm<corvane::protocol::ActorKind>::expected(); }
  static void write_fields(Writer& w, const corvane::protocol::Actor& v) {
    ObjectForm<corvane::protocol::ActorKind>::write_fields(w, v.kind());
  }
  static Result<corvane::protocol::Actor> read_object(ObjectNode object, ReadContext ctx, const SkipKey& skip);
};

template <>
struct corvane::json::Record<corvane::protocol::Provenance> {
  using T = corvane::protocol::Provenance;
  static constexpr std::string_view name = "Provenance";
  static constexpr auto members = Table{
      required("actor", &T::actor),
      required("created_at", &T::created_at),
      nullable("origin", &T::origin),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::WorkspaceObject> {
  using T = corvane::protocol::WorkspaceObject;
  static constexpr std::string_view name = "WorkspaceObject";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("project", &T::project),
      required("kind", &T::kind),
      required("label", &T::label),
      required("content", &T::content),
      optional("fill", &T::fill),
      required("provenance", &T::provenance),
      required("version", &T::version),
      required("updated_at", &T::updated_at),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::Geometry> {
  using T = corvane::protocol::Geometry;
  static constexpr std::string_view name = "Geometry";
  // -0 equals the default 0, so it is left out as well.
  static constexpr auto members = Table{
      required("x", &T::x),
      required("y", &T::y),
      required("width", &T::width),
      required("height", &T::height),
      required("z", &T::z),
      omit_default("rotation", &T::rotation),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::Placement> {
  using T = corvane::protocol::Placement;
  static constexpr std::string_view name = "Placement";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("project", &T::project),
      optional("container", &T::container).alias("canvas").alias("space"),
      required("object", &T::object),
      optional("object_project", &T::object_project),
      optional("geometry", &T::geometry),
      defaulted("transient", &T::transient),
      optional("group", &T::group),
      omit_default("locked", &T::locked),
      required("provenance", &T::provenance),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::IconElement> {
  using T = corvane::protocol::IconElement;
  static constexpr std::string_view name = "IconElement";
  static constexpr auto members = Table{
      required("tag", &T::tag),
      required("attrs", &T::attrs),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::BuiltMark> {
  using T = corvane::protocol::BuiltMark;
  static constexpr std::string_view name = "Built";
  static constexpr auto members = Table{
      required("gradient", &T::gradient),
      required("glyph", &T::glyph),
      optional("node", &T::node),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::ImageMark> {
  using T = corvane::protocol::ImageMark;
  static constexpr std::string_view name = "Image";
  static constexpr auto members = Table{
      required("blob", &T::blob),
  };
};

template <>
struct corvane::json::Tagged<corvane::protocol::ProjectMark> {
  static constexpr std::string_view name = "ProjectMark", tag = "type";
  static constexpr auto variants = Table{
      variant<corvane::protocol::BuiltMark>("built"),
      variant<corvane::protocol::ImageMark>("image"),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::Project> {
  using T = corvane::protocol::Project;
  static constexpr std::string_view name = "Project";
  static constexpr auto members = Table{
      required("id", &T::id),
      optional("name", &T::name),
      optional("path", &T::path).names_a_path(),
      optional("repo", &T::repo),
      optional("mark", &T::mark),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::ProjectMachine> {
  using T = corvane::protocol::ProjectMachine;
  static constexpr std::string_view name = "ProjectMachine";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("name", &T::name),
      required("folder", &T::folder).names_a_path(),
      optional("repository", &T::repository).names_a_path(),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::AgentBinding> {
  using T = corvane::protocol::AgentBinding;
  static constexpr std::string_view name = "AgentBinding";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("project", &T::project),
      required("canvas", &T::canvas),
      optional("session", &T::session),
      optional("directory", &T::directory).names_a_path(),
      required("provenance", &T::provenance),
  };
};
