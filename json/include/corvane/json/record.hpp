// Records: a struct's JSON form declared once as a table of members with rules.
//
//   template <> struct corvane::json::Record<PlaceObject> {
//     static constexpr std::string_view name = "PlaceObject";
//     static constexpr auto members = std::tuple{
//         required("id", &PlaceObject::id),
//         optional("container", &PlaceObject::container).alias("space").alias("canvas"),
//         defaulted("transient", &PlaceObject::transient),
//     };
//   };
//
// Rules (see json.hpp for the full list): required, defaulted, optional, nullable,
// omit_default, and flatten. The table is a constexpr tuple expanded at compile time.
#pragma once

#include <array>
#include <bitset>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "corvane/json/codec.hpp"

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

  // An older name of the key, read and never written; may be given several times.
  constexpr Member<R, C, M, D, A + 1> alias(std::string_view older) const {
    Member<R, C, M, D, A + 1> m{key, pointer, fallback, {}};
    for (std::size_t i = 0; i < A; ++i) m.aliases[i] = aliases[i];
    m.aliases[A] = older;
    return m;
  }

  constexpr bool matches(std::string_view k) const {
    if (k == key) return true;
    for (const auto& a : aliases) {
      if (a == k) return true;
    }
    return false;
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
// the keys before it; on reading it gets every key this record does not claim.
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

// Keys that a form must not claim: the tag of the enumeration around it.
struct SkipKey {
  std::string_view key;
  bool active = false;
  bool operator()(std::string_view k) const { return active && k == key; }
};

namespace detail {

template <class M>
struct is_flattened : std::false_type {};
template <class C, class M>
struct is_flattened<Flattened<C, M>> : std::true_type {};

template <class T>
struct RecordTable {
  using Members = std::remove_cvref_t<decltype(Record<T>::members)>;
  static constexpr std::size_t count = std::tuple_size_v<Members>;
  static constexpr bool has_flatten = []<std::size_t... I>(std::index_sequence<I...>) {
    return (is_flattened<std::tuple_element_t<I, Members>>::value || ... || false);
  }(std::make_index_sequence<count>{});

  template <std::size_t I>
  static constexpr const auto& member() {
    return std::get<I>(Record<T>::members);
  }

  template <class F>
  static void for_each(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (f(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<count>{});
  }
};

template <class Mem, class T>
void write_member(Writer& w, const Mem& m, const T& v) {
  if constexpr (is_flattened<Mem>::value) {
    using M = std::remove_cvref_t<decltype(v.*m.pointer)>;
    static_assert(object_form<M>, "flatten(...) needs a record or a tagged enumeration");
    ObjectForm<M>::write_fields(w, v.*m.pointer);
  } else {
    using M = typename Mem::type;
    const M& x = v.*m.pointer;
    if constexpr (Mem::rule == Rule::required || Mem::rule == Rule::defaulted) {
      w.key(m.key);
      Codec<M>::write(w, x);
    } else if constexpr (Mem::rule == Rule::optional) {
      if (x) {
        w.key(m.key);
        Codec<typename M::value_type>::write(w, *x);
      }
    } else if constexpr (Mem::rule == Rule::nullable) {
      w.key(m.key);
      Codec<M>::write(w, x);
    } else {
      if (!(x == m.default_value())) {
        w.key(m.key);
        Codec<M>::write(w, x);
      }
    }
  }
}

// Reads a present key's value into the member.
template <class Mem, class T>
Result<void> read_member(const Mem& m, const Value& v, ReadContext ctx, T& out) {
  using M = typename Mem::type;
  if constexpr (Mem::rule == Rule::optional || Mem::rule == Rule::nullable) {
    using X = typename M::value_type;
    // null reads as absent, except for a three-state member, whose null is an empty
    // inner value.
    if (v.is_null() && !is_optional<X>::value) {
      out.*m.pointer = std::nullopt;
      return {};
    }
    auto x = Codec<X>::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    out.*m.pointer = M(std::move(*x));
  } else {
    auto x = Codec<M>::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    out.*m.pointer = std::move(*x);
  }
  return {};
}

// Fills a member whose key was missing.
template <class Mem, class T>
Result<void> read_missing(const Mem& m, T& out) {
  if constexpr (Mem::rule == Rule::required) {
    return std::unexpected(error::missing_field(m.key));
  } else if constexpr (Mem::rule == Rule::optional || Mem::rule == Rule::nullable) {
    out.*m.pointer = std::nullopt;
  } else {
    out.*m.pointer = m.default_value();
  }
  return {};
}

template <class T>
struct RecordForm {
  using Table = RecordTable<T>;
  static constexpr std::size_t count = Table::count;

  static std::string expected() { return "struct " + std::string(Record<T>::name); }

  static void write_fields(Writer& w, const T& v) {
    Table::for_each([&](auto i) { write_member(w, Table::template member<i>(), v); });
  }

  static Result<T> read_object(const Object& object, ReadContext ctx, SkipKey skip) {
    T out{};
    std::bitset<count == 0 ? 1 : count> seen;
    Object rest;  // keys left for flattened members
    for (const auto& [k, v] : object) {
      if (skip(k)) continue;
      Result<void> r;
      const bool claimed = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (claim<I>(k, v, ctx, out, seen, r) || ... || false);
      }(std::make_index_sequence<count>{});
      if (!r) return std::unexpected(std::move(r.error()));
      if constexpr (Table::has_flatten) {
        if (!claimed) rest.emplace(k, v);
      }
    }
    Result<void> r;
    Table::for_each([&](auto i) {
      if (!r) return;
      const auto& m = Table::template member<i>();
      using Mem = std::remove_cvref_t<decltype(m)>;
      if constexpr (is_flattened<Mem>::value) {
        using M = std::remove_cvref_t<decltype(out.*m.pointer)>;
        auto x = ObjectForm<M>::read_object(rest, ReadContext{true}, SkipKey{});
        if (!x) {
          r = std::unexpected(std::move(x.error()));
        } else {
          out.*m.pointer = std::move(*x);
        }
      } else if (!seen[i]) {
        r = read_missing(m, out);
      }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }

  // The array form: member values in table order. A missing trailing element fails for a
  // required member and reads as the default for the others; a flattened member takes
  // one element holding its object.
  static Result<T> read_elements(std::span<const Value> elements, ReadContext ctx,
                                 std::string_view expecting) {
    T out{};
    Result<void> r;
    Table::for_each([&](auto i) {
      if (!r) return;
      const auto& m = Table::template member<i>();
      using Mem = std::remove_cvref_t<decltype(m)>;
      if constexpr (is_flattened<Mem>::value) {
        using M = std::remove_cvref_t<decltype(out.*m.pointer)>;
        if (i >= elements.size()) {
          r = std::unexpected(error::invalid_length(i, expecting));
        } else if (!elements[i].is_object()) {
          r = std::unexpected(error::invalid_type(elements[i], ObjectForm<M>::expected()));
        } else {
          auto x = ObjectForm<M>::read_object(elements[i].as_object(), ctx, SkipKey{});
          if (!x) {
            r = std::unexpected(std::move(x.error()));
          } else {
            out.*m.pointer = std::move(*x);
          }
        }
      } else if (i < elements.size()) {
        r = read_member(m, elements[i], ctx, out);
      } else if constexpr (Mem::rule == Rule::required) {
        r = std::unexpected(error::invalid_length(i, expecting));
      } else {
        r = read_missing(m, out);
      }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (elements.size() > count) {
      return std::unexpected(error::invalid_length(
          elements.size(), std::to_string(count) + " elements in sequence"));
    }
    return out;
  }

 private:
  // Reads the key into member I when I claims it; false when it does not.
  template <std::size_t I, class Seen>
  static bool claim(std::string_view k, const Value& v, ReadContext ctx, T& out, Seen& seen,
                    Result<void>& r) {
    const auto& m = Table::template member<I>();
    using Mem = std::remove_cvref_t<decltype(m)>;
    if constexpr (is_flattened<Mem>::value) {
      return false;
    } else {
      if (!m.matches(k)) return false;
      if (seen[I]) {
        r = std::unexpected(error::duplicate_field(m.key));
      } else {
        seen[I] = true;
        r = read_member(m, v, ctx, out);
      }
      return true;
    }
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
  static Result<T> read(const Value& v, ReadContext ctx) {
    if (!v.is_object()) {
      return std::unexpected(error::invalid_type(v, detail::RecordForm<T>::expected()));
    }
    return detail::RecordForm<T>::read_object(v.as_object(), ctx, SkipKey{});
  }
};

}  // namespace corvane::json
