// Tagged enumerations (one object: a tag member naming the variant beside the variant's
// own members) and untagged enumerations (alternatives tried in order). The type is a
// std::variant of alternatives, or a struct deriving from one.
//
//   template <> struct corvane::json::Tagged<Place> {
//     static constexpr std::string_view name = "Place", tag = "place";
//     static constexpr auto variants = Table{
//         variant<Cloud>("cloud"),
//         variant<OnMachine>("machine").alias("computer"),
//     };
//   };
//   template <> struct corvane::json::Untagged<QuestionOption> {
//     static constexpr std::string_view name = "QuestionOption";
//   };
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/json/codec.hpp"
#include "corvane/json/table.hpp"
#include "corvane/json/record.hpp"

namespace corvane::json {

template <class T>
struct Tagged;

template <class T>
struct Untagged;

// One variant of a tagged enumeration: its alternative type and its words.
template <class A, std::size_t N = 0>
struct VariantWord {
  using type = A;
  std::string_view text;
  std::array<std::string_view, N> aliases{};

  // An older word, accepted on reading and never written; may be given several times.
  constexpr VariantWord<A, N + 1> alias(std::string_view older) const {
    VariantWord<A, N + 1> v{text, {}};
    for (std::size_t i = 0; i < N; ++i) v.aliases[i] = aliases[i];
    v.aliases[N] = older;
    return v;
  }
};

template <class A>
constexpr VariantWord<A> variant(std::string_view text) {
  return VariantWord<A>{text};
}

template <class T>
concept declared_tagged = requires {
  { Tagged<T>::name } -> std::convertible_to<std::string_view>;
  { Tagged<T>::tag } -> std::convertible_to<std::string_view>;
  Tagged<T>::variants;
};

template <class T>
concept declared_untagged = requires {
  { Untagged<T>::name } -> std::convertible_to<std::string_view>;
};

namespace detail {

// The std::variant a type is or derives from.
template <class... A>
std::variant<A...> base_variant(const std::variant<A...>&);

template <class T>
using base_variant_t = decltype(base_variant(std::declval<const T&>()));

template <class T>
const base_variant_t<T>& as_variant(const T& v) {
  return v;
}

// Calls f(integral_constant<I>) for the I equal to `index`.
template <std::size_t N, class F>
void visit_index(std::size_t index, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  }(std::make_index_sequence<N>{});
}

// The name of a variant in messages: its record's name, else its word.
template <class A>
std::string_view variant_name(std::string_view word) {
  if constexpr (declared_record<A>) {
    return Record<A>::name;
  } else if constexpr (declared_tagged<A>) {
    return Tagged<A>::name;
  } else {
    return word;
  }
}

template <class A, std::size_t N>
constexpr KeyEntry variant_entry(const VariantWord<A, N>& w) {
  return KeyEntry{w.text, w.aliases, false};
}

// The position of the variant a tag value names. A position given as a number is taken
// only for a positional enumeration in buffered reading.
Result<std::size_t> resolve_tag(Node tag, ReadContext ctx, bool positional,
                                std::span<const KeyEntry> words);

// Whether the enumeration also reads its positional forms (see json.hpp).
template <class T>
constexpr bool positional() {
  if constexpr (requires { Tagged<T>::positional; }) {
    return Tagged<T>::positional;
  } else {
    return false;
  }
}

// The tag member of an object, among the keys `skip` leaves: missing or repeated fails.
Result<Node> find_tag(ObjectNode object, std::string_view tag, const SkipKey& skip);

template <class T>
struct TaggedForm {
  using Variants = std::remove_cvref_t<decltype(Tagged<T>::variants)>;
  using Base = base_variant_t<T>;
  static constexpr std::size_t count = std::tuple_size_v<Variants>;

  static_assert(count == std::variant_size_v<Base>,
                "a tagged enumeration declares one variant per alternative");
  static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<typename std::tuple_element_t<I, Variants>::type,
                           std::variant_alternative_t<I, Base>> && ... && true);
  }(std::make_index_sequence<count>{}),
                "variants must be declared in the order of the alternatives");

  static constexpr auto words = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<KeyEntry, count>{variant_entry(json::get<I>(Tagged<T>::variants))...};
  }(std::make_index_sequence<count>{});

  static constexpr auto table = key_table<name_count(words)>(words);

  template <std::size_t I>
  using Alternative = std::variant_alternative_t<I, Base>;

  // The variant a tag names: a word through the table; anything else (a numeric tag, or
  // a failure with its sentence) as resolve_tag decides.
  static Result<std::size_t> variant_of(Node tag, ReadContext ctx) {
    if (tag.is_string()) {
      const std::size_t i = table.find(tag.as_string(), count);
      if (i < count) return i;
    }
    return resolve_tag(tag, ctx, positional<T>(), words);
  }

  static std::string expected() {
    return "internally tagged enum " + std::string(Tagged<T>::name);
  }

  static void write_fields(Writer& w, const T& v) {
    const Base& base = as_variant(v);
    visit_index<count>(base.index(), [&](auto i) {
      using A = Alternative<i>;
      static_assert(object_form<A>,
                    "each variant must be a record, a tagged enumeration or an empty struct");
      w.key(Tagged<T>::tag);
      w.string(words[i].key);
      ObjectForm<A>::write_fields(w, std::get<i>(base));
    });
  }

  static Result<T> read(Node v, ReadContext ctx) {
    if (v.is_object()) return read_object(v.as_object(), ctx, SkipKey{});
    if constexpr (positional<T>()) {
      if (v.is_array()) return read_elements(v.as_array(), ctx);
    }
    return std::unexpected(error::invalid_type(v, expected()));
  }

  static Result<T> read_object(ObjectNode object, ReadContext ctx, const SkipKey& skip) {
    auto tag = find_tag(object, Tagged<T>::tag, skip);
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto index = variant_of(*tag, ctx);
    if (!index) return std::unexpected(std::move(index.error()).inside(Tagged<T>::tag));
    Result<T> out = std::unexpected(Error{});
    visit_index<count>(*index, [&](auto i) {
      using A = Alternative<i>;
      static_assert(object_form<A>,
                    "each variant must be a record, a tagged enumeration or an empty struct");
      // The content after the tag is read buffered.
      auto a = ObjectForm<A>::read_object(object, ctx.as_buffered(),
                                          SkipKey{Tagged<T>::tag, true, {}, &skip});
      if (!a) {
        out = std::unexpected(std::move(a.error()));
      } else {
        out = T(std::in_place_index<i>, std::move(*a));
      }
    });
    return out;
  }

  // The array form of a positional enumeration: the tag, then the variant's member values
  // in table order.
  static Result<T> read_elements(ArrayNode elements, ReadContext ctx) {
    if (elements.empty()) return std::unexpected(error::missing_field(Tagged<T>::tag));
    auto index = variant_of(elements[0], ctx);
    if (!index) return std::unexpected(std::move(index.error()).inside(std::size_t{0}));
    const ArrayNode rest = elements.from(1);
    Result<T> out = std::unexpected(Error{});
    visit_index<count>(*index, [&](auto i) {
      using A = Alternative<i>;
      const std::string variant = "struct variant " + std::string(Tagged<T>::name) +
                                  "::" + std::string(variant_name<A>(words[i].key));
      Result<A> a = std::unexpected(Error{});
      if constexpr (declared_record<A>) {
        a = RecordForm<A>::read_elements(
            rest, ctx.as_buffered(),
            variant + " with " + std::to_string(RecordForm<A>::count) + " elements", 1);
      } else if constexpr (declared_tagged<A>) {
        a = std::unexpected(error::invalid_type(Value(Array{}), variant));
      } else if (rest.empty()) {
        a = A{};
      } else {
        a = std::unexpected(error::invalid_length(rest.size(), "0 elements in sequence"));
      }
      if (!a) {
        out = std::unexpected(std::move(a.error()));
      } else {
        out = T(std::in_place_index<i>, std::move(*a));
      }
    });
    return out;
  }
};

}  // namespace detail

template <declared_tagged T>
struct ObjectForm<T> {
  static constexpr bool is_object_form = true;
  static std::string expected() { return detail::TaggedForm<T>::expected(); }
  static void write_fields(Writer& w, const T& v) { detail::TaggedForm<T>::write_fields(w, v); }
  static Result<T> read_object(ObjectNode object, ReadContext ctx, const SkipKey& skip) {
    return detail::TaggedForm<T>::read_object(object, ctx, skip);
  }
};

// A variant without members: written as the tag alone, reads from any object.
template <class T>
  requires(std::is_empty_v<T> && std::is_default_constructible_v<T> && !declared_record<T> &&
           !declared_tagged<T>)
struct ObjectForm<T> {
  static constexpr bool is_object_form = true;
  static std::string expected() { return "unit struct"; }
  static void write_fields(Writer&, const T&) {}
  static Result<T> read_object(ObjectNode, ReadContext, const SkipKey&) { return T{}; }
};

template <declared_tagged T>
struct Codec<T> {
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::TaggedForm<T>::write_fields(w, v);
    w.end_object();
  }
  static Result<T> read(Node v, ReadContext ctx) { return detail::TaggedForm<T>::read(v, ctx); }
};

template <declared_untagged T>
struct Codec<T> {
  using Base = detail::base_variant_t<T>;
  static constexpr std::size_t count = std::variant_size_v<Base>;

  static void write(Writer& w, const T& v) {
    const Base& base = detail::as_variant(v);
    if (base.valueless_by_exception()) {
      w.null();
      return;
    }
    detail::visit_index<count>(base.index(), [&](auto i) {
      Codec<std::variant_alternative_t<i, Base>>::write(w, std::get<i>(base));
    });
  }
  // The first alternative that reads wins.
  static Result<T> read(Node v, ReadContext ctx) {
    std::optional<T> out;
    std::optional<Error> refused;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((try_alternative<I>(v, ctx, out, refused)) || ...);
    }(std::make_index_sequence<count>{});
    if (refused) return std::unexpected(std::move(*refused));
    if (!out) return std::unexpected(error::no_untagged_match(Untagged<T>::name));
    return std::move(*out);
  }

 private:
  template <std::size_t I>
  static bool try_alternative(Node v, ReadContext ctx, std::optional<T>& out, std::optional<Error>& refused) {
    auto a = Codec<std::variant_alternative_t<I, Base>>::read(v, ctx.as_buffered());
    if (!a) {
      // A name holding a NUL is refused, whichever alternative would take the text.
      if (!error::is_nul_in_name(a.error())) return false;
      refused = std::move(a.error());
      return true;
    }
    out.emplace(std::in_place_index<I>, std::move(*a));
    return true;
  }
};

}  // namespace corvane::json
