// Set: a persistent ordered set of keys, kept sorted by `Compare`. A plain
// value: copying costs one reference count, and a copy never sees later
// changes to the set it came from (nor the other way round). Changes cost
// O(log n), and are made in place where no copy shares what they touch. A
// set may be read from several threads at once and copies may be handed to
// other threads; one set object is changed by one thread at a time.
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

template <class K, class Compare = std::less<K>>
class Set {
 public:
  using key_type = K;
  using value_type = K;
  using size_type = std::size_t;
  using key_compare = Compare;
  using const_iterator = detail::TreeIterator<K, detail::KeyIsValue>;
  using iterator = const_iterator;

  Set() = default;
  explicit Set(const Compare& compare) : compare_(compare) {}
  Set(std::initializer_list<K> keys, const Compare& compare = Compare())
      : Set(from_sorted(keys, compare)) {}

  // Builds a set from a range of keys in linear time when the range is
  // sorted; unsorted input is sorted first. Duplicates are kept once.
  template <std::ranges::input_range R>
  static Set from_sorted(R&& keys, const Compare& compare = Compare());

  size_type size() const noexcept { return root_ ? root_->size : 0; }
  bool empty() const noexcept { return !root_; }

  bool contains(const K& key) const { return find_key(key); }
  template <class Q>
    requires detail::Transparent<Compare>
  bool contains(const Q& key) const {
    return find_key(key);
  }

  // Adds `key`; false (and nothing changes) when it is already there.
  bool insert(K key) {
    typename Tree::Path path;
    if (Tree::locate(root_, compare_, key, path)) return false;
    Tree::insert(root_, path, std::move(key));
    return true;
  }

  // Removes `key`; false when it is not there.
  bool erase(const K& key) { return erase_key(key); }
  template <class Q>
    requires detail::Transparent<Compare>
  bool erase(const Q& key) {
    return erase_key(key);
  }

  // In key order. Iterators stay valid until this set changes or goes.
  const_iterator begin() const noexcept { return const_iterator::first(root_.get()); }
  const_iterator end() const noexcept { return const_iterator::end(root_.get()); }

  // The first key not less than `key`.
  const_iterator lower_bound(const K& key) const { return const_iterator::lower_bound(root_.get(), compare_, key); }
  template <class Q>
    requires detail::Transparent<Compare>
  const_iterator lower_bound(const Q& key) const {
    return const_iterator::lower_bound(root_.get(), compare_, key);
  }

  // The number of keys less than `key`: the position of `key` when the set
  // holds it, the position it would take otherwise.
  size_type rank(const K& key) const { return Tree::rank(root_.get(), compare_, key); }
  template <class Q>
    requires detail::Transparent<Compare>
  size_type rank(const Q& key) const {
    return Tree::rank(root_.get(), compare_, key);
  }

  // The key at position `i` in order. Requires i < size().
  const K& nth(size_type i) const {
    assert(i < size());
    return *Tree::nth(root_.get(), i);
  }

  friend bool operator==(const Set& a, const Set& b) { return Tree::equal(a.root_.get(), b.root_.get()); }

  // Calls fn(key, in_before) for every key that one set holds and the other
  // does not, in key order; `in_before` tells which. What the sets share is
  // stepped over unread, as in Map::diff. `fn` must not change either set.
  template <class F>
  static void diff(const Set& before, const Set& after, F&& fn) {
    Tree::diff(before.root_.get(), after.root_.get(), before.compare_, [&](const K* was, const K* is) {
      if (was != nullptr && is != nullptr) return;  // equivalent keys: the same key
      fn(was != nullptr ? *was : *is, was != nullptr);
    });
  }

 private:
  friend struct detail::Inspect;
  using Tree = detail::Tree<K, detail::KeyIsValue>;
  using Ptr = typename Tree::Ptr;

  template <class Q>
  bool find_key(const Q& key) const {
    return Tree::find(root_.get(), compare_, key) != nullptr;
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

template <class K, class Compare>
template <std::ranges::input_range R>
Set<K, Compare> Set<K, Compare>::from_sorted(R&& keys, const Compare& compare) {
  std::vector<K> items;
  if constexpr (detail::kOwnsElements<R> && std::same_as<std::remove_cvref_t<R>, std::vector<K>>) {
    items = std::move(keys);
  } else {
    if constexpr (std::ranges::sized_range<R>) items.reserve(std::ranges::size(keys));
    for (auto&& key : keys) {
      if constexpr (detail::kOwnsElements<R>) {
        items.emplace_back(std::move(key));
      } else {
        items.emplace_back(key);
      }
    }
  }
  if (!std::is_sorted(items.begin(), items.end(), compare)) {
    std::sort(items.begin(), items.end(), compare);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (kept > 0 && !compare(items[kept - 1], items[i])) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  Set set(compare);
  set.root_ = Tree::build(kept, [&items](K* where, std::size_t i) { std::construct_at(where, std::move(items[i])); });
  return set;
}

}  // namespace corvane::persistent
