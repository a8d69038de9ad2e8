// Map: a persistent ordered map from keys to values, kept sorted by
// `Compare`. A plain value: copying costs one reference count, and a copy
// never sees later changes to the map it came from (nor the other way round);
// both share every entry neither has changed. Changes cost O(log n): they copy
// the path to the entry and nothing else, or, where no copy shares that path,
// change it where it stands. A map may be read from several
// threads at once and copies may be handed to other threads; one map object
// is changed by one thread at a time, like any value.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/persistent/tree.hpp"

namespace corvane::persistent {

template <class K, class V, class Compare = std::less<K>>
class Map {
 public:
  using key_type = K;
  using mapped_type = V;
  // Entries cannot be changed through iterators; use set or update.
  using value_type = std::pair<K, V>;
  using size_type = std::size_t;
  using key_compare = Compare;
  using const_iterator = detail::TreeIterator<value_type, detail::KeyIsFirst>;
  using iterator = const_iterator;

  Map() = default;
  explicit Map(const Compare& compare) : compare_(compare) {}
  // Later entries replace earlier ones with the same key, as successive
  // set calls would.
  Map(std::initializer_list<value_type> entries, const Compare& compare = Compare())
      : Map(from_sorted(entries, compare)) {}

  // Builds a map from a range of key/value pairs in linear time when the
  // range is sorted by key (as a checkpoint is). Unsorted input is sorted
  // first. Later entries replace earlier ones with the same key.
  template <std::ranges::input_range R>
  static Map from_sorted(R&& entries, const Compare& compare = Compare());

  size_type size() const noexcept { return root_ ? root_->size : 0; }
  bool empty() const noexcept { return !root_; }

  // The value under `key`, or null. Valid until this map changes or goes.
  const V* find(const K& key) const { return find_value(key); }
  template <class Q>
    requires detail::Transparent<Compare>
  const V* find(const Q& key) const {
    return find_value(key);
  }

  bool contains(const K& key) const { return find_value(key) != nullptr; }
  template <class Q>
    requires detail::Transparent<Compare>
  bool contains(const Q& key) const {
    return find_value(key) != nullptr;
  }

  // Inserts the entry, or replaces the value when the key is already there.
  void set(K key, V value) {
    typename Tree::Path path;
    if (Tree::locate(root_, compare_, key, path)) {
      Tree::own(root_, path);
      Tree::entry(path).second = std::move(value);
      return;
    }
    Tree::insert(root_, path, value_type(std::move(key), std::move(value)));
  }

  // Removes the entry under `key`; false when there is none.
  bool erase(const K& key) { return erase_key(key); }
  template <class Q>
    requires detail::Transparent<Compare>
  bool erase(const Q& key) {
    return erase_key(key);
  }

  // Calls `fn(V&)` on this map's own copy of the value under `key`; false
  // (and `fn` not called) when there is none. Copies that share the entry
  // keep the old value. If `fn` throws, the map is left as it was, unless no
  // copy shares the entry: `fn` then changes it where it stands, and the
  // entry keeps what `fn` did before it threw.
  template <class F>
  bool update(const K& key, F&& fn) {
    typename Tree::Path path;
    if (!Tree::locate(root_, compare_, key, path)) return false;
    if (Tree::owned(root_, path)) {
      Tree::own(root_, path);
      std::invoke(fn, Tree::entry(path).second);
      return true;
    }
    V changed = Tree::entry_read(path).second;
    std::invoke(fn, changed);
    Tree::own(root_, path);
    Tree::entry(path).second = std::move(changed);
    return true;
  }

  // In key order. Iterators stay valid until this map changes or goes.
  const_iterator begin() const noexcept { return const_iterator::first(root_.get()); }
  const_iterator end() const noexcept { return const_iterator::end(root_.get()); }

  // The first entry whose key is not less than `key`.
  const_iterator lower_bound(const K& key) const { return const_iterator::lower_bound(root_.get(), compare_, key); }
  template <class Q>
    requires detail::Transparent<Compare>
  const_iterator lower_bound(const Q& key) const {
    return const_iterator::lower_bound(root_.get(), compare_, key);
  }

  // The number of keys less than `key`: the position of `key` when the map
  // holds it, the position it would take otherwise.
  size_type rank(const K& key) const { return Tree::rank(root_.get(), compare_, key); }
  template <class Q>
    requires detail::Transparent<Compare>
  size_type rank(const Q& key) const {
    return Tree::rank(root_.get(), compare_, key);
  }

  // The entry at position `i` in key order. Requires i < size().
  const value_type& nth(size_type i) const {
    assert(i < size());
    return *Tree::nth(root_.get(), i);
  }

  friend bool operator==(const Map& a, const Map& b) { return Tree::equal(a.root_.get(), b.root_.get()); }

  // Calls fn(key, before, after) for every key whose value differs between
  // the two maps, in key order; `before` or `after` is null where that map
  // lacks the key. What the maps share (one made from the other by changes)
  // is stepped over unread: k changes cost O(k log n). `fn` must not change
  // either map.
  template <class F>
  static void diff(const Map& before, const Map& after, F&& fn) {
    Tree::diff(before.root_.get(), after.root_.get(), before.compare_,
               [&](const value_type* was, const value_type* is) {
                 fn(was != nullptr ? was->first : is->first, was != nullptr ? &was->second : nullptr,
                    is != nullptr ? &is->second : nullptr);
               });
  }

 private:
  friend struct detail::Inspect;
  using Tree = detail::Tree<value_type, detail::KeyIsFirst>;
  using Ptr = typename Tree::Ptr;

  template <class Q>
  const V* find_value(const Q& key) const {
    const value_type* e = Tree::find(root_.get(), compare_, key);
    return e != nullptr ? &e->second : nullptr;
  }

  template <class Q>
  bool erase_key(const Q& key) {
    typename Tree::Path path;
    if (!Tree::locate(root_, compare_, key, path)) return false;
    Tree::erase(root_, path);
    return true;
  }

  Ptr root_;
  [[no_unique_address]] Compare compare_{};
};

template <class K, class V, class Compare>
template <std::ranges::input_range R>
Map<K, V, Compare> Map<K, V, Compare>::from_sorted(R&& entries, const Compare& compare) {
  std::vector<std::pair<K, V>> items;
  if constexpr (detail::kOwnsElements<R> && std::same_as<std::remove_cvref_t<R>, std::vector<std::pair<K, V>>>) {
    items = std::move(entries);
  } else {
    if constexpr (std::ranges::sized_range<R>) items.reserve(std::ranges::size(entries));
    for (auto&& entry : entries) {
      if constexpr (detail::kOwnsElements<R>) {
        items.emplace_back(std::move(entry.first), std::move(entry.second));
      } else {
        items.emplace_back(entry.first, entry.second);
      }
    }
  }
  const auto by_key = [&compare](const auto& a, const auto& b) { return compare(a.first, b.first); };
  if (!std::is_sorted(items.begin(), items.end(), by_key)) {
    std::stable_sort(items.begin(), items.end(), by_key);
  }
  // Keep the last of each run of equal keys.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (kept > 0 && !compare(items[kept - 1].first, items[i].first)) {
      items[kept - 1] = std::move(items[i]);
    } else {
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
  }
  Map map(compare);
  map.root_ = Tree::build(kept, [&items](value_type* where, std::size_t i) {
    std::construct_at(where, std::move(items[i]));
  });
  return map;
}

}  // namespace corvane::persistent
