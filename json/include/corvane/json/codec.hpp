// The codec traits of the JSON kit and the codecs of the built-in types.
//
// `Codec<T>` gives a type its JSON form:
//     static void write(Writer& w, const T& v);
//     static Result<T> read(Node v, ReadContext ctx);
// A node is a light view on one value of a parsed `Document` (document.hpp); a codec whose
// read takes `const Value&` still works, reading a copy of the node's value.
// Specialise it (fully, or partially with the second parameter for constraints) to give
// a type of another component a form, e.g. a persistent map or vector; `write_map` and
// `read_map` below do the work for any map-like container. `KeyCodec<K>` lets K be the
// key of a map:
//     static std::string_view text(const K& k);      // a view into `k` or static text
//     static Result<K> read(std::string_view text);
// Stateless; safe on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/json/document.hpp"
#include "corvane/json/error.hpp"
#include "corvane/json/value.hpp"
#include "corvane/json/writer.hpp"

namespace corvane::json {

// How a value is being read. `buffered` is set when the value was already parsed as a
// whole before its type was known: reading through from_value, or inside the content of
// a tagged enumeration, an untagged enumeration or a flattened member. Only then does a
// tag given as an unsigned integer name a variant of a positional enumeration by its
// position.
//
// `outside` is set for a text that came from outside the program (a request's body, a
// client's frame; see `From`): there a name that holds a NUL, which the system would
// read as the name's end, fails with `error::nul_in_name`. Names are the string
// wrappers (identifiers), as values and as map keys, and the members declared with
// `.names_a_path()`. Texts the program kept itself are read as they were written.
struct ReadContext {
  bool buffered = false;
  bool outside = false;

  // The same reading, of content parsed as a whole before its type was known.
  constexpr ReadContext as_buffered() const { return ReadContext{true, outside}; }
};

namespace detail {
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
}  // namespace detail

template <class T, class = void>
struct Codec;

template <class K, class = void>
struct KeyCodec;

template <class T>
concept has_codec = requires(Writer& w, const T& t, Node v, ReadContext ctx) {
  Codec<T>::write(w, t);
  { Codec<T>::read(v, ctx) } -> std::same_as<Result<T>>;
};

template <class K>
concept has_key_codec = requires(const K& k, std::string_view s) {
  { KeyCodec<K>::text(k) } -> std::convertible_to<std::string_view>;
  { KeyCodec<K>::read(s) } -> std::same_as<Result<K>>;
};

namespace detail {

// A key or word with its older names, gathered from a declaration table so that lookup
// is plain code shared by every declared type.
struct KeyEntry {
  std::string_view key;
  std::span<const std::string_view> aliases;
  bool flattened = false;  // a flattened record member: claims no key of its own
};

// The index of the entry claiming `k`, or entries.size().
std::size_t find_key(std::span<const KeyEntry> entries, std::string_view k);

// Every accepted name, each older name right after its primary one.
std::vector<std::string_view> accepted_names(std::span<const KeyEntry> entries);

// Keys or words with their older names in an open-addressing table built at compile time:
// finding the entry a text names costs one hash of a few bytes and, mostly, one compare.
constexpr std::size_t key_hash(std::string_view k) {
  std::uint32_t h = static_cast<std::uint32_t>(k.size());
  if (!k.empty()) {
    h = h * 131 + static_cast<unsigned char>(k.front());
    h = h * 131 + static_cast<unsigned char>(k[k.size() / 2]);
    h = h * 131 + static_cast<unsigned char>(k.back());
  }
  return (h * 2654435761u) >> 7;
}

template <std::size_t Names>
struct KeyTable {
  static constexpr std::size_t slots = std::bit_ceil(2 * Names + 1);
  std::array<std::string_view, slots> names{};
  std::array<std::uint16_t, slots> entry{};  // the entry's index + 1; 0 for an empty slot

  // The index of the entry claiming `k`, or `none`.
  constexpr std::size_t find(std::string_view k, std::size_t none) const {
    for (std::size_t at = key_hash(k) & (slots - 1);; at = (at + 1) & (slots - 1)) {
      if (entry[at] == 0) return none;
      if (names[at] == k) return entry[at] - 1u;
    }
  }
};

template <std::size_t N>
constexpr std::size_t name_count(const std::array<KeyEntry, N>& entries) {
  std::size_t n = 0;
  for (const KeyEntry& e : entries) {
    if (!e.flattened) n += 1 + e.aliases.size();
  }
  return n;
}

template <std::size_t Names, std::size_t N>
constexpr KeyTable<Names> key_table(const std::array<KeyEntry, N>& entries) {
  KeyTable<Names> table;
  const auto put = [&](std::string_view name, std::size_t i) {
    std::size_t at = key_hash(name) & (table.slots - 1);
    while (table.entry[at] != 0) at = (at + 1) & (table.slots - 1);
    table.names[at] = name;
    table.entry[at] = static_cast<std::uint16_t>(i + 1);
  };
  for (std::size_t i = 0; i < N; ++i) {
    if (entries[i].flattened) continue;
    put(entries[i].key, i);
    for (std::string_view a : entries[i].aliases) put(a, i);
  }
  return table;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Plain enumerations: snake_case words, read also under their older names.
//
//   template <> struct corvane::json::Enum<AgentState> {
//     static constexpr std::string_view name = "AgentState";
//     static constexpr auto words = std::array{
//         word(AgentState::idle, "idle"),
//         word(AgentState::working, "working").alias("busy"),
//     };
//   };
template <class E>
struct Enum;

template <class E>
struct EnumWord {
  static constexpr std::size_t max_aliases = 4;

  E value;
  std::string_view text;
  std::array<std::string_view, max_aliases> aliases{};
  std::size_t alias_count = 0;

  // An older name, accepted on reading and never written.
  constexpr EnumWord alias(std::string_view older) const {
    EnumWord w = *this;
    if (w.alias_count == max_aliases) throw "too many aliases for one word";
    w.aliases[w.alias_count++] = older;
    return w;
  }
};

template <class E>
  requires std::is_enum_v<E>
constexpr EnumWord<E> word(E value, std::string_view text) {
  return EnumWord<E>{value, text};
}

template <class E>
concept declared_enum = std::is_enum_v<E> && requires {
  { Enum<E>::name } -> std::convertible_to<std::string_view>;
  Enum<E>::words;
};

template <declared_enum E>
struct Codec<E> {
  static constexpr auto entries = [] {
    std::array<detail::KeyEntry, std::size(Enum<E>::words)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& w = Enum<E>::words[i];
      out[i] = detail::KeyEntry{w.text, {w.aliases.data(), w.alias_count}, false};
    }
    return out;
  }();

  // The word of `value`, or an empty view for a value outside the table.
  static std::string_view text(E value) {
    for (const auto& w : Enum<E>::words) {
      if (w.value == value) return w.text;
    }
    return {};
  }
  static constexpr auto table = detail::key_table<detail::name_count(entries)>(entries);

  static Result<E> from_word(std::string_view s) {
    const std::size_t i = table.find(s, entries.size());
    if (i < entries.size()) return Enum<E>::words[i].value;
    return std::unexpected(error::unknown_variant(s, detail::accepted_names(entries)));
  }

  // A value outside the table has no word and is written as null.
  static void write(Writer& w, const E& v) {
    const std::string_view t = text(v);
    if (t.data() == nullptr) {
      w.null();
    } else {
      w.string(t);
    }
  }
  static Result<E> read(Node v, ReadContext) {
    if (!v.is_string()) return std::unexpected(error::invalid_type(v, "variant identifier"));
    return from_word(v.as_string());
  }
};

template <declared_enum E>
struct KeyCodec<E> {
  static std::string_view text(const E& k) { return Codec<E>::text(k); }
  static Result<E> read(std::string_view s) { return Codec<E>::from_word(s); }
};

// ---------------------------------------------------------------------------------------
// String wrappers: a type holding one text, travelling as a bare JSON string and usable
// as a map key. Declared with one line:
//   template <> struct corvane::json::StringWrapper<ObjectId> : std::true_type {};
// The type must offer `text()` (returning a reference or view of its text) and a
// constructor from std::string.
template <class T>
struct StringWrapper : std::false_type {};

template <class T>
concept string_wrapper = StringWrapper<T>::value;

template <string_wrapper T>
struct Codec<T> {
  static_assert(std::is_reference_v<decltype(std::declval<const T&>().text())> ||
                    std::is_base_of_v<std::string_view, decltype(std::declval<const T&>().text())>,
                "a string wrapper's text() must return a reference or a view of its text");
  static_assert(std::is_constructible_v<T, std::string>,
                "a string wrapper must be constructible from std::string");

  static void write(Writer& w, const T& v) { w.string(std::string_view(v.text())); }
  static Result<T> read(Node v, ReadContext ctx) {
    if (!v.is_string()) return std::unexpected(error::invalid_type(v, "a string"));
    const std::string_view text = v.as_string();
    if (ctx.outside && detail::holds_nul(text)) return std::unexpected(error::nul_in_name());
    return T(std::string(text));
  }
};

template <string_wrapper T>
struct KeyCodec<T> {
  static std::string_view text(const T& k) { return std::string_view(k.text()); }
  static Result<T> read(std::string_view s) { return T(std::string(s)); }
};

// ---------------------------------------------------------------------------------------
// Scalars.

template <>
struct Codec<bool> {
  static void write(Writer& w, const bool& v) { w.boolean(v); }
  static Result<bool> read(Node v, ReadContext) {
    if (!v.is_bool()) return std::unexpected(error::invalid_type(v, "a boolean"));
    return v.as_bool();
  }
};

namespace detail {

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

// Integers accept only a JSON integer within their range.
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char> && sizeof(I) <= 8)
struct Codec<I> {
  static constexpr std::string_view name = detail::integer_name<I>();

  static void write(Writer& w, const I& v) { w.integer(v); }
  static Result<I> read(Node v, ReadContext) {
    using L = std::numeric_limits<I>;
    if (v.kind() == Value::Kind::integer) {
      const std::int64_t n = v.as_int64();
      if (std::in_range<I>(n)) return static_cast<I>(n);
      return std::unexpected(error::invalid_integer(n, name));
    }
    if (v.kind() == Value::Kind::unsigned_integer) {
      const std::uint64_t n = v.as_uint64();
      if (n <= static_cast<std::uint64_t>(L::max())) return static_cast<I>(n);
      return std::unexpected(error::invalid_integer(n, name));
    }
    return std::unexpected(error::invalid_type(v, name));
  }
};

// Accepts integers and floats.
template <>
struct Codec<double> {
  static void write(Writer& w, const double& v) { w.number(v); }
  static Result<double> read(Node v, ReadContext) {
    switch (v.kind()) {
      case Value::Kind::floating: return v.as_double();
      case Value::Kind::integer: return static_cast<double>(v.as_int64());
      case Value::Kind::unsigned_integer: return static_cast<double>(v.as_uint64());
      default: return std::unexpected(error::invalid_type(v, "f64"));
    }
  }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Result<std::string> read(Node v, ReadContext) {
    if (!v.is_string()) return std::unexpected(error::invalid_type(v, "a string"));
    return std::string(v.as_string());
  }
};

template <>
struct KeyCodec<std::string> {
  static std::string_view text(const std::string& k) { return k; }
  static Result<std::string> read(std::string_view s) { return std::string(s); }
};

// Any JSON value, kept exactly as read (member order included).
template <>
struct Codec<Value> {
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Result<Value> read(Node v, ReadContext) { return v.to_value(); }
};

// ---------------------------------------------------------------------------------------
// Containers.

// null for absent.
template <class X>
struct Codec<std::optional<X>> {
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) {
      Codec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Result<std::optional<X>> read(Node v, ReadContext ctx) {
    if (v.is_null()) return std::optional<X>();
    auto x = Codec<X>::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    return std::optional<X>(std::move(*x));
  }
};

// A record shared with its owner, written as the record (null for none); read
// as a record of its own.
template <class X>
struct Codec<std::shared_ptr<const X>> {
  static void write(Writer& w, const std::shared_ptr<const X>& v) {
    if (v) {
      Codec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Result<std::shared_ptr<const X>> read(Node v, ReadContext ctx) {
    if (v.is_null()) return std::shared_ptr<const X>();
    auto x = Codec<X>::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    return std::make_shared<const X>(std::move(*x));
  }
};

// Reads the elements of a JSON array one by one into `add`.
template <class X, class Add>
Result<void> read_sequence(Node v, ReadContext ctx, Add&& add) {
  if (!v.is_array()) return std::unexpected(error::invalid_type(v, "a sequence"));
  std::size_t index = 0;
  for (const Node e : v.as_array()) {
    auto x = Codec<X>::read(e, ctx);
    if (!x) return std::unexpected(std::move(x.error()).inside(index));
    add(std::move(*x));
    ++index;
  }
  return {};
}

template <class X, class A>
struct Codec<std::vector<X, A>> {
  static void write(Writer& w, const std::vector<X, A>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<X>::write(w, e);
    w.end_array();
  }
  static Result<std::vector<X, A>> read(Node v, ReadContext ctx) {
    std::vector<X, A> out;
    if (v.is_array()) out.reserve(v.as_array().size());
    auto r = read_sequence<X>(v, ctx, [&](X&& x) { out.push_back(std::move(x)); });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }
};

// A set of enumeration values: a list in declaration order.
template <declared_enum E, class C, class A>
struct Codec<std::set<E, C, A>> {
  static void write(Writer& w, const std::set<E, C, A>& v) {
    w.begin_array();
    for (const auto& word : Enum<E>::words) {
      if (v.contains(word.value)) w.string(word.text);
    }
    w.end_array();
  }
  static Result<std::set<E, C, A>> read(Node v, ReadContext ctx) {
    std::set<E, C, A> out;
    auto r = read_sequence<E>(v, ctx, [&](E&& x) { out.insert(x); });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }
};

// A set of keys (strings, string wrappers): a list in ascending byte order of the texts.
template <class K, class C, class A>
  requires(!declared_enum<K> && has_key_codec<K>)
struct Codec<std::set<K, C, A>> {
  static void write(Writer& w, const std::set<K, C, A>& v) {
    std::vector<std::string_view> texts;
    texts.reserve(v.size());
    for (const K& k : v) texts.push_back(KeyCodec<K>::text(k));
    if (!std::is_sorted(texts.begin(), texts.end())) std::sort(texts.begin(), texts.end());
    w.begin_array();
    for (std::string_view t : texts) w.string(t);
    w.end_array();
  }
  static Result<std::set<K, C, A>> read(Node v, ReadContext ctx) {
    std::set<K, C, A> out;
    auto r = read_sequence<K>(v, ctx, [&](K&& x) { out.insert(std::move(x)); });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }
};

// Writes a map-like range of (key, value) pairs as one object in ascending byte-wise
// order of the key texts, whatever order the range has.
template <class Range>
void write_map(Writer& w, const Range& map) {
  using Pair = std::remove_cvref_t<decltype(*std::begin(map))>;
  using K = std::remove_cvref_t<typename Pair::first_type>;
  using V = std::remove_cvref_t<typename Pair::second_type>;
  // Most maps are already ordered by their key text; check before gathering.
  bool ordered = true;
  {
    std::string_view previous;
    bool first = true;
    for (const auto& [k, v] : map) {
      const std::string_view t = KeyCodec<K>::text(k);
      if (!first && !(previous < t)) {
        ordered = false;
        break;
      }
      previous = t;
      first = false;
    }
  }
  w.begin_object();
  if (ordered) {
    for (const auto& [k, v] : map) {
      w.key(KeyCodec<K>::text(k));
      Codec<V>::write(w, v);
    }
  } else {
    std::vector<std::pair<std::string_view, const V*>> entries;
    for (const auto& [k, v] : map) entries.emplace_back(KeyCodec<K>::text(k), &v);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : entries) {
      w.key(k);
      Codec<V>::write(w, *v);
    }
  }
  w.end_object();
}

// Reads a JSON object member by member into `insert(K&&, V&&)`.
template <class K, class V, class Insert>
Result<void> read_map(Node v, ReadContext ctx, Insert&& insert) {
  if (!v.is_object()) return std::unexpected(error::invalid_type(v, "a map"));
  for (const auto& [key, value] : v.as_object()) {
    // Said where the map stands: a step naming the key would carry its NUL.
    if constexpr (string_wrapper<K>) {
      if (ctx.outside && detail::holds_nul(key)) return std::unexpected(error::nul_in_name());
    }
    auto k = KeyCodec<K>::read(key);
    if (!k) return std::unexpected(std::move(k.error()).inside(key));
    auto x = Codec<V>::read(value, ctx);
    if (!x) return std::unexpected(std::move(x.error()).inside(key));
    insert(std::move(*k), std::move(*x));
  }
  return {};
}

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  static_assert(has_key_codec<K>, "a map key needs a KeyCodec (strings, string wrappers, enums)");

  static void write(Writer& w, const std::map<K, V, C, A>& v) { write_map(w, v); }
  static Result<std::map<K, V, C, A>> read(Node v, ReadContext ctx) {
    std::map<K, V, C, A> out;
    auto r = read_map<K, V>(v, ctx, [&](K&& k, V&& x) {
      out.insert_or_assign(std::move(k), std::move(x));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }
};

// A pair is a two-element list; an array of N elements a list of N.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
  static Result<std::pair<A, B>> read(Node v, ReadContext ctx) {
    if (!v.is_array()) return std::unexpected(error::invalid_type(v, "a tuple of size 2"));
    const ArrayNode a = v.as_array();
    if (a.size() != 2) return std::unexpected(error::invalid_length(a.size(), "a tuple of size 2"));
    auto first = Codec<A>::read(a[0], ctx);
    if (!first) return std::unexpected(std::move(first.error()).inside(std::size_t{0}));
    auto second = Codec<B>::read(a[1], ctx);
    if (!second) return std::unexpected(std::move(second.error()).inside(std::size_t{1}));
    return std::pair<A, B>(std::move(*first), std::move(*second));
  }
};

template <class X, std::size_t N>
struct Codec<std::array<X, N>> {
  static void write(Writer& w, const std::array<X, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<X>::write(w, e);
    w.end_array();
  }
  static Result<std::array<X, N>> read(Node v, ReadContext ctx) {
    const std::string expected = "an array of length " + std::to_string(N);
    if (!v.is_array()) return std::unexpected(error::invalid_type(v, expected));
    const ArrayNode a = v.as_array();
    if (a.size() != N) return std::unexpected(error::invalid_length(a.size(), expected));
    std::array<X, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      auto x = Codec<X>::read(a[i], ctx);
      if (!x) return std::unexpected(std::move(x.error()).inside(i));
      out[i] = std::move(*x);
    }
    return out;
  }
};

}  // namespace corvane::json
