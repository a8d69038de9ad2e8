// Vector: a persistent sequence in insertion order, with insertion and
// removal at any position. A plain value: copying costs one reference count,
// and a copy never sees later changes to the vector it came from (nor the
// other way round). Access by position and every change cost O(log n), and
// changes are made in place where no copy shares what they touch. A
// vector may be read from several threads at once and copies may be handed to
// other threads; one vector object is changed by one thread at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "corvane/persistent/tree.hpp"

namespace corvane::persistent {

template <class T>
class Vector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using const_iterator = detail::TreeIterator<T, detail::Positional>;
  using iterator = const_iterator;

  Vector() = default;
  Vector(std::initializer_list<T> items) : Vector(items.begin(), items.end()) {}
  // Built in linear time.
  template <std::input_iterator I, std::sentinel_for<I> S>
  Vector(I first, S last) {
    std::vector<T> items;
    for (; first != last; ++first) items.emplace_back(*first);
    root_ = Tree::build(items.size(), [&items](T* where, std::size_t i) { std::construct_at(where, std::move(items[i])); });
  }

  size_type size() const noexcept { return root_ ? root_->size : 0; }
  bool empty() const noexcept { return !root_; }

  // Requires i < size().
  const T& operator[](size_type i) const {
    assert(i < size());
    return *Tree::nth(root_.get(), i);
  }
  // The element at `i`, or null when `i` is past the end.
  const T* get(size_type i) const {
    return Tree::nth(root_.get(), i);
  }
  // Require a non-empty vector.
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size() - 1]; }

  void push_back(T value) { insert(size(), std::move(value)); }
  // Inserts `value` before position `i`. Requires i <= size().
  void insert(size_type i, T value) {
    assert(i <= size());
    typename Tree::Path path;
    Tree::locate_at(root_, i, true, path);
    Tree::insert(root_, path, std::move(value));
  }
  // Removes the element at `i`. Requires i < size().
  void erase(size_type i) {
    assert(i < size());
    typename Tree::Path path;
    Tree::locate_at(root_, i, false, path);
    Tree::erase(root_, path);
  }
  // Replaces the element at `i`. Requires i < size().
  void set(size_type i, T value) {
    assert(i < size());
    typename Tree::Path path;
    Tree::locate_at(root_, i, false, path);
    Tree::own(root_, path);
    Tree::assign(path, std::move(value));
  }
  // Calls `fn(T&)` on this vector's own copy of the element at `i`; copies
  // that share it keep the old element. If `fn` throws, the vector is left
  // as it was. Requires i < size().
  template <class F>
  void update(size_type i, F&& fn) {
    assert(i < size());
    typename Tree::Path path;
    Tree::locate_at(root_, i, false, path);
    T changed = Tree::entry_read(path);
    std::invoke(fn, changed);
    Tree::own(root_, path);
    Tree::assign(path, std::move(changed));
  }

  // The position of the first element for which `pred` holds, in a linear
  // walk; none when there is no such element.
  template <class Pred>
  std::optional<size_type> find_index(Pred&& pred) const {
    size_type i = 0;
    for (const T& item : *this) {
      if (std::invoke(pred, item)) return i;
      ++i;
    }
    return std::nullopt;
  }

  // In order. Iterators stay valid until this vector changes or goes.
  const_iterator begin() const noexcept { return const_iterator::first(root_.get()); }
  const_iterator end() const noexcept { return const_iterator::end(root_.get()); }

  friend bool operator==(const Vector& a, const Vector& b) { return Tree::equal(a.root_.get(), b.root_.get()); }

 private:
  friend struct detail::Inspect;
  using Tree = detail::Tree<T, detail::Positional>;
  using Ptr = typename Tree::Ptr;

  Ptr root_;
};

}  // namespace corvane::persistent
