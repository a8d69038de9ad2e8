// The building block shared by Map, Set and Vector: an immutable B-tree whose
// leaves hold a short run of entries side by side and whose inner nodes hold
// up to kFanout children with the size of each child's subtree (and, in
// ordered trees, a copy of the key that bounds each child from below). Nodes
// carry an atomic reference count. A node never changes once a tree other
// than the one being changed can reach it, so copies of a tree share every
// node and may be read from any number of threads at once. A change copies
// only the nodes from the root to the changed leaf (and the neighbour it
// borrows from or merges with), or changes in place the nodes that no other
// tree can reach. Wide nodes keep a tree of 100,000 entries four or five
// nodes high, so that a walk to an entry meets few nodes outside the caches.
// Nothing here is part of the public interface.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::persistent::detail {

// Children of an inner node, at most; a node other than the root holds at
// least a quarter of its capacity, so that the nodes a run of appends
// leaves behind can stay three-quarters full (see `split_point`).
inline constexpr std::size_t kFanout = 16;
inline constexpr std::size_t kMinChildren = kFanout / 4;

// Entries of a leaf, at most: about 384 bytes of them, no fewer than 2 and
// no more than 32. Large entries get short leaves, as a copy of a leaf
// another tree shares copies every entry in it.
template <class T>
inline constexpr std::size_t kLeafCapacity = std::clamp<std::size_t>(384 / sizeof(T), 2, 32);
template <class T>
inline constexpr std::size_t kMinEntries = std::max<std::size_t>(1, kLeafCapacity<T> / 4);

// Every inner node but the root holds at least four children, so a tree of
// 2^32 entries is at most 2 + log_4(2^32 / 2) = 17.5 nodes high.
inline constexpr std::size_t kMaxHeight = 20;

// Sanitizer builds allocate every node afresh so that they can see misuse of
// freed nodes; over-aligned nodes always do.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif
template <class N>
inline constexpr bool kCached = !kSanitized && alignof(N) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// Memory of freed nodes kept by each thread for its next nodes, per block
// size. A change copying a path makes and frees a node per level of the
// tree, more than the general allocator's per-thread cache holds; this keeps
// that traffic off the allocator's slow path. Each thread keeps at most
// kLimit blocks per size and hands them back when it ends.
template <std::size_t Size>
class NodeCache {
 public:
  static void* allocate() {
    List& list = local();
    if (list.head != nullptr) {
      Block* block = list.head;
      list.head = block->next;
      --list.count;
      return block;
    }
    return ::operator new(Size);
  }

  static void deallocate(void* memory) noexcept {
    List& list = local();
    if (list.count == kLimit || list.closed) {
      ::operator delete(memory);
      return;
    }
    if (!list.drain_registered) {
      // Constructing the thread's drain registers its destructor, which runs
      // when the thread ends.
      thread_local Drain drain;
      list.drain_registered = true;
    }
    list.head = ::new (memory) Block{list.head};
    ++list.count;
  }

 private:
  static constexpr std::size_t kLimit = 512;
  struct Block {
    Block* next;
  };
  // Trivially destructible, so it stays usable by destructors that run
  // after the drain at thread end; those then free straight away.
  struct List {
    Block* head;
    std::size_t count;
    bool drain_registered;
    bool closed;
  };
  struct Drain {
    ~Drain() {
      List& list = local();
      list.closed = true;
      while (list.head != nullptr) {
        Block* next = list.head->next;
        ::operator delete(list.head);
        list.head = next;
      }
      list.count = 0;
    }
  };
  static List& local() noexcept {
    thread_local constinit List list{nullptr, 0, false, false};
    return list;
  }
  static_assert(Size >= sizeof(Block));
};

// Key projections: ordered trees by the entry itself or by its first member,
// positional trees (Vector) by nothing.
struct KeyIsValue {
  template <class T>
  const T& operator()(const T& value) const noexcept {
    return value;
  }
};
struct KeyIsFirst {
  template <class P>
  const auto& operator()(const P& entry) const noexcept {
    return entry.first;
  }
};
struct Positional {};

struct NoKey {};
template <class T, class KeyOf>
struct KeyType {
  using type = std::remove_cvref_t<decltype(KeyOf{}(std::declval<const T&>()))>;
};
template <class T>
struct KeyType<T, Positional> {
  using type = NoKey;
};

template <class T, class KeyOf>
struct Node;
template <class T, class KeyOf>
void release(Node<T, KeyOf>* node) noexcept;

// Intrusive counted pointer to a node. Copying adds a reference, destruction
// drops one; the last one frees the node and, through it, its children.
template <class T, class KeyOf>
class NodePtr {
  using N = Node<T, KeyOf>;

 public:
  constexpr NodePtr() noexcept = default;
  // Takes over the reference that `adopted` was created with.
  explicit NodePtr(N* adopted) noexcept : node_(adopted) {}
  NodePtr(const NodePtr& other) noexcept : node_(other.node_) {
    if (node_ != nullptr) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  NodePtr(NodePtr&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  NodePtr& operator=(NodePtr other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~NodePtr() {
    if (node_ != nullptr) release(node_);
  }

  N* get() const noexcept { return node_; }
  N* operator->() const noexcept { return node_; }
  N& operator*() const noexcept { return *node_; }
  explicit operator bool() const noexcept { return node_ != nullptr; }

  // True when this pointer holds the only reference: nothing but its holder
  // (a parent node, or a collection for a root) can reach the node, so one
  // that its holder alone can reach is its holder's to change.
  bool unique() const noexcept { return node_->refs.load(std::memory_order_acquire) == 1; }

 private:
  N* node_ = nullptr;
};

// What every node begins with: 12 bytes. The count and the size take 32 bits
// each: more than 2^32 references to one node, or entries in one tree,
// would take more memory than a process has for their nodes alone.
template <class T, class KeyOf>
struct Node {
  explicit Node(bool is_leaf) noexcept : leaf(is_leaf) {}

  std::atomic<std::uint32_t> refs{1};
  std::uint32_t size = 0;   // entries in the subtree
  std::uint16_t count = 0;  // entries of a leaf, children of an inner node
  bool leaf;
};

// Up to kLeafCapacity entries in order, with room for one more while a
// change that fills the leaf splits it.
template <class T, class KeyOf>
struct Leaf : Node<T, KeyOf> {
  static constexpr std::size_t kCapacity = kLeafCapacity<T>;

  Leaf() noexcept : Node<T, KeyOf>(true) {}
  Leaf(const Leaf&) = delete;
  Leaf& operator=(const Leaf&) = delete;
  ~Leaf() { std::destroy_n(entries(), this->count); }

  T* entries() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }
  const T* entries() const noexcept { return std::launder(reinterpret_cast<const T*>(storage)); }
  T& at(std::size_t i) noexcept { return entries()[i]; }
  const T& at(std::size_t i) const noexcept { return entries()[i]; }

  alignas(T) unsigned char storage[(kCapacity + 1) * sizeof(T)];
};

// The bounding keys of an inner node's children, made only where they are
// in use (slots 1 to count - 1), so that a node copied or freed copies or
// frees only the keys it holds.
template <class Key>
struct Keys {
  Key& operator[](std::size_t i) noexcept { return std::launder(reinterpret_cast<Key*>(storage))[i]; }
  const Key& operator[](std::size_t i) const noexcept {
    return std::launder(reinterpret_cast<const Key*>(storage))[i];
  }
  template <class... Args>
  void make(std::size_t i, Args&&... args) {
    std::construct_at(reinterpret_cast<Key*>(storage) + i, std::forward<Args>(args)...);
  }
  void drop(std::size_t i) noexcept { std::destroy_at(&(*this)[i]); }

  alignas(Key) unsigned char storage[(kFanout + 1) * sizeof(Key)];
};
template <>
struct Keys<NoKey> {};

// Up to kFanout children, with room for one more while a child's split
// fills the node. `keys[i]` (ordered trees, 0 < i < count) is no greater
// than any key of child i and greater than every key of child i - 1.
template <class T, class KeyOf>
struct Inner : Node<T, KeyOf> {
  using Key = typename KeyType<T, KeyOf>::type;
  using Ptr = NodePtr<T, KeyOf>;

  Inner() noexcept : Node<T, KeyOf>(false) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  ~Inner() {
    if constexpr (!std::is_same_v<Key, NoKey>) {
      for (std::size_t i = 1; i < this->count; ++i) keys.drop(i);
    }
  }

  std::array<Ptr, kFanout + 1> children;
  std::array<std::uint32_t, kFanout + 1> sizes;
  [[no_unique_address]] Keys<Key> keys;
};

// Frees a node made as a `Kind` (a leaf or an inner node).
template <class Kind, class N>
void free_as(N* node) noexcept {
  Kind* made = static_cast<Kind*>(node);
  if constexpr (kCached<Kind>) {
    made->~Kind();
    NodeCache<sizeof(Kind)>::deallocate(made);
  } else {
    delete made;
  }
}

template <class T, class KeyOf>
void free_node(Node<T, KeyOf>* node) noexcept {
  if (node->leaf) {
    free_as<Leaf<T, KeyOf>>(node);
  } else {
    free_as<Inner<T, KeyOf>>(node);
  }
}

template <class T, class KeyOf>
void release(Node<T, KeyOf>* node) noexcept {
  // A count of one is ours alone: no other holder exists who could add to
  // it, so the node can go without an atomic read-modify-write. Freeing
  // recurses into the children, as deep as the tree is high.
  if (node->refs.load(std::memory_order_acquire) == 1 ||
      node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    free_node(node);
  }
}

// The tree algorithms. A change first walks down without touching anything
// (`locate`), then takes over the path it found (`own`: a node another tree
// can reach is replaced by a copy, which copies its entries or its child
// pointers and keys but nothing below), then changes the owned nodes. Every
// step that can fail (making nodes, copying entries or keys) comes before
// the first change to the tree's contents, so a change that fails leaves
// the collection holding what it held.
template <class T, class KeyOf>
struct Tree {
  using N = Node<T, KeyOf>;
  using L = Leaf<T, KeyOf>;
  using I = Inner<T, KeyOf>;
  using Ptr = NodePtr<T, KeyOf>;
  using Key = typename KeyType<T, KeyOf>::type;
  static constexpr bool kOrdered = !std::is_same_v<KeyOf, Positional>;
  static constexpr std::size_t kLeafCap = L::kCapacity;
  static constexpr std::size_t kLeafMin = kMinEntries<T>;

  static_assert(std::is_nothrow_move_constructible_v<T>, "entries move between leaves without failing");
  static_assert(std::is_same_v<Key, NoKey> ||
                    (std::is_nothrow_move_assignable_v<Key> && std::is_nothrow_move_constructible_v<Key>),
                "keys move within inner nodes without failing");

  static std::size_t size(const Ptr& p) noexcept { return p ? p->size : 0; }

  static const L& leaf(const N* n) noexcept { return *static_cast<const L*>(n); }
  static const I& inner(const N* n) noexcept { return *static_cast<const I*>(n); }
  static L& leaf(N* n) noexcept { return *static_cast<L*>(n); }
  static I& inner(N* n) noexcept { return *static_cast<I*>(n); }

  template <class Node_>
  static Node_* allocate() {
    if constexpr (kCached<Node_>) {
      void* memory = NodeCache<sizeof(Node_)>::allocate();
      try {
        return ::new (memory) Node_();
      } catch (...) {
        NodeCache<sizeof(Node_)>::deallocate(memory);
        throw;
      }
    } else {
      return new Node_();
    }
  }
  static Ptr make_leaf() { return Ptr(allocate<L>()); }
  static Ptr make_inner() { return Ptr(allocate<I>()); }

  // A copy of `from` sharing its children.
  static Ptr clone(const N& from) {
    if (from.leaf) {
      const L& source = leaf(&from);
      Ptr copy = make_leaf();
      L& target = leaf(copy.get());
      for (std::size_t i = 0; i < source.count; ++i) {
        std::construct_at(target.entries() + i, source.at(i));
        ++target.count;
      }
      target.size = source.size;
      return copy;
    }
    const I& source = inner(&from);
    Ptr copy = make_inner();
    I& target = inner(copy.get());
    // The count grows with each key made, so that a copy that fails frees
    // what it made; the children come after, as they cannot fail.
    target.count = 1;
    if constexpr (kOrdered) {
      for (std::size_t i = 1; i < source.count; ++i) {
        target.keys.make(i, source.keys[i]);
        target.count = static_cast<std::uint16_t>(i + 1);
      }
    }
    for (std::size_t i = 0; i < source.count; ++i) {
      target.children[i] = source.children[i];
      target.sizes[i] = source.sizes[i];
    }
    target.count = source.count;
    target.size = source.size;
    return copy;
  }

  // ---- Reading ----

  // A search within a node touches a few of its cache lines, each chosen by
  // the one before: fetching all of them first lets their misses overlap.
  static void prefetch(const void* first, std::size_t bytes) noexcept {
    const char* at = static_cast<const char*>(first);
    for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(at + offset);
  }

  // The child of `n` whose range holds `key`.
  template <class Cmp, class Q>
  static std::size_t route(const I& n, const Cmp& cmp, const Q& key) {
    prefetch(&n.keys[1], (n.count - 1u) * sizeof(Key));
    std::size_t lo = 1;
    std::size_t hi = n.count;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (cmp(key, n.keys[mid])) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo - 1;
  }

  // The first entry of `n` whose key is not less than `key` (count if none).
  template <class Cmp, class Q>
  static std::size_t lower(const L& n, const Cmp& cmp, const Q& key) {
    prefetch(n.entries(), n.count * sizeof(T));
    std::size_t lo = 0;
    std::size_t hi = n.count;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (cmp(KeyOf{}(n.at(mid)), key)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // The child of `n` holding position `i`, `i` made relative to it. An
  // insertion at a child's end goes to that child.
  static std::size_t route_at(const I& n, std::size_t& i, bool inserting) noexcept {
    std::size_t c = 0;
    for (; c + 1 < n.count; ++c) {
      if (i < n.sizes[c] || (inserting && i == n.sizes[c])) break;
      i -= n.sizes[c];
    }
    return c;
  }

  template <class Cmp, class Q>
  static const T* find(const N* t, const Cmp& cmp, const Q& key) {
    if (t == nullptr) return nullptr;
    while (!t->leaf) {
      const I& n = inner(t);
      t = n.children[route(n, cmp, key)].get();
    }
    const L& l = leaf(t);
    const std::size_t at = lower(l, cmp, key);
    return at < l.count && !cmp(key, KeyOf{}(l.at(at))) ? &l.at(at) : nullptr;
  }

  // Number of entries whose key is less than `key`.
  template <class Cmp, class Q>
  static std::size_t rank(const N* t, const Cmp& cmp, const Q& key) {
    if (t == nullptr) return 0;
    std::size_t before = 0;
    while (!t->leaf) {
      const I& n = inner(t);
      const std::size_t c = route(n, cmp, key);
      for (std::size_t j = 0; j < c; ++j) before += n.sizes[j];
      t = n.children[c].get();
    }
    return before + lower(leaf(t), cmp, key);
  }

  static const T* nth(const N* t, std::size_t i) {
    if (t == nullptr || i >= t->size) return nullptr;
    while (!t->leaf) {
      const I& n = inner(t);
      t = n.children[route_at(n, i, false)].get();
    }
    return &leaf(t).at(i);
  }

  // ---- Changes ----

  // The way from the root to an entry's place: at[d] is the child taken
  // below level d, and at the leaf the entry's position; slots[d] holds the
  // node of level d once the path is owned.
  struct Path {
    std::size_t depth = 0;
    std::uint16_t at[kMaxHeight];
    Ptr* slots[kMaxHeight];
    const N* nodes[kMaxHeight];
    std::size_t leaf_level() const noexcept { return depth - 1; }
    void push(const N* node, std::size_t taken) noexcept {
      assert(depth < kMaxHeight);
      nodes[depth] = node;
      at[depth++] = static_cast<std::uint16_t>(taken);
    }
  };

  // Finds where `key` is or would go; true when an entry holds it.
  template <class Cmp, class Q>
  static bool locate(const Ptr& root, const Cmp& cmp, const Q& key, Path& path) {
    path.depth = 0;
    const N* t = root.get();
    if (t == nullptr) return false;
    while (!t->leaf) {
      const I& n = inner(t);
      const std::size_t c = route(n, cmp, key);
      path.push(t, c);
      t = n.children[c].get();
    }
    const L& l = leaf(t);
    const std::size_t at = lower(l, cmp, key);
    path.push(t, at);
    return at < l.count && !cmp(key, KeyOf{}(l.at(at)));
  }

  // Finds position `i` (an insertion's when `inserting`, i <= size; an
  // entry's otherwise, i < size).
  static void locate_at(const Ptr& root, std::size_t i, bool inserting, Path& path) {
    path.depth = 0;
    const N* t = root.get();
    if (t == nullptr) return;
    while (!t->leaf) {
      const I& n = inner(t);
      const std::size_t c = route_at(n, i, inserting);
      path.push(t, c);
      t = n.children[c].get();
    }
    path.push(t, i);
  }

  // Whether every node on the path is held by its parent alone, so that the
  // path is this tree's to change as it stands.
  static bool owned(const Ptr& root, const Path& path) noexcept {
    if (!root.unique()) return false;
    for (std::size_t d = 1; d < path.depth; ++d) {
      if (path.nodes[d]->refs.load(std::memory_order_acquire) != 1) return false;
    }
    return true;
  }

  // Takes over the path, copying each node another tree can reach. A copy
  // that fails leaves the nodes above it replaced by equal copies.
  static void own(Ptr& root, Path& path) {
    Ptr* slot = &root;
    for (std::size_t d = 0; d < path.depth; ++d) {
      if (!slot->unique()) *slot = clone(**slot);
      path.slots[d] = slot;
      path.nodes[d] = slot->get();
      if (d + 1 < path.depth) slot = &inner(slot->get()).children[path.at[d]];
    }
  }

  // The entry at the place found, before the path is owned.
  static const T& entry_read(const Path& path) noexcept {
    return leaf(path.nodes[path.leaf_level()]).at(path.at[path.leaf_level()]);
  }
  static T& entry(const Path& path) noexcept {
    return leaf(path.slots[path.leaf_level()]->get()).at(path.at[path.leaf_level()]);
  }

  // Where a node of `count` entries or children (one over its capacity,
  // the new one at `pos`) splits: the count the left part keeps. A node
  // that grew at its end keeps all but a quarter, as does the new node for
  // growth at its front, so that runs of appends (ascending keys, pushes)
  // leave nodes three-quarters full; growth elsewhere splits it in halves.
  static std::size_t split_point(std::size_t count, std::size_t pos, std::size_t min) noexcept {
    if (pos + 1 == count) return count - min;
    if (pos == 0) return min;
    return count / 2;
  }

  // Memory for the nodes a change will make, taken before it changes
  // anything; what is left over is freed.
  struct Reserve {
    Ptr nodes[kMaxHeight + 1];
    std::size_t used = 0;
    std::size_t made = 0;
    Ptr take() noexcept { return std::move(nodes[used++]); }
  };

  // Puts `value` at the place `path` found (an empty path for an empty
  // tree). `value` is already made, so nothing of it can fail here.
  static void insert(Ptr& root, Path& path, T&& value) {
    if (!root) {
      Ptr made = make_leaf();
      L& l = leaf(made.get());
      std::construct_at(l.entries(), std::move(value));
      l.count = 1;
      l.size = 1;
      root = std::move(made);
      return;
    }
    own(root, path);
    const std::size_t leaf_level = path.leaf_level();
    // The levels that split: the leaf when full, and each full node above
    // a level that splits.
    std::size_t splits = 0;
    if (path.nodes[leaf_level]->count == kLeafCap) {
      splits = 1;
      while (splits < path.depth && path.nodes[leaf_level - splits]->count == kFanout) ++splits;
    }
    Reserve reserve;
    std::optional<Key> leaf_separator;
    if (splits > 0) {
      reserve.nodes[reserve.made++] = make_leaf();
      for (std::size_t s = 1; s < splits; ++s) reserve.nodes[reserve.made++] = make_inner();
      if (splits == path.depth) reserve.nodes[reserve.made++] = make_inner();
      if constexpr (kOrdered) {
        // The separator is the key of the first entry the new leaf takes.
        const L& l = leaf(path.nodes[leaf_level]);
        const std::size_t pos = path.at[leaf_level];
        const std::size_t keep = split_point(kLeafCap + 1, pos, kLeafMin);
        const T& first = keep == pos ? value : l.at(keep < pos ? keep : keep - 1);
        leaf_separator.emplace(KeyOf{}(first));
      }
    }
    // Nothing fails from here on.
    for (std::size_t d = 0; d < leaf_level; ++d) {
      I& n = inner(path.slots[d]->get());
      ++n.size;
      ++n.sizes[path.at[d]];
    }
    L& l = leaf(path.slots[leaf_level]->get());
    const std::size_t pos = path.at[leaf_level];
    insert_entry(l, pos, std::move(value));
    if (splits == 0) return;

    // The leaf splits; each split hands its parent a new right sibling.
    Ptr right = reserve.take();
    {
      L& r = leaf(right.get());
      const std::size_t keep = split_point(l.count, pos, kLeafMin);
      move_entries(l, keep, l.count, r);
    }
    std::optional<Key> separator;
    if constexpr (kOrdered) {
      separator.emplace(std::move(*leaf_separator));
    } else {
      separator.emplace();
    }
    for (std::size_t d = leaf_level; d-- > 0;) {
      I& n = inner(path.slots[d]->get());
      const std::size_t c = path.at[d];
      n.sizes[c] = path.slots[d + 1]->get()->size;
      insert_child(n, c + 1, std::move(right), std::move(*separator));
      if (n.count <= kFanout) return;
      right = reserve.take();
      I& r = inner(right.get());
      const std::size_t keep = split_point(n.count, c + 1, kMinChildren);
      if constexpr (kOrdered) separator.emplace(std::move(n.keys[keep]));
      move_children(n, keep, r);
    }
    // The root split: a new root above the two halves.
    Ptr top = reserve.take();
    I& t = inner(top.get());
    t.sizes[0] = root->size;
    t.sizes[1] = right->size;
    t.size = t.sizes[0] + t.sizes[1];
    if constexpr (kOrdered) t.keys.make(1, std::move(*separator));
    t.children[0] = std::move(root);
    t.children[1] = std::move(right);
    t.count = 2;
    root = std::move(top);
  }

  // Removes the entry at the place `path` found.
  static void erase(Ptr& root, Path& path) {
    own(root, path);
    const std::size_t leaf_level = path.leaf_level();
    // Plan the mending before changing anything: from the leaf up, a node
    // left under its least count merges with a neighbour when both fit in
    // one node (its parent then loses a child) and otherwise borrows one
    // entry or child from it, which ends the mending. Each neighbour
    // touched is taken over first, and a leaf's new separator copied.
    enum class Mend : std::uint8_t { kMerge, kBorrow };
    Mend mends[kMaxHeight];
    std::uint16_t neighbours[kMaxHeight];
    std::size_t mended = 0;  // levels from the leaf up that mend
    std::optional<Key> leaf_separator;
    for (std::size_t d = leaf_level; d > 0; --d) {
      const N* n = path.nodes[d];
      const std::size_t least = n->leaf ? kLeafMin : kMinChildren;
      const std::size_t left_over = n->count - 1u;
      if (left_over >= least) break;
      I& parent = inner(path.slots[d - 1]->get());
      const std::size_t c = path.at[d - 1];
      const std::size_t j = c > 0 ? c - 1 : c + 1;
      Ptr& neighbour = parent.children[j];
      if (!neighbour.unique()) neighbour = clone(*neighbour);
      const std::size_t room = n->leaf ? kLeafCap : kFanout;
      neighbours[mended] = static_cast<std::uint16_t>(j);
      if (left_over + neighbour->count <= room) {
        mends[mended++] = Mend::kMerge;
        continue;
      }
      mends[mended++] = Mend::kBorrow;
      if constexpr (kOrdered) {
        if (n->leaf) {
          // Borrowed from the right, the neighbour's second entry bounds it
          // afterwards; from the left, the borrowed entry bounds this leaf.
          const L& from = leaf(neighbour.get());
          const T& bound = j > c ? from.at(1) : from.at(from.count - 1u);
          leaf_separator.emplace(KeyOf{}(bound));
        }
      }
      break;
    }
    // Nothing fails from here on.
    for (std::size_t d = 0; d < leaf_level; ++d) {
      I& n = inner(path.slots[d]->get());
      --n.size;
      --n.sizes[path.at[d]];
    }
    erase_entry(leaf(path.slots[leaf_level]->get()), path.at[leaf_level]);
    for (std::size_t k = 0; k < mended; ++k) {
      const std::size_t d = leaf_level - k;
      I& parent = inner(path.slots[d - 1]->get());
      const std::size_t c = path.at[d - 1];
      const std::size_t j = neighbours[k];
      if (mends[k] == Mend::kMerge) {
        merge(parent, std::min(c, j));
      } else if (j > c) {
        borrow_from_right(parent, c, leaf_separator);
      } else {
        borrow_from_left(parent, c, leaf_separator);
      }
    }
    // A root left with one child gives way to it; an empty leaf to nothing.
    if (!root->leaf && root->count == 1) {
      Ptr only = std::move(inner(root.get()).children[0]);
      root = std::move(only);
    } else if (root->leaf && root->count == 0) {
      root = Ptr{};
    }
  }

  // The entry at `path` replaced by `value` where it stands.
  static void assign(const Path& path, T&& value) noexcept {
    T& e = entry(path);
    std::destroy_at(&e);
    std::construct_at(&e, std::move(value));
  }

  static void insert_entry(L& l, std::size_t pos, T&& value) noexcept {
    T* e = l.entries();
    if (pos < l.count) {
      std::construct_at(e + l.count, std::move(e[l.count - 1]));
      for (std::size_t i = l.count - 1; i > pos; --i) e[i] = std::move(e[i - 1]);
      std::destroy_at(e + pos);
    }
    std::construct_at(e + pos, std::move(value));
    ++l.count;
    ++l.size;
  }
  static void erase_entry(L& l, std::size_t pos) noexcept {
    T* e = l.entries();
    std::destroy_at(e + pos);
    for (std::size_t i = pos; i + 1 < l.count; ++i) {
      std::construct_at(e + i, std::move(e[i + 1]));
      std::destroy_at(e + i + 1);
    }
    --l.count;
    --l.size;
  }
  // Moves `from`'s entries [first, last) to the end of `to`.
  static void move_entries(L& from, std::size_t first, std::size_t last, L& to) noexcept {
    T* source = from.entries();
    T* target = to.entries();
    for (std::size_t i = first; i < last; ++i) {
      std::construct_at(target + to.count++, std::move(source[i]));
    }
    std::destroy(source + first, source + last);
    for (std::size_t i = last; i < from.count; ++i) {
      std::construct_at(source + first + (i - last), std::move(source[i]));
      std::destroy_at(source + i);
    }
    const std::size_t moved = last - first;
    from.count = static_cast<std::uint16_t>(from.count - moved);
    from.size -= static_cast<std::uint32_t>(moved);
    to.size += static_cast<std::uint32_t>(moved);
  }

  // Puts `child` at position `c` (c >= 1) of `n`, bounded by `key`.
  static void insert_child(I& n, std::size_t c, Ptr child, Key&& key) noexcept {
    for (std::size_t i = n.count; i > c; --i) {
      n.children[i] = std::move(n.children[i - 1]);
      n.sizes[i] = n.sizes[i - 1];
    }
    n.sizes[c] = child->size;
    n.children[c] = std::move(child);
    if constexpr (kOrdered) {
      n.keys.make(n.count, std::move(key));
      for (std::size_t i = n.count; i > c; --i) std::swap(n.keys[i], n.keys[i - 1]);
    }
    ++n.count;
  }
  // Removes child `c` with the key bounding it (for the first child, the
  // key bounding the second, which becomes the first).
  static void erase_child(I& n, std::size_t c) noexcept {
    for (std::size_t i = c; i + 1 < n.count; ++i) {
      n.children[i] = std::move(n.children[i + 1]);
      n.sizes[i] = n.sizes[i + 1];
    }
    if constexpr (kOrdered) {
      for (std::size_t i = std::max<std::size_t>(c, 1); i + 1 < n.count; ++i) n.keys[i] = std::move(n.keys[i + 1]);
      n.keys.drop(n.count - 1u);
    }
    --n.count;
    n.children[n.count] = Ptr{};
  }
  // Moves `from`'s children from `first` on to the empty node `to`; the key
  // that bounded child `first` is the caller's to take before.
  static void move_children(I& from, std::size_t first, I& to) noexcept {
    std::uint32_t moved = 0;
    for (std::size_t i = first; i < from.count; ++i) {
      const std::size_t k = i - first;
      to.children[k] = std::move(from.children[i]);
      to.sizes[k] = from.sizes[i];
      moved += from.sizes[i];
      if constexpr (kOrdered) {
        if (k > 0) to.keys.make(k, std::move(from.keys[i]));
        from.keys.drop(i);
      }
    }
    to.count = static_cast<std::uint16_t>(from.count - first);
    to.size = moved;
    from.count = static_cast<std::uint16_t>(first);
    from.size -= moved;
  }

  // Child c + 1 of `parent` joins child c.
  static void merge(I& parent, std::size_t c) noexcept {
    N* a = parent.children[c].get();
    N* b = parent.children[c + 1].get();
    if (a->leaf) {
      L& right = leaf(b);
      move_entries(right, 0, right.count, leaf(a));
    } else {
      I& left = inner(a);
      I& right = inner(b);
      const std::size_t base = left.count;
      for (std::size_t i = 0; i < right.count; ++i) {
        left.children[base + i] = std::move(right.children[i]);
        left.sizes[base + i] = right.sizes[i];
        if constexpr (kOrdered) {
          if (i == 0) {
            left.keys.make(base, std::move(parent.keys[c + 1]));
          } else {
            left.keys.make(base + i, std::move(right.keys[i]));
            right.keys.drop(i);
          }
        }
      }
      left.count = static_cast<std::uint16_t>(base + right.count);
      left.size += right.size;
      right.count = 0;
      right.size = 0;
    }
    parent.sizes[c] += parent.sizes[c + 1];
    erase_child(parent, c + 1);
  }

  // Child c of `parent` takes the first entry or child of child c + 1.
  static void borrow_from_right(I& parent, std::size_t c, std::optional<Key>& leaf_separator) noexcept {
    N* a = parent.children[c].get();
    N* b = parent.children[c + 1].get();
    std::uint32_t moved = 1;
    if (a->leaf) {
      move_entries(leaf(b), 0, 1, leaf(a));
      if constexpr (kOrdered) parent.keys[c + 1] = std::move(*leaf_separator);
    } else {
      I& left = inner(a);
      I& right = inner(b);
      moved = right.sizes[0];
      if constexpr (kOrdered) left.keys.make(left.count, std::move(parent.keys[c + 1]));
      left.children[left.count] = std::move(right.children[0]);
      left.sizes[left.count] = moved;
      ++left.count;
      left.size += moved;
      if constexpr (kOrdered) parent.keys[c + 1] = std::move(right.keys[1]);
      right.size -= moved;
      erase_child(right, 0);
    }
    parent.sizes[c] += moved;
    parent.sizes[c + 1] -= moved;
  }

  // Child c of `parent` takes the last entry or child of child c - 1.
  static void borrow_from_left(I& parent, std::size_t c, std::optional<Key>& leaf_separator) noexcept {
    N* a = parent.children[c - 1].get();
    N* b = parent.children[c].get();
    std::uint32_t moved = 1;
    if (b->leaf) {
      L& left = leaf(a);
      L& right = leaf(b);
      T last = std::move(left.at(left.count - 1u));
      erase_entry(left, left.count - 1u);
      insert_entry(right, 0, std::move(last));
      if constexpr (kOrdered) parent.keys[c] = std::move(*leaf_separator);
    } else {
      I& left = inner(a);
      I& right = inner(b);
      const std::size_t last = left.count - 1u;
      moved = left.sizes[last];
      for (std::size_t i = right.count; i > 0; --i) {
        right.children[i] = std::move(right.children[i - 1]);
        right.sizes[i] = right.sizes[i - 1];
      }
      if constexpr (kOrdered) {
        right.keys.make(right.count, std::move(parent.keys[c]));
        for (std::size_t i = right.count; i > 1; --i) std::swap(right.keys[i], right.keys[i - 1]);
        parent.keys[c] = std::move(left.keys[last]);
        left.keys.drop(last);
      }
      right.children[0] = std::move(left.children[last]);
      right.sizes[0] = moved;
      ++right.count;
      right.size += moved;
      --left.count;
      left.size -= moved;
    }
    parent.sizes[c - 1] -= moved;
    parent.sizes[c] += moved;
  }

  // A tree of `n` entries in order in linear time, `emplace(where, i)`
  // constructing entry i at `where`. Leaves are filled evenly, as full as
  // their number allows, and so is each level above.
  template <class Emplace>
  static Ptr build(std::size_t n, Emplace&& emplace) {
    if (n == 0) return {};
    std::vector<Ptr> level;
    std::vector<const T*> firsts;  // each node's first entry, for the keys above
    const std::size_t leaves = (n + kLeafCap - 1) / kLeafCap;
    level.reserve(leaves);
    firsts.reserve(leaves);
    std::size_t next = 0;
    for (std::size_t k = 0; k < leaves; ++k) {
      const std::size_t end = n * (k + 1) / leaves;
      Ptr made = make_leaf();
      L& l = leaf(made.get());
      for (; next < end; ++next) {
        emplace(l.entries() + l.count, next);
        ++l.count;
      }
      l.size = l.count;
      firsts.push_back(&l.at(0));
      level.push_back(std::move(made));
    }
    while (level.size() > 1) {
      const std::size_t parents = (level.size() + kFanout - 1) / kFanout;
      std::vector<Ptr> above;
      std::vector<const T*> above_firsts;
      above.reserve(parents);
      above_firsts.reserve(parents);
      std::size_t child = 0;
      for (std::size_t k = 0; k < parents; ++k) {
        const std::size_t end = level.size() * (k + 1) / parents;
        Ptr made = make_inner();
        I& p = inner(made.get());
        above_firsts.push_back(firsts[child]);
        for (; child < end; ++child) {
          if constexpr (kOrdered) {
            if (p.count > 0) p.keys.make(p.count, KeyOf{}(*firsts[child]));
          }
          p.sizes[p.count] = level[child]->size;
          p.size += level[child]->size;
          p.children[p.count++] = std::move(level[child]);
        }
        above.push_back(std::move(made));
      }
      level = std::move(above);
      firsts = std::move(above_firsts);
    }
    return std::move(level.front());
  }

  // Element-wise equality, in order.
  static bool equal(const N* a, const N* b);

  // Calls fn(before, after) for each difference of two ordered trees, in key
  // order: (entry, null) for a key only `a` holds, (null, entry) for one only
  // `b` holds, (entry, entry) for a key both hold with unequal entries. A
  // subtree the two share is stepped over whole, so trees that differ in k
  // entries, one made from the other, are compared in O(k * height * fanout).
  template <class Cmp, class F>
  static void diff(const N* a, const N* b, const Cmp& cmp, F&& fn);

  // True when every node's sizes add up, every node but the root is at
  // least at its least count, every leaf is as deep as the others, and (in
  // ordered trees) every key lies within the bounds its inner nodes give;
  // `height` receives the tree's height. For tests.
  template <class Cmp = std::less<>>
  static bool well_formed(const N* t, std::size_t& height, const Cmp& cmp = Cmp{}) {
    height = 0;
    if (t == nullptr) return true;
    return well_formed_below(t, true, height, cmp, nullptr, nullptr);
  }

  template <class Cmp>
  static bool well_formed_below(const N* t, bool is_root, std::size_t& height, const Cmp& cmp, const Key* low,
                                const Key* high) {
    if (t->leaf) {
      const L& l = leaf(t);
      height = 1;
      if (l.count != l.size || l.count > kLeafCap || l.count == 0) return false;
      if (!is_root && l.count < kLeafMin) return false;
      if constexpr (kOrdered) {
        for (std::size_t i = 0; i < l.count; ++i) {
          const auto& k = KeyOf{}(l.at(i));
          if (i > 0 && !cmp(KeyOf{}(l.at(i - 1)), k)) return false;
          if (low != nullptr && cmp(k, *low)) return false;
          if (high != nullptr && !cmp(k, *high)) return false;
        }
      }
      return true;
    }
    const I& n = inner(t);
    if (n.count > kFanout || n.count < 2 || (!is_root && n.count < kMinChildren)) return false;
    std::size_t total = 0;
    std::size_t below = 0;
    for (std::size_t c = 0; c < n.count; ++c) {
      if (!n.children[c] || n.sizes[c] != n.children[c]->size) return false;
      total += n.sizes[c];
      const Key* child_low = low;
      const Key* child_high = high;
      if constexpr (kOrdered) {
        if (c > 0) child_low = &n.keys[c];
        if (c + 1 < n.count) child_high = &n.keys[c + 1];
      }
      std::size_t h = 0;
      if (!well_formed_below(n.children[c].get(), false, h, cmp, child_low, child_high)) return false;
      if (c > 0 && h != below) return false;
      below = h;
    }
    height = below + 1;
    return total == n.size;
  }
};

// Bidirectional iterator over a tree in order. It keeps the path from the
// root to the current entry, so stepping costs amortised O(1) and worst case
// O(height). Valid while some collection holding the same root is alive.
template <class T, class KeyOf>
class TreeIterator {
  using Tr = Tree<T, KeyOf>;
  using N = Node<T, KeyOf>;

 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using iterator_concept = std::bidirectional_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;

  TreeIterator() noexcept = default;
  TreeIterator(const TreeIterator& other) noexcept { assign(other); }
  TreeIterator& operator=(const TreeIterator& other) noexcept {
    assign(other);
    return *this;
  }

  reference operator*() const noexcept { return Tr::leaf(nodes_[depth_ - 1]).at(at_[depth_ - 1]); }
  pointer operator->() const noexcept { return &**this; }

  TreeIterator& operator++() noexcept {
    const std::size_t bottom = depth_ - 1;
    if (++at_[bottom] < nodes_[bottom]->count) return *this;
    // Climb until a level has a next child; its first entry comes next.
    for (std::size_t d = bottom; d-- > 0;) {
      if (++at_[d] < nodes_[d]->count) {
        depth_ = d + 1;
        descend_left(Tr::inner(nodes_[d]).children[at_[d]].get());
        return *this;
      }
    }
    depth_ = 0;
    return *this;
  }
  TreeIterator operator++(int) noexcept {
    TreeIterator before = *this;
    ++*this;
    return before;
  }

  TreeIterator& operator--() noexcept {
    if (depth_ == 0) {
      descend_right(root_);
      return *this;
    }
    const std::size_t bottom = depth_ - 1;
    if (at_[bottom] > 0) {
      --at_[bottom];
      return *this;
    }
    for (std::size_t d = bottom; d-- > 0;) {
      if (at_[d] > 0) {
        --at_[d];
        depth_ = d + 1;
        descend_right(Tr::inner(nodes_[d]).children[at_[d]].get());
        return *this;
      }
    }
    depth_ = 0;
    return *this;
  }
  TreeIterator operator--(int) noexcept {
    TreeIterator before = *this;
    --*this;
    return before;
  }

  friend bool operator==(const TreeIterator& a, const TreeIterator& b) noexcept {
    if (a.depth_ == 0 || b.depth_ == 0) return a.depth_ == b.depth_;
    return a.nodes_[a.depth_ - 1] == b.nodes_[b.depth_ - 1] && a.at_[a.depth_ - 1] == b.at_[b.depth_ - 1];
  }

  static TreeIterator first(const N* root) noexcept {
    TreeIterator it(root);
    if (root != nullptr) it.descend_left(root);
    return it;
  }
  static TreeIterator end(const N* root) noexcept { return TreeIterator(root); }

  // The first entry whose key is not less than `key`.
  template <class Cmp, class Q>
  static TreeIterator lower_bound(const N* root, const Cmp& cmp, const Q& key) {
    TreeIterator it(root);
    if (root == nullptr) return it;
    const N* t = root;
    while (!t->leaf) {
      const auto& n = Tr::inner(t);
      const std::size_t c = Tr::route(n, cmp, key);
      it.push(t, c);
      t = n.children[c].get();
    }
    const std::size_t at = Tr::lower(Tr::leaf(t), cmp, key);
    if (at < t->count) {
      it.push(t, at);
      return it;
    }
    // Every entry of the leaf is less: the first of the next leaf.
    it.push(t, t->count - 1u);
    ++it;
    return it;
  }

 private:
  explicit TreeIterator(const N* root) noexcept : root_(root) {}

  void assign(const TreeIterator& other) noexcept {
    root_ = other.root_;
    depth_ = other.depth_;
    for (std::size_t i = 0; i < depth_; ++i) {
      nodes_[i] = other.nodes_[i];
      at_[i] = other.at_[i];
    }
  }
  void push(const N* n, std::size_t at) noexcept {
    assert(depth_ < kMaxHeight);
    nodes_[depth_] = n;
    at_[depth_++] = static_cast<std::uint16_t>(at);
  }
  void descend_left(const N* n) noexcept {
    for (; !n->leaf; n = Tr::inner(n).children[0].get()) push(n, 0);
    push(n, 0);
  }
  void descend_right(const N* n) noexcept {
    if (n == nullptr) return;
    for (; !n->leaf; n = Tr::inner(n).children[n->count - 1u].get()) push(n, n->count - 1u);
    push(n, n->count - 1u);
  }

  const N* root_ = nullptr;
  std::size_t depth_ = 0;
  const N* nodes_[kMaxHeight];
  std::uint16_t at_[kMaxHeight];
};

template <class T, class KeyOf>
bool Tree<T, KeyOf>::equal(const N* a, const N* b) {
  if (a == b) return true;
  if ((a ? a->size : 0) != (b ? b->size : 0)) return false;
  auto i = TreeIterator<T, KeyOf>::first(a);
  auto j = TreeIterator<T, KeyOf>::first(b);
  const auto end = TreeIterator<T, KeyOf>::end(a);
  for (; i != end; ++i, ++j) {
    if (!(*i == *j)) return false;
  }
  return true;
}

// A walk through a tree in order that can step over a whole subtree: the
// path from the root to the current entry, as a TreeIterator keeps it.
template <class T, class KeyOf>
class TreeWalk {
  using Tr = Tree<T, KeyOf>;
  using N = Node<T, KeyOf>;

 public:
  explicit TreeWalk(const N* root) noexcept {
    if (root != nullptr) descend_left(root);
  }
  bool done() const noexcept { return depth_ == 0; }
  const T& entry() const noexcept { return Tr::leaf(nodes_[depth_ - 1]).at(at_[depth_ - 1]); }
  void next() noexcept {
    const std::size_t bottom = depth_ - 1;
    if (++at_[bottom] < nodes_[bottom]->count) return;
    leave(bottom);
  }
  // The highest level whose node begins at the current entry (every node
  // below it on the path begins there too); the depth when none does.
  std::size_t first_beginning() const noexcept {
    std::size_t d = depth_ - 1;
    if (at_[d] != 0) return depth_;
    while (d > 0 && at_[d - 1] == 0) --d;
    return d;
  }
  std::size_t depth() const noexcept { return depth_; }
  const N* node(std::size_t level) const noexcept { return nodes_[level]; }
  // Moves to the first entry after every entry of the node at `level`.
  void leave(std::size_t level) noexcept {
    for (std::size_t d = level; d-- > 0;) {
      if (++at_[d] < nodes_[d]->count) {
        depth_ = d + 1;
        descend_left(Tr::inner(nodes_[d]).children[at_[d]].get());
        return;
      }
    }
    depth_ = 0;
  }

 private:
  void descend_left(const N* n) noexcept {
    for (; !n->leaf; n = Tr::inner(n).children[0].get()) push(n);
    push(n);
  }
  void push(const N* n) noexcept {
    assert(depth_ < kMaxHeight);
    nodes_[depth_] = n;
    at_[depth_++] = 0;
  }

  std::size_t depth_ = 0;
  const N* nodes_[kMaxHeight];
  std::uint16_t at_[kMaxHeight];
};

template <class T, class KeyOf>
template <class Cmp, class F>
void Tree<T, KeyOf>::diff(const N* a, const N* b, const Cmp& cmp, F&& fn) {
  static_assert(kOrdered, "only ordered trees pair their entries by key");
  if (a == b) return;
  TreeWalk<T, KeyOf> i(a);
  TreeWalk<T, KeyOf> j(b);
  // Where both walks stand at the start of one shared node, both step over it.
  auto step_over_shared = [&] {
    for (std::size_t di = i.first_beginning(); di < i.depth(); ++di) {
      for (std::size_t dj = j.first_beginning(); dj < j.depth(); ++dj) {
        if (i.node(di) == j.node(dj)) {
          i.leave(di);
          j.leave(dj);
          return true;
        }
      }
    }
    return false;
  };
  while (!i.done() && !j.done()) {
    if (step_over_shared()) continue;
    const T& x = i.entry();
    const T& y = j.entry();
    if (cmp(KeyOf{}(x), KeyOf{}(y))) {
      fn(&x, static_cast<const T*>(nullptr));
      i.next();
    } else if (cmp(KeyOf{}(y), KeyOf{}(x))) {
      fn(static_cast<const T*>(nullptr), &y);
      j.next();
    } else {
      if (!(x == y)) fn(&x, &y);
      i.next();
      j.next();
    }
  }
  for (; !i.done(); i.next()) fn(&i.entry(), static_cast<const T*>(nullptr));
  for (; !j.done(); j.next()) fn(static_cast<const T*>(nullptr), &j.entry());
}

// Test access to a collection's tree.
struct Inspect {
  template <class C>
  static const auto* root(const C& collection) noexcept {
    return collection.root_.get();
  }
  // The tree's shape holds (see Tree::well_formed); `height` receives its
  // height.
  template <class C>
  static bool well_formed(const C& collection, std::size_t& height) {
    using Tr = typename C::Tree;
    if constexpr (Tr::kOrdered) {
      return Tr::well_formed(collection.root_.get(), height, collection.compare_);
    } else {
      return Tr::well_formed(collection.root_.get(), height);
    }
  }
};

// True when a range handed over as `R&&` owns its elements, so building
// from it may move them out.
template <class R>
inline constexpr bool kOwnsElements = !std::is_lvalue_reference_v<R> && !std::ranges::view<std::remove_cvref_t<R>>;

// Compare types that accept keys of other types, as std::less<> does.
template <class Cmp>
concept Transparent = requires { typename Cmp::is_transparent; };

}  // namespace corvane::persistent::detail
