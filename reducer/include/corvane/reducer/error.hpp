// `ReducerError`: the one error of the workspace reducer. Every rule that
// refuses an operation or a batch returns one of its twenty kinds; `message`
// is a complete lower-case sentence without a final stop that travels
// unchanged to agents, clients and logs. A plain value; safe to share
// read-only across threads.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::reducer {

// The kinds, in declaration order. Identifiers are held as their text;
// detail sentences (`reason`, `what`) are composed where the rule refuses.
namespace reducer_error {

// A text edit or a document update is refused.
struct Document {
  std::string reason;
  friend bool operator==(const Document&, const Document&) = default;
};

// An object, placement or binding of that id exists already.
struct AlreadyExists {
  std::string id;
  friend bool operator==(const AlreadyExists&, const AlreadyExists&) = default;
};

struct UnknownObject {
  std::string id;
  friend bool operator==(const UnknownObject&, const UnknownObject&) = default;
};

struct UnknownPlacement {
  std::string id;
  friend bool operator==(const UnknownPlacement&, const UnknownPlacement&) = default;
};

struct UnknownRelation {
  std::string id;
  friend bool operator==(const UnknownRelation&, const UnknownRelation&) = default;
};

struct UnknownBinding {
  std::string id;
  friend bool operator==(const UnknownBinding&, const UnknownBinding&) = default;
};

// A rule of agent bindings is broken.
struct Binding {
  std::string reason;
  friend bool operator==(const Binding&, const Binding&) = default;
};

// A rule of component templates, instances or component state is broken.
struct Component {
  std::string reason;
  friend bool operator==(const Component&, const Component&) = default;
};

// A rule of what may stand where, or of the project's scope, is broken.
struct Containment {
  std::string reason;
  friend bool operator==(const Containment&, const Containment&) = default;
};

// A canvas or folder that still holds placements is deleted.
struct CanvasNotEmpty {
  std::string id;
  friend bool operator==(const CanvasNotEmpty&, const CanvasNotEmpty&) = default;
};

// A canvas without an appearance is asked to end its appearance.
struct NoAppearance {
  std::string id;
  friend bool operator==(const NoAppearance&, const NoAppearance&) = default;
};

// An update would change what kind of record an object is.
struct KindLocked {
  std::string id;
  friend bool operator==(const KindLocked&, const KindLocked&) = default;
};

// A placement arriving on a surface has no geometry yet.
struct UnresolvedGeometry {
  std::string id;
  friend bool operator==(const UnresolvedGeometry&, const UnresolvedGeometry&) = default;
};

// The ink points codec refuses a stroke's points; `reason` is its sentence.
struct BadStroke {
  std::string id;
  std::string reason;
  friend bool operator==(const BadStroke&, const BadStroke&) = default;
};

// An ink mark is asked to do what a mark never does.
struct Immutable {
  std::string id;
  std::string what;
  friend bool operator==(const Immutable&, const Immutable&) = default;
};

// A relation is asked to do what a relation never does.
struct Relation {
  std::string id;
  std::string what;
  friend bool operator==(const Relation&, const Relation&) = default;
};

// A locked placement is moved or removed.
struct Locked {
  std::string id;
  std::string what;
  friend bool operator==(const Locked&, const Locked&) = default;
};

// A rule of groups is broken.
struct Group {
  std::string id;
  std::string what;
  friend bool operator==(const Group&, const Group&) = default;
};

// A placement of a kind that never turns is given a rotation; `kind` is the
// object's kind word.
struct Upright {
  std::string id;
  std::string kind;
  std::string what;
  friend bool operator==(const Upright&, const Upright&) = default;
};

// The operation names an object of another kind than it needs. `found` is
// the object's kind word; `expected` is one of the fixed kind words
// ("canvas", "group", "relation", ...) and must point at static text.
// Build it with designated initialisers so the two words cannot swap:
// WrongKind{.id = ..., .found = ..., .expected = "canvas"}.
struct WrongKind {
  std::string id;
  std::string found;
  std::string_view expected;
  friend bool operator==(const WrongKind&, const WrongKind&) = default;
};

}  // namespace reducer_error

struct ReducerError
    : std::variant<reducer_error::Document, reducer_error::AlreadyExists,
                   reducer_error::UnknownObject, reducer_error::UnknownPlacement,
                   reducer_error::UnknownRelation, reducer_error::UnknownBinding,
                   reducer_error::Binding, reducer_error::Component, reducer_error::Containment,
                   reducer_error::CanvasNotEmpty, reducer_error::NoAppearance,
                   reducer_error::KindLocked, reducer_error::UnresolvedGeometry,
                   reducer_error::BadStroke, reducer_error::Immutable, reducer_error::Relation,
                   reducer_error::Locked, reducer_error::Group, reducer_error::Upright,
                   reducer_error::WrongKind> {
  using variant::variant;
  using Document = reducer_error::Document;
  using AlreadyExists = reducer_error::AlreadyExists;
  using UnknownObject = reducer_error::UnknownObject;
  using UnknownPlacement = reducer_error::UnknownPlacement;
  using UnknownRelation = reducer_error::UnknownRelation;
  using UnknownBinding = reducer_error::UnknownBinding;
  using Binding = reducer_error::Binding;
  using Component = reducer_error::Component;
  using Containment = reducer_error::Containment;
  using CanvasNotEmpty = reducer_error::CanvasNotEmpty;
  using NoAppearance = reducer_error::NoAppearance;
  using KindLocked = reducer_error::KindLocked;
  using UnresolvedGeometry = reducer_error::UnresolvedGeometry;
  using BadStroke = reducer_error::BadStroke;
  using Immutable = reducer_error::Immutable;
  using Relation = reducer_error::Relation;
  using Locked = reducer_error::Locked;
  using Group = reducer_error::Group;
  using Upright = reducer_error::Upright;
  using WrongKind = reducer_error::WrongKind;

  const variant& as_variant() const noexcept { return *this; }

  // The kind's name as declared ("Document", ..., "WrongKind").
  std::string_view name() const noexcept;

  // The sentence shown to people, agents and logs: the kind's template with
  // its fields filled in unchanged, nothing before or after.
  std::string message() const;

  // The kind's name with its named fields, for diagnostics only:
  // WrongKind { id: "obj_1", found: "text", expected: "canvas" }.
  std::string debug() const;

  friend bool operator==(const ReducerError&, const ReducerError&) = default;
};

// Writes the debug form (test failure output, diagnostics).
std::ostream& operator<<(std::ostream& out, const ReducerError& error);

}  // namespace corvane::reducer
