// Records: a struct's JSON form declared once as a table of members with rules.
//
//   template <> struct corvane::json::Record<PlaceObject> {
//     static constexpr std::string_view name = "PlaceObject";
//     static constexpr auto members = Table{
//         required("id", &PlaceObject::id),
//         optional("container", &PlaceObject::container).alias("space").alias("canvas"),
//         defaulted("transient", &PlaceObject::transient),
//     };
//   };
//
// Rules (see json.hpp for the full list): required, defaulted, optional, nullable,
// omit_default, and flatten; a keyed member may add `.alias(...)` and `.names_a_path()`.
// The table is a constexpr tuple expanded at compile time.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/json/codec.hpp"
#include "corvane/json/table.hpp"

namespace corvane::json {

template <class T>
struct Record;

enum class Rule { required, defaulted, optional, nullable, omit_default };

// No default given: the member type's value-initialised value.
struct NoDefault {};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};

}  // namespace detail

// One keyed member of a record: its key, older names, rule and default.
template <Rule R, class C, class M, class D = NoDefault, std::size_t A = 0>
struct Member {
  static_assert(!std::is_function_v<M>, "a member must be a data member");
  static constexpr Rule rule = R;
  using type = M;

  std::string_view key;
  M C::*pointer;
  D fallback{};
  std::array<std::string_view, A> aliases{};
  // Whether the member names a path on a computer (see `names_a_path`).
  bool path = false;

  // An older name of the key, read and never written; may be given several times.
  constexpr Member<R, C, M, D, A + 1> alias(std::string_view older) const {
    Member<R, C, M, D, A + 1> m{key, pointer, fallback, {}, path};
    for (std::size_t i = 0; i < A; ++i) m.aliases[i] = aliases[i];
    m.aliases[A] = older;
    return m;
  }

  // The member (a text, an optional text or a list of texts) names a path: read
  // from outside, one holding a NUL fails (see ReadContext).
  constexpr Member names_a_path() const {
    Member m = *this;
    m.path = true;
    return m;
  }

  // The value a missing key reads as (and the one omit_default compares with).
  M default_value() const {
    if constexpr (std::is_same_v<D, NoDefault>) {
      return M{};
    } else if constexpr (std::is_invocable_v<const D&>) {
      return M(fallback());
    } else {
      return M(fallback);
    }
  }
};

// A member whose keys stand in the enclosing record's own object.
template <class C, class M>
struct Flattened {
  M C::*pointer;
};

// Always written; a missing key fails with "missing field `key`".
template <class C, class M>
constexpr auto required(std::string_view key, M C::*pointer) {
  return Member<Rule::required, C, M>{key, pointer};
}

// Always written; a missing key reads as the default: the member type's value-initialised
// value, or `fallback` (a value, or a function returning one, called on each use).
template <class C, class M, class D = NoDefault>
constexpr auto defaulted(std::string_view key, M C::*pointer, D fallback = {}) {
  return Member<Rule::defaulted, C, M, D>{key, pointer, fallback};
}

// On std::optional<X>: written only when present; a missing key or null reads as absent.
// On std::optional<std::optional<X>> (three states): missing reads as empty, null as an
// empty inner value; an empty outer value is left out, an empty inner one written as null.
template <class C, class M>
constexpr auto optional(std::string_view key, M C::*pointer) {
  static_assert(detail::is_optional<M>::value, "optional(...) needs a std::optional member");
  return Member<Rule::optional, C, M>{key, pointer};
}

// On std::optional<X>: always written, as null when absent; missing or null reads as absent.
template <class C, class M>
constexpr auto nullable(std::string_view key, M C::*pointer) {
  static_assert(detail::is_optional<M>::value, "nullable(...) needs a std::optional member");
  return Member<Rule::nullable, C, M>{key, pointer};
}

// Written only when it differs (by ==) from its default; a missing key reads as the default.
template <class C, class M, class D = NoDefault>
constexpr auto omit_default(std::string_view key, M C::*pointer, D fallback = {}) {
  return Member<Rule::omit_default, C, M, D>{key, pointer, fallback};
}

// The member (a record or a tagged enumeration) is written into this record's object after
// the record's own keys; on reading it gets every key the record does not claim.
template <class C, class M>
constexpr auto flatten(M C::*pointer) {
  return Flattened<C, M>{pointer};
}

template <class T>
concept declared_record = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::members;
};

// Forms that write their members into an object the caller opened and read them from an
// object: records, tagged enumerations, and empty structs (variants without members).
template <class T, class = void>
struct ObjectForm;

template <class T>
concept object_form = requires { ObjectForm<T>::is_object_form; };

// Keys that a form must not claim: the tag of the enumeration around it; for a flattened
// member, the keys its record claims (`claimed`) and those skipped around that record.
struct SkipKey {
  std::string_view key;
  bool active = false;
  std::span<const detail::KeyEntry> claimed{};
  const SkipKey* outer = nullptr;

  bool operator()(std::string_view k) const {
    if (active && k == key) return true;
    if (!claimed.empty() && detail::find_key(claimed, k) < claimed.size()) return true;
    return outer != nullptr && (*outer)(k);
  }
};

namespace detail {

template <class M>
struct is_flattened : std::false_type {};
template <class C, class M>
struct is_flattened<Flattened<C, M>> : std::true_type {};

// Reading and writing one present member, by rule and type only: shared by every record
// holding such a member.
template <Rule R, class M>
Result<void> read_slot(M& slot, Node v, ReadContext ctx) {
  if constexpr (R == Rule::optional || R == Rule::nullable) {
    using X = typename M::value_type;
    // null reads as absent, except for a three-state member, whose null is an empty
    // inner value.
    if (v.is_null() && !is_optional<X>::value) {
      slot = std::nullopt;
      return {};
    }
    auto x = Codec<X>::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    slot.emplace(std::move(*x));
  } else {
    auto x = Codec<M>::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    slot = std::move(*x);
  }
  return {};
}

// Whether a member that names a path holds a NUL.
inline bool path_holds_nul(const std::string& text) { return holds_nul(text); }
template <class X>
bool path_holds_nul(const std::optional<X>& x) {
  return x && path_holds_nul(*x);
}
template <class X, class A>
bool path_holds_nul(const std::vector<X, A>& xs) {
  return std::any_of(xs.begin(), xs.end(), [](const X& x) { return path_holds_nul(x); });
}

template <Rule R, class M>
void write_slot(Writer& w, std::string_view key, const M& x) {
  if constexpr (R == Rule::optional) {
    if (x) {
      w.key(key);
      Codec<typename M::value_type>::write(w, *x);
    }
  } else {
    w.key(key);
    Codec<M>::write(w, x);
  }
}

template <class T, std::size_t I>
constexpr KeyEntry key_entry() {
  const auto& m = json::get<I>(Record<T>::members);
  if constexpr (is_flattened<std::remove_cvref_t<decltype(m)>>::value) {
    return KeyEntry{{}, {}, true};
  } else {
    return KeyEntry{m.key, m.aliases, false};
  }
}

template <class T>
struct RecordForm {
  using Members = std::remove_cvref_t<decltype(Record<T>::members)>;
  static constexpr std::size_t count = std::tuple_size_v<Members>;
  using Indices = std::make_index_sequence<count>;

  template <std::size_t I>
  static constexpr bool flattened = is_flattened<std::tuple_element_t<I, Members>>::value;

  static constexpr bool has_flatten = []<std::size_t... I>(std::index_sequence<I...>) {
    return (flattened<I> || ... || false);
  }(Indices{});

  static constexpr auto entries = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<KeyEntry, count>{key_entry<T, I>()...};
  }(Indices{});

  static constexpr auto keys = key_table<name_count(entries)>(entries);

  static std::string expected() { return "struct " + std::string(Record<T>::name); }

  // Own keys in table order, then the keys of flattened members.
  static void write_fields(Writer& w, const T& v) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (write_member<I>(w, v), ...);
      if constexpr (has_flatten) (write_flattened<I>(w, v), ...);
    }(Indices{});
  }

  static Result<T> read_object(ObjectNode object, ReadContext ctx, const SkipKey& skip) {
    return read_object(object, ctx, skip, Indices{});
  }

  // The array form: member values in table order. A missing trailing element fails for a
  // required member and reads as the default for the others; a flattened member takes
  // one element holding its object. `first` is the position of `elements[0]` in the array
  // the text holds, for the path of an error.
  static Result<T> read_elements(ArrayNode elements, ReadContext ctx, std::string_view expecting,
                                 std::size_t first = 0) {
    return read_elements(elements, ctx, expecting, first, Indices{});
  }

 private:
  template <std::size_t I>
  static constexpr const auto& member() {
    return json::get<I>(Record<T>::members);
  }

  template <std::size_t I>
  static void write_member(Writer& w, const T& v) {
    if constexpr (!flattened<I>) {
      constexpr const auto& m = member<I>();
      using Mem = std::remove_cvref_t<decltype(m)>;
      const auto& x = v.*m.pointer;
      if constexpr (Mem::rule == Rule::omit_default) {
        if (x == m.default_value()) return;
      }
      write_slot<Mem::rule, typename Mem::type>(w, m.key, x);
    }
  }

  template <std::size_t I>
  static void write_flattened(Writer& w, const T& v) {
    if constexpr (flattened<I>) {
      using M = std::remove_cvref_t<decltype(v.*member<I>().pointer)>;
      static_assert(object_form<M>, "flatten(...) needs a record or a tagged enumeration");
      ObjectForm<M>::write_fields(w, v.*member<I>().pointer);
    }
  }

  template <std::size_t I>
  static Result<void> read_present(T& out, Node v, ReadContext ctx) {
    if constexpr (flattened<I>) {
      return {};
    } else {
      constexpr const auto& m = member<I>();
      using Mem = std::remove_cvref_t<decltype(m)>;
      auto read = read_slot<Mem::rule, typename Mem::type>(out.*m.pointer, v, ctx);
      if constexpr (m.path) {
        if (read && ctx.outside && path_holds_nul(out.*m.pointer)) return std::unexpected(error::nul_in_name());
      }
      return read;
    }
  }

  // Fills a member whose key was missing, or reads a flattened member from the keys of
  // `object` that `rest` leaves.
  template <std::size_t I>
  static Result<void> read_absent(T& out, ObjectNode object, ReadContext ctx, const SkipKey& rest) {
    constexpr const auto& m = member<I>();
    if constexpr (flattened<I>) {
      using M = std::remove_cvref_t<decltype(out.*m.pointer)>;
      auto x = ObjectForm<M>::read_object(object, ctx.as_buffered(), rest);
      if (!x) return std::unexpected(std::move(x.error()));
      out.*m.pointer = std::move(*x);
    } else {
      using Mem = std::remove_cvref_t<decltype(m)>;
      if constexpr (Mem::rule == Rule::required) {
        return std::unexpected(error::missing_field(m.key));
      } else if constexpr (Mem::rule == Rule::optional || Mem::rule == Rule::nullable) {
        out.*m.pointer = std::nullopt;
      } else {
        out.*m.pointer = m.default_value();
      }
    }
    return {};
  }

  template <std::size_t... I>
  static Result<T> read_object(ObjectNode object, ReadContext ctx, const SkipKey& skip,
                               std::index_sequence<I...>) {
    T out{};
    std::array<bool, count> seen{};
    for (const auto [k, v] : object) {
      if (skip(k)) continue;
      const std::size_t hit = keys.find(k, count);
      if (hit == count) continue;
      if (seen[hit]) return std::unexpected(error::duplicate_field(entries[hit].key));
      seen[hit] = true;
      Result<void> r;
      (void)((hit == I ? (r = read_present<I>(out, v, ctx), true) : false) || ...);
      if (!r) return std::unexpected(std::move(r.error()).inside(k));
    }
    // Flattened members read the keys this record leaves.
    const SkipKey rest{{}, false, entries, &skip};
    Result<void> r;
    (void)(((flattened<I> || !seen[I] ? (r = read_absent<I>(out, object, ctx, rest)) : r).has_value() && ...));
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }

  template <std::size_t I>
  static Result<void> read_element(T& out, ArrayNode elements, ReadContext ctx,
                                   std::string_view expecting, std::size_t first) {
    constexpr const auto& m = member<I>();
    if constexpr (flattened<I>) {
      using M = std::remove_cvref_t<decltype(out.*m.pointer)>;
      if (I >= elements.size()) return std::unexpected(error::invalid_length(I, expecting));
      if (!elements[I].is_object()) {
        return std::unexpected(error::invalid_type(elements[I], ObjectForm<M>::expected()).inside(first + I));
      }
      auto x = ObjectForm<M>::read_object(elements[I].as_object(), ctx, SkipKey{});
      if (!x) return std::unexpected(std::move(x.error()).inside(first + I));
      out.*m.pointer = std::move(*x);
      return {};
    } else {
      using Mem = std::remove_cvref_t<decltype(m)>;
      if (I < elements.size()) {
        auto r = read_present<I>(out, elements[I], ctx);
        if (!r) return std::unexpected(std::move(r.error()).inside(first + I));
        return r;
      }
      if constexpr (Mem::rule == Rule::required) {
        return std::unexpected(error::invalid_length(I, expecting));
      } else {
        return read_absent<I>(out, ObjectNode{}, ctx, SkipKey{});
      }
    }
  }

  template <std::size_t... I>
  static Result<T> read_elements(ArrayNode elements, ReadContext ctx, std::string_view expecting,
                                 std::size_t first, std::index_sequence<I...>) {
    T out{};
    Result<void> r;
    (void)(((r = read_element<I>(out, elements, ctx, expecting, first)).has_value() && ...));
    if (!r) return std::unexpected(std::move(r.error()));
    if (elements.size() > count) {
      return std::unexpected(error::invalid_length(
          elements.size(), std::to_string(count) + " elements in sequence"));
    }
    return out;
  }
};

}  // namespace detail

template <declared_record T>
struct ObjectForm<T> : detail::RecordForm<T> {
  static constexpr bool is_object_form = true;
};

// A record is one JSON object holding its members.
template <declared_record T>
struct Codec<T> {
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::RecordForm<T>::write_fields(w, v);
    w.end_object();
  }
  static Result<T> read(Node v, ReadContext ctx) {
    if (!v.is_object()) {
      return std::unexpected(error::invalid_type(v, detail::RecordForm<T>::expected()));
    }
    return detail::RecordForm<T>::read_object(v.as_object(), ctx, SkipKey{});
  }
};

}  // namespace corvane::json
