// JSON forms of the persistent collections, through the JSON kit: a Map is one object
// in ascending byte order of its key texts (as std::map), a Set of enumeration values a
// list in declaration order and a Set of keys a list in ascending key text order (as
// std::set), a Vector a list in its own order. Reading builds each collection in one
// pass (O(n) for sorted input). Include it only where corvane::json is linked; the
// collections themselves do not depend on the kit. Stateless; safe on any thread.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/codec.hpp"
#include "corvane/persistent/map.hpp"
#include "corvane/persistent/set.hpp"
#include "corvane/persistent/vector.hpp"

namespace corvane::json {

template <class K, class V, class C>
struct Codec<persistent::Map<K, V, C>> {
  static_assert(has_key_codec<K>, "a map key needs a KeyCodec (strings, string wrappers, enums)");

  static void write(Writer& w, const persistent::Map<K, V, C>& v) { write_map(w, v); }
  static Result<persistent::Map<K, V, C>> read(Node v, ReadContext ctx) {
    std::vector<std::pair<K, V>> entries;
    if (v.is_object()) entries.reserve(v.as_object().size());
    auto r = read_map<K, V>(v, ctx, [&](K&& k, V&& x) { entries.emplace_back(std::move(k), std::move(x)); });
    if (!r) return std::unexpected(std::move(r.error()));
    return persistent::Map<K, V, C>::from_sorted(std::move(entries));
  }
};

template <declared_enum E, class C>
struct Codec<persistent::Set<E, C>> {
  static void write(Writer& w, const persistent::Set<E, C>& v) {
    w.begin_array();
    for (const auto& word : Enum<E>::words) {
      if (v.contains(word.value)) w.string(word.text);
    }
    w.end_array();
  }
  static Result<persistent::Set<E, C>> read(Node v, ReadContext ctx) {
    std::vector<E> keys;
    auto r = read_sequence<E>(v, ctx, [&](E&& x) { keys.push_back(x); });
    if (!r) return std::unexpected(std::move(r.error()));
    return persistent::Set<E, C>::from_sorted(std::move(keys));
  }
};

template <class K, class C>
  requires(!declared_enum<K> && has_key_codec<K>)
struct Codec<persistent::Set<K, C>> {
  static void write(Writer& w, const persistent::Set<K, C>& v) {
    // The set's own order is the text order for strings and identifiers; other
    // comparators get their keys sorted by text here.
    std::vector<std::string_view> texts;
    texts.reserve(v.size());
    for (const K& k : v) texts.push_back(KeyCodec<K>::text(k));
    if (!std::is_sorted(texts.begin(), texts.end())) std::sort(texts.begin(), texts.end());
    w.begin_array();
    for (std::string_view t : texts) w.string(t);
    w.end_array();
  }
  static Result<persistent::Set<K, C>> read(Node v, ReadContext ctx) {
    std::vector<K> keys;
    if (v.is_array()) keys.reserve(v.as_array().size());
    auto r = read_sequence<K>(v, ctx, [&](K&& x) { keys.push_back(std::move(x)); });
    if (!r) return std::unexpected(std::move(r.error()));
    return persistent::Set<K, C>::from_sorted(std::move(keys));
  }
};

template <class X>
struct Codec<persistent::Vector<X>> {
  static void write(Writer& w, const persistent::Vector<X>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<X>::write(w, e);
    w.end_array();
  }
  static Result<persistent::Vector<X>> read(Node v, ReadContext ctx) {
    std::vector<X> items;
    if (v.is_array()) items.reserve(v.as_array().size());
    auto r = read_sequence<X>(v, ctx, [&](X&& x) { items.push_back(std::move(x)); });
    if (!r) return std::unexpected(std::move(r.error()));
    return persistent::Vector<X>(std::make_move_iterator(items.begin()),
                                 std::make_move_iterator(items.end()));
  }
};

}  // namespace corvane::json
