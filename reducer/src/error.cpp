/*
 * Turns a reducer error into text in three forms: the bare name of its kind, a plain sentence, and
 * a debug form that lists the fields. Each public method visits the error's variant, and overload
 * resolution on the kind held picks the helper that does the work. The helpers share no state, so
 * the methods can be called in any order. A new kind must get its own name_of and sentence
 * overloads, or the visits stop compiling; for its fields it may fall through to one of the two
 * templates.
 */
#include "corvane/reducer/error.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "checks.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::reducer {
namespace {

namespace e = reducer_error;

using checks::join;

// Each overload returns a view of a string literal, so the name stays valid after the error itself
// is gone.
std::string_view name_of(const e::Document&) { return "Document"; }
std::string_view name_of(const e::AlreadyExists&) { return "AlreadyExists"; }
std::string_view name_of(const e::UnknownObject&) { return "UnknownObject"; }
std::string_view name_of(const e::UnknownPlacement&) { return "UnknownPlacement"; }
std::string_view name_of(const e::UnknownRelation&) { return "UnknownRelation"; }
std::string_view name_of(const e::UnknownBinding&) { return "UnknownBinding"; }
std::string_view name_of(const e::Binding&) { return "Binding"; }
std::string_view name_of(const e::Component&) { return "Component"; }
std::string_view name_of(const e::Containment&) { return "Containment"; }
std::string_view name_of(const e::CanvasNotEmpty&) { return "CanvasNotEmpty"; }
std::string_view name_of(const e::NoAppearance&) { return "NoAppearance"; }
std::string_view name_of(const e::KindLocked&) { return "KindLocked"; }
std::string_view name_of(const e::UnresolvedGeometry&) { return "UnresolvedGeometry"; }
std::string_view name_of(const e::BadStroke&) { return "BadStroke"; }
std::string_view name_of(const e::Immutable&) { return "Immutable"; }
std::string_view name_of(const e::Relation&) { return "Relation"; }
std::string_view name_of(const e::Locked&) { return "Locked"; }
std::string_view name_of(const e::Group&) { return "Group"; }
std::string_view name_of(const e::Upright&) { return "Upright"; }
std::string_view name_of(const e::WrongKind&) { return "WrongKind"; }

// The sentences take ids and reasons in unquoted, so an UnknownObject with id a1 reads "no such
// object: a1". The debug form is the one that quotes them.
std::string sentence(const e::Document& x) { return join("document edit refused: ", x.reason); }
std::string sentence(const e::AlreadyExists& x) { return join(x.id, " already exists"); }
std::string sentence(const e::UnknownObject& x) { return join("no such object: ", x.id); }
std::string sentence(const e::UnknownPlacement& x) { return join("no such placement: ", x.id); }
std::string sentence(const e::UnknownRelation& x) { return join("no such relation: ", x.id); }
std::string sentence(const e::UnknownBinding& x) { return join("no such binding: ", x.id); }
std::string sentence(const e::Binding& x) { return join("binding invariant violated: ", x.reason); }
std::string sentence(const e::Component& x) {
  return join("component invariant violated: ", x.reason);
}
std::string sentence(const e::Containment& x) {
  return join("containment invariant violated: ", x.reason);
}
std::string sentence(const e::CanvasNotEmpty& x) {
  return join(x.id, " still contains placements; a canvas deletes only when it is empty");
}
std::string sentence(const e::NoAppearance& x) {
  return join(x.id,
              " has no appearance to end; the subtree-ending operation needs a placed canvas");
}
std::string sentence(const e::KindLocked& x) {
  return join(x.id, " cannot change across a structural boundary; what a record is, it stays");
}
std::string sentence(const e::UnresolvedGeometry& x) {
  return join(x.id,
              " has no geometry; arrival must be composed before the batch is applied");
}
std::string sentence(const e::BadStroke& x) {
  return join(x.id, " carries points the codec refuses: ", x.reason);
}
// This wording names ink outright, so raising Immutable for another sort of object would give a
// false sentence.
std::string sentence(const e::Immutable& x) { return join(x.id, " is ink: ", x.what); }
std::string sentence(const e::Relation& x) { return join(x.id, " is a relation: ", x.what); }
std::string sentence(const e::Locked& x) { return join(x.id, " is locked: ", x.what); }
std::string sentence(const e::Group& x) { return join(x.id, " is a group: ", x.what); }
std::string sentence(const e::Upright& x) {
  return join(x.id, " is a ", x.kind, " and does not turn: ", x.what);
}
// The kind found comes before the one expected: id c1, found note, expected canvas gives "c1 is a
// note, expected canvas".
std::string sentence(const e::WrongKind& x) {
  return join(x.id, " is a ", x.found, ", expected ", x.expected);
}

// Debug fields: each named field with its quoted text.
struct Fields {
  std::string out;
  bool first = true;
  // The first field opens the brace and later ones are set off by commas. The leading space lets
  // the result follow the kind's name directly. Returning the object itself allows chained calls
  // on a temporary, which lives until close() has handed back its own string.
  Fields& add(std::string_view key, std::string_view value) {
    out += first ? " { " : ", ";
    first = false;
    out += key;
    out += ": ";
    out += protocol::debug_quoted(value);
    return *this;
  }
  std::string close() { return first ? out : out + " }"; }
};

// The overloads from here to WrongKind exist for kinds with a field that neither template below
// prints, such as reason.
std::string fields_of(const e::Document& x) { return Fields{}.add("reason", x.reason).close(); }
std::string fields_of(const e::Binding& x) { return Fields{}.add("reason", x.reason).close(); }
std::string fields_of(const e::Component& x) { return Fields{}.add("reason", x.reason).close(); }
std::string fields_of(const e::Containment& x) { return Fields{}.add("reason", x.reason).close(); }
std::string fields_of(const e::BadStroke& x) {
  return Fields{}.add("id", x.id).add("reason", x.reason).close();
}
// Upright also fits the template for an id and a detail, but a plain function wins over an equally
// good template, so its kind is printed too.
std::string fields_of(const e::Upright& x) {
  return Fields{}.add("id", x.id).add("kind", x.kind).add("what", x.what).close();
}
// Without this overload the id-only template would accept WrongKind and silently drop found and
// expected.
std::string fields_of(const e::WrongKind& x) {
  return Fields{}.add("id", x.id).add("found", x.found).add("expected", x.expected).close();
}
// The kinds that hold an id and a detail.
template <class T>
  requires requires(const T& x) { x.what; }
// The constraint asks only for what, while the body also reads id. The next template excludes
// kinds that have what, so no kind matches both.
std::string fields_of(const T& x) {
  return Fields{}.add("id", x.id).add("what", x.what).close();
}
// The kinds that hold only an id.
template <class T>
  requires(requires(const T& x) { x.id; } && !requires(const T& x) { x.what; })
std::string fields_of(const T& x) {
  // A kind that gains a field other than what still lands here, and that field goes unprinted
  // until the kind has its own overload.
  return Fields{}.add("id", x.id).close();
}

}  // namespace

std::string_view ReducerError::name() const noexcept {
  return std::visit([](const auto& kind) { return name_of(kind); }, as_variant());
}

std::string ReducerError::message() const {
  return std::visit([](const auto& kind) { return sentence(kind); }, as_variant());
}

// An UnknownObject gives its name followed by " { id: ", the quoted id and " }". The name is
// copied into a string first so that the fields can be appended to it.
std::string ReducerError::debug() const {
  return std::visit(
      [](const auto& kind) { return std::string(name_of(kind)) + fields_of(kind); },
      as_variant());
}

// Streams get the debug form, not the sentence, so logged errors show the kind and its quoted
// fields.
std::ostream& operator<<(std::ostream& out, const ReducerError& error) {
  return out << error.debug();
}

}  // namespace corvane::reducer
