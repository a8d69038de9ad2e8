// The building block shared by Map, Set and Vector: an immutable
// weight-balanced binary tree whose nodes carry their subtree size and an
// atomic reference count. A node never changes once a tree other than the one
// being built can reach it, so copies of a tree share every node and may be
// read from any number of threads at once. A change copies only the path from
// the root to the changed node, or changes in place the nodes that no other
// tree can reach. Nothing here is part of the public interface.
#pragma once

#include <atomic>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::persistent::detail {

// Balance, with weight = size + 1: a node's two subtrees weigh within a factor
// of kDelta of each other, and a rotation is a single one when the inner
// grandchild weighs less than kRatio times the outer one. (3, 2) is the
// integer pair for which one insertion or one removal followed by one
// rebalancing step always restores the invariant.
inline constexpr std::size_t kDelta = 3;
inline constexpr std::size_t kRatio = 2;

// Each step down keeps at most 3/4 of the weight, so a tree of n entries is
// at most log_{4/3}(n + 1) nodes high; 128 covers 2^53 entries, more than any
// address space can hold. Iterators keep their path in an array this long.
inline constexpr std::size_t kMaxHeight = 128;

template <class T>
struct Node;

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
// size. A change makes and frees a node per level of the tree, more than the
// general allocator's per-thread cache holds; this keeps that traffic off the
// allocator's slow path. Each thread keeps at most kLimit blocks per size and
// hands them back when it ends.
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

template <class T>
void release(Node<T>* node) noexcept;

// Intrusive counted pointer to a node. Copying adds a reference, destruction
// drops one; the last one frees the node and, through it, its children.
template <class T>
class NodePtr {
 public:
  constexpr NodePtr() noexcept = default;
  // Takes over the reference that `adopted` was created with.
  explicit NodePtr(Node<T>* adopted) noexcept : node_(adopted) {}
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

  Node<T>* get() const noexcept { return node_; }
  Node<T>* operator->() const noexcept { return node_; }
  Node<T>& operator*() const noexcept { return *node_; }
  explicit operator bool() const noexcept { return node_ != nullptr; }

  // True when this pointer holds the only reference: nothing but its holder
  // (a parent node, or a collection for a root) can reach the node, so one
  // that its holder alone can reach is its holder's to change.
  bool unique() const noexcept { return node_->refs.load(std::memory_order_acquire) == 1; }

 private:
  Node<T>* node_ = nullptr;
};

// The count and the size take 32 bits each, so that a node's header is 24
// bytes: more than 2^32 references to one node, or entries in one tree, would
// take more memory than a process has for their pointers and nodes alone.
template <class T>
struct Node {
  template <class... Args>
  explicit Node(NodePtr<T> l, NodePtr<T> r, Args&&... args)
      : size(static_cast<std::uint32_t>(1 + (l ? l->size : 0) + (r ? r->size : 0))),
        left(std::move(l)),
        right(std::move(r)),
        value(std::forward<Args>(args)...) {}

  std::atomic<std::uint32_t> refs{1};
  std::uint32_t size;
  NodePtr<T> left;
  NodePtr<T> right;
  T value;
};

template <class T>
void release(Node<T>* node) noexcept {
  // A count of one is ours alone: no other holder exists who could add to
  // it, so the node can go without an atomic read-modify-write. Freeing
  // recurses into the children, as deep as the tree is high.
  if (node->refs.load(std::memory_order_acquire) == 1 ||
      node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if constexpr (kCached<Node<T>>) {
      node->~Node();
      NodeCache<sizeof(Node<T>)>::deallocate(node);
    } else {
      delete node;
    }
  }
}

// Key projections for ordered trees.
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

// The tree algorithms. Recursive ones go as deep as the tree is high.
// Functions taking `const Ptr&` never change the tree they are given; they
// return a new root sharing all untouched subtrees with the old one. Nodes of
// the old tree are passed around as `const N&` (their entry is copied when a
// new node needs it); nodes made during the same change travel as `Ptr&&` and
// are reused in place when nothing else holds them.
template <class T>
struct Tree {
  using N = Node<T>;
  using Ptr = NodePtr<T>;

  static std::size_t size(const Ptr& p) noexcept { return p ? p->size : 0; }
  static std::size_t weight(const Ptr& p) noexcept { return size(p) + 1; }

  // A path copy adds a reference to each sibling of the path on its way back
  // up. Fetching the siblings on the way down lets those cache misses
  // overlap instead of waiting one by one behind locked increments.
  static void prefetch(const Ptr& p) noexcept {
    if (p) __builtin_prefetch(p.get(), 1);
  }

  template <class... Args>
  static Ptr make(Ptr l, Ptr r, Args&&... args) {
    if constexpr (kCached<N>) {
      void* memory = NodeCache<sizeof(N)>::allocate();
      try {
        return Ptr(::new (memory) N(std::move(l), std::move(r), std::forward<Args>(args)...));
      } catch (...) {
        NodeCache<sizeof(N)>::deallocate(memory);
        throw;
      }
    } else {
      return Ptr(new N(std::move(l), std::move(r), std::forward<Args>(args)...));
    }
  }

  // `from`'s entry over new children.
  static Ptr rebuild(const N& from, Ptr l, Ptr r) {
    return make(std::move(l), std::move(r), from.value);
  }
  static Ptr rebuild(Ptr&& node, Ptr l, Ptr r) {
    if (node.unique()) {
      N* n = node.get();
      n->size = static_cast<std::uint32_t>(1 + size(l) + size(r));
      n->left = std::move(l);
      n->right = std::move(r);
      return std::move(node);
    }
    return make(std::move(l), std::move(r), node->value);
  }

  // Children of a node that a rotation takes apart: moved out when the node
  // is unique (it is rebuilt right after), shared otherwise.
  static Ptr take_left(Ptr& p) {
    if (p.unique()) return std::move(p->left);
    return p->left;
  }
  static Ptr take_right(Ptr& p) {
    if (p.unique()) return std::move(p->right);
    return p->right;
  }

  // `n`'s entry over `l` and `r`, where `l` and `r` are balanced trees whose
  // weights are at most one insertion or removal away from balance.
  template <class S>
  static Ptr balance(S&& n, Ptr l, Ptr r) {
    const std::size_t wl = weight(l);
    const std::size_t wr = weight(r);
    if (wr > kDelta * wl) return rotate_left(std::forward<S>(n), std::move(l), std::move(r));
    if (wl > kDelta * wr) return rotate_right(std::forward<S>(n), std::move(l), std::move(r));
    return rebuild(std::forward<S>(n), std::move(l), std::move(r));
  }

  template <class S>
  static Ptr rotate_left(S&& n, Ptr l, Ptr r) {
    Ptr rl = take_left(r);
    Ptr rr = take_right(r);
    if (weight(rl) < kRatio * weight(rr)) {
      Ptr inner = rebuild(std::forward<S>(n), std::move(l), std::move(rl));
      return rebuild(std::move(r), std::move(inner), std::move(rr));
    }
    Ptr rll = take_left(rl);
    Ptr rlr = take_right(rl);
    Ptr a = rebuild(std::forward<S>(n), std::move(l), std::move(rll));
    Ptr b = rebuild(std::move(r), std::move(rlr), std::move(rr));
    return rebuild(std::move(rl), std::move(a), std::move(b));
  }

  template <class S>
  static Ptr rotate_right(S&& n, Ptr l, Ptr r) {
    Ptr ll = take_left(l);
    Ptr lr = take_right(l);
    if (weight(lr) < kRatio * weight(ll)) {
      Ptr inner = rebuild(std::forward<S>(n), std::move(lr), std::move(r));
      return rebuild(std::move(l), std::move(ll), std::move(inner));
    }
    Ptr lrl = take_left(lr);
    Ptr lrr = take_right(lr);
    Ptr a = rebuild(std::move(l), std::move(ll), std::move(lrl));
    Ptr b = rebuild(std::forward<S>(n), std::move(lrr), std::move(r));
    return rebuild(std::move(lr), std::move(a), std::move(b));
  }

  // `t` without its first entry, which `min` is pointed at.
  static Ptr remove_min(const Ptr& t, const N*& min) {
    if (!t->left) {
      min = t.get();
      return t->right;
    }
    Ptr l = remove_min(t->left, min);
    return balance(*t, std::move(l), t->right);
  }
  static Ptr remove_max(const Ptr& t, const N*& max) {
    if (!t->right) {
      max = t.get();
      return t->left;
    }
    Ptr r = remove_max(t->right, max);
    return balance(*t, t->left, std::move(r));
  }

  // Joins the two subtrees of a removed node (every entry of `l` before
  // every entry of `r`), lifting a neighbour from the heavier side.
  static Ptr glue(const Ptr& l, const Ptr& r) {
    if (!l) return r;
    if (!r) return l;
    const N* lifted = nullptr;
    if (size(l) > size(r)) {
      Ptr rest = remove_max(l, lifted);
      return balance(*lifted, std::move(rest), r);
    }
    Ptr rest = remove_min(r, lifted);
    return balance(*lifted, l, std::move(rest));
  }

  // ---- Ordered trees ----

  // First node whose key is not less than `key`, or null.
  template <class KeyOf, class Cmp, class Q>
  static const N* lower_bound(const N* t, const Cmp& cmp, const Q& key) {
    const N* found = nullptr;
    while (t != nullptr) {
      if (cmp(KeyOf{}(t->value), key)) {
        t = t->right.get();
      } else {
        found = t;
        t = t->left.get();
      }
    }
    return found;
  }

  template <class KeyOf, class Cmp, class Q>
  static const N* find(const N* t, const Cmp& cmp, const Q& key) {
    const N* n = lower_bound<KeyOf>(t, cmp, key);
    return n != nullptr && !cmp(key, KeyOf{}(n->value)) ? n : nullptr;
  }

  // Number of entries whose key is less than `key`.
  template <class KeyOf, class Cmp, class Q>
  static std::size_t rank(const N* t, const Cmp& cmp, const Q& key) {
    std::size_t before = 0;
    while (t != nullptr) {
      if (cmp(KeyOf{}(t->value), key)) {
        before += size(t->left) + 1;
        t = t->right.get();
      } else {
        t = t->left.get();
      }
    }
    return before;
  }

  // Puts an entry made from `args` under `key`. An entry already under the
  // key is replaced when `replace`, kept otherwise; `changed` tells whether
  // the result differs from `t` (when it does not, the result is `t`).
  // `key` may refer into `args`: it is not read after the entry is made.
  template <class KeyOf, class Cmp, class Q, class... Args>
  static Ptr insert(const Ptr& t, const Cmp& cmp, const Q& key, bool replace, bool& changed,
                    Args&&... args) {
    if (!t) {
      changed = true;
      return make({}, {}, std::forward<Args>(args)...);
    }
    const auto& here = KeyOf{}(t->value);
    if (cmp(key, here)) {
      prefetch(t->right);
      Ptr l = insert<KeyOf>(t->left, cmp, key, replace, changed, std::forward<Args>(args)...);
      return changed ? balance(*t, std::move(l), t->right) : t;
    }
    if (cmp(here, key)) {
      prefetch(t->left);
      Ptr r = insert<KeyOf>(t->right, cmp, key, replace, changed, std::forward<Args>(args)...);
      return changed ? balance(*t, t->left, std::move(r)) : t;
    }
    changed = replace;
    return replace ? make(t->left, t->right, std::forward<Args>(args)...) : t;
  }

  // `t` without the entry under `key`; `found` tells whether there was one
  // (when there was not, the result is `t`).
  template <class KeyOf, class Cmp, class Q>
  static Ptr erase(const Ptr& t, const Cmp& cmp, const Q& key, bool& found) {
    if (!t) {
      found = false;
      return {};
    }
    const auto& here = KeyOf{}(t->value);
    if (cmp(key, here)) {
      prefetch(t->right);
      Ptr l = erase<KeyOf>(t->left, cmp, key, found);
      return found ? balance(*t, std::move(l), t->right) : t;
    }
    if (cmp(here, key)) {
      prefetch(t->left);
      Ptr r = erase<KeyOf>(t->right, cmp, key, found);
      return found ? balance(*t, t->left, std::move(r)) : t;
    }
    found = true;
    return glue(t->left, t->right);
  }

  // `t` with `fn` applied to a copy of the entry under `key`; `found` tells
  // whether there was one (when there was not, the result is empty).
  template <class KeyOf, class Cmp, class Q, class F>
  static Ptr update(const Ptr& t, const Cmp& cmp, const Q& key, F& fn, bool& found) {
    if (!t) {
      found = false;
      return {};
    }
    const auto& here = KeyOf{}(t->value);
    if (cmp(key, here)) {
      Ptr l = update<KeyOf>(t->left, cmp, key, fn, found);
      return found ? rebuild(*t, std::move(l), t->right) : Ptr{};
    }
    if (cmp(here, key)) {
      Ptr r = update<KeyOf>(t->right, cmp, key, fn, found);
      return found ? rebuild(*t, t->left, std::move(r)) : Ptr{};
    }
    found = true;
    Ptr n = rebuild(*t, t->left, t->right);
    fn(n->value);
    return n;
  }

  // ---- Positional access ----

  static const N* nth(const N* t, std::size_t i) {
    while (t != nullptr) {
      const std::size_t left = size(t->left);
      if (i < left) {
        t = t->left.get();
      } else if (i == left) {
        return t;
      } else {
        i -= left + 1;
        t = t->right.get();
      }
    }
    return nullptr;
  }

  // `t` with an entry made from `args` at position `i` (<= size).
  template <class... Args>
  static Ptr insert_at(const Ptr& t, std::size_t i, Args&&... args) {
    if (!t) return make({}, {}, std::forward<Args>(args)...);
    const std::size_t left = size(t->left);
    if (i <= left) {
      prefetch(t->right);
      Ptr l = insert_at(t->left, i, std::forward<Args>(args)...);
      return balance(*t, std::move(l), t->right);
    }
    prefetch(t->left);
    Ptr r = insert_at(t->right, i - left - 1, std::forward<Args>(args)...);
    return balance(*t, t->left, std::move(r));
  }

  // `t` without the entry at position `i` (< size).
  static Ptr erase_at(const Ptr& t, std::size_t i) {
    const std::size_t left = size(t->left);
    if (i < left) return balance(*t, erase_at(t->left, i), t->right);
    if (i > left) return balance(*t, t->left, erase_at(t->right, i - left - 1));
    return glue(t->left, t->right);
  }

  // `t` with the node at position `i` (< size) replaced by
  // `replacement(old_node)`, a node with the same children.
  template <class F>
  static Ptr replace_at(const Ptr& t, std::size_t i, F& replacement) {
    const std::size_t left = size(t->left);
    if (i == left) return replacement(*t);
    if (i < left) return rebuild(*t, replace_at(t->left, i, replacement), t->right);
    return rebuild(*t, t->left, replace_at(t->right, i - left - 1, replacement));
  }

  // ---- Changes in place ----
  //
  // A tree that one collection alone holds may be changed where it stands:
  // each node on the way down is held once (by its parent, or by the
  // collection for the root), and so is each node a rotation on the way back
  // up may take apart. Such a node cannot be reached from any other tree, so
  // no reader ever sees the change; nothing is made or copied on the way,
  // apart from the entry itself; and once the tree starts to change nothing
  // can fail. Each answers false, having changed nothing, when a node it
  // would touch is shared: the caller then copies the path as above.

  static bool owned(const Ptr& p) noexcept { return !p || p.unique(); }
  // `t` and its children: the nodes a rotation at `t` may take apart.
  static bool owned_with_children(const Ptr& t) noexcept { return t.unique() && owned(t->left) && owned(t->right); }

  // The slots from the root down to the one a change lands in.
  struct Path {
    Ptr* slots[kMaxHeight];
    std::size_t depth = 0;
    void push(Ptr* slot) noexcept {
      assert(depth < kMaxHeight);
      slots[depth++] = slot;
    }
  };

  // Rebalances the nodes the path holds, from the bottom up, after the
  // subtree below the lowest one gained or lost one entry. Every node a
  // rotation takes apart is owned, so every node is reused.
  static void restore(Path& path) noexcept {
    for (std::size_t i = path.depth; i-- > 0;) {
      Ptr& slot = *path.slots[i];
      // Most nodes on the way stay balanced and only count the entry.
      const std::size_t wl = weight(slot->left);
      const std::size_t wr = weight(slot->right);
      if (wr <= kDelta * wl && wl <= kDelta * wr) {
        slot->size = static_cast<std::uint32_t>(wl + wr - 1);
        continue;
      }
      Ptr self = std::move(slot);
      Ptr l = std::move(self->left);
      Ptr r = std::move(self->right);
      slot = balance(std::move(self), std::move(l), std::move(r));
    }
  }

  // `insert` in place. After a removal the other child of each node on the
  // way is the heavier one, which a rotation takes apart; after an insertion
  // it is the child on the way, itself checked.
  // `assign(entry)`, when given, replaces the entry under `key` where it
  // stands instead of a new node taking its place; it must not throw.
  // A replaced entry leaves the shape as it is, so only the nodes on the way
  // need be owned; the children a rotation may take apart are checked once
  // the key turns out to be new.
  template <class KeyOf, class Cmp, class Q, class Assign, class... Args>
  static bool insert_owned(Ptr& root, const Cmp& cmp, const Q& key, bool replace, bool& changed, Assign assign,
                           Args&&... args) {
    Path path;
    Ptr* slot = &root;
    while (*slot) {
      Ptr& t = *slot;
      if (!t.unique()) return false;
      const auto& here = KeyOf{}(t->value);
      if (cmp(key, here)) {
        path.push(slot);
        slot = &t->left;
      } else if (cmp(here, key)) {
        path.push(slot);
        slot = &t->right;
      } else {
        changed = replace;
        if (!replace) return true;
        if constexpr (std::is_invocable_v<Assign&, T&>) {
          assign(t->value);
        } else {
          t = make(t->left, t->right, std::forward<Args>(args)...);
        }
        return true;
      }
    }
    for (std::size_t i = 0; i < path.depth; ++i) {
      if (!owned_with_children(*path.slots[i])) return false;
    }
    *slot = make({}, {}, std::forward<Args>(args)...);
    changed = true;
    restore(path);
    return true;
  }

  // Whether a rotation toward `other`, the child off the way down, may take
  // it apart in place.
  static bool owned_off_the_way(const Ptr& other) noexcept {
    return !other || (owned(other->left) && owned(other->right));
  }

  // `erase` in place. The removed node's neighbour is lifted into its place
  // by `glue`, which copies the path to it within the removed node's
  // subtree before anything changes.
  template <class KeyOf, class Cmp, class Q>
  static bool erase_owned(Ptr& root, const Cmp& cmp, const Q& key, bool& found) {
    Path path;
    Ptr* slot = &root;
    for (;;) {
      Ptr& t = *slot;
      if (!t) {
        found = false;
        return true;
      }
      if (!owned_with_children(t)) return false;
      const auto& here = KeyOf{}(t->value);
      if (cmp(key, here)) {
        if (!owned_off_the_way(t->right)) return false;
        path.push(slot);
        slot = &t->left;
      } else if (cmp(here, key)) {
        if (!owned_off_the_way(t->left)) return false;
        path.push(slot);
        slot = &t->right;
      } else {
        break;
      }
    }
    Ptr glued = glue((*slot)->left, (*slot)->right);
    *slot = std::move(glued);
    found = true;
    restore(path);
    return true;
  }

  // `update` in place: `fn` changes the entry where it stands.
  template <class KeyOf, class Cmp, class Q, class F>
  static bool update_owned(Ptr& root, const Cmp& cmp, const Q& key, F& fn, bool& found) {
    for (Ptr* slot = &root;;) {
      Ptr& t = *slot;
      if (!t) {
        found = false;
        return true;
      }
      if (!t.unique()) return false;
      const auto& here = KeyOf{}(t->value);
      if (cmp(key, here)) {
        slot = &t->left;
      } else if (cmp(here, key)) {
        slot = &t->right;
      } else {
        found = true;
        fn(t->value);
        return true;
      }
    }
  }

  // `insert_at` in place.
  template <class... Args>
  static bool insert_at_owned(Ptr& root, std::size_t i, Args&&... args) {
    Path path;
    Ptr* slot = &root;
    while (*slot) {
      Ptr& t = *slot;
      if (!owned_with_children(t)) return false;
      const std::size_t left = size(t->left);
      path.push(slot);
      if (i <= left) {
        slot = &t->left;
      } else {
        i -= left + 1;
        slot = &t->right;
      }
    }
    *slot = make({}, {}, std::forward<Args>(args)...);
    restore(path);
    return true;
  }

  // `erase_at` in place (i < size).
  static bool erase_at_owned(Ptr& root, std::size_t i) {
    Path path;
    Ptr* slot = &root;
    for (;;) {
      Ptr& t = *slot;
      if (!owned_with_children(t)) return false;
      const std::size_t left = size(t->left);
      if (i < left) {
        if (!owned_off_the_way(t->right)) return false;
        path.push(slot);
        slot = &t->left;
      } else if (i > left) {
        if (!owned_off_the_way(t->left)) return false;
        i -= left + 1;
        path.push(slot);
        slot = &t->right;
      } else {
        break;
      }
    }
    Ptr glued = glue((*slot)->left, (*slot)->right);
    *slot = std::move(glued);
    restore(path);
    return true;
  }

  // A perfectly balanced tree of `items[first, last)` in order, in linear
  // time; `make_node(l, r, item)` makes each node (usually through `make`).
  template <class S, class MakeNode>
  static Ptr build(std::vector<S>& items, std::size_t first, std::size_t last, MakeNode& make_node) {
    if (first == last) return {};
    const std::size_t mid = first + (last - first) / 2;
    Ptr l = build(items, first, mid, make_node);
    Ptr r = build(items, mid + 1, last, make_node);
    return make_node(std::move(l), std::move(r), items[mid]);
  }

  // Element-wise equality, in order.
  static bool equal(const N* a, const N* b);

  // True when every node's size is right and every node is balanced;
  // `height` receives the tree's height. For tests.
  static bool well_formed(const N* t, std::size_t& height) {
    height = 0;
    if (t == nullptr) return true;
    std::size_t hl = 0;
    std::size_t hr = 0;
    if (!well_formed(t->left.get(), hl) || !well_formed(t->right.get(), hr)) return false;
    height = 1 + (hl > hr ? hl : hr);
    const std::size_t wl = weight(t->left);
    const std::size_t wr = weight(t->right);
    return t->size == wl + wr - 1 && wl <= kDelta * wr && wr <= kDelta * wl;
  }
};

// Bidirectional iterator over a tree in order. It keeps the path from the
// root to the current node, so stepping costs amortised O(1) and worst case
// O(log n). Valid while some collection holding the same root is alive.
template <class T>
class TreeIterator {
  using N = Node<T>;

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

  reference operator*() const noexcept { return path_[depth_ - 1]->value; }
  pointer operator->() const noexcept { return &path_[depth_ - 1]->value; }

  TreeIterator& operator++() noexcept {
    const N* n = path_[depth_ - 1];
    if (n->right) {
      descend_left(n->right.get());
      return *this;
    }
    // Climb until leaving a left subtree; its parent comes next.
    const N* child = nullptr;
    do {
      child = path_[--depth_];
    } while (depth_ > 0 && path_[depth_ - 1]->right.get() == child);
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
    const N* n = path_[depth_ - 1];
    if (n->left) {
      descend_right(n->left.get());
      return *this;
    }
    const N* child = nullptr;
    do {
      child = path_[--depth_];
    } while (depth_ > 0 && path_[depth_ - 1]->left.get() == child);
    return *this;
  }
  TreeIterator operator--(int) noexcept {
    TreeIterator before = *this;
    --*this;
    return before;
  }

  friend bool operator==(const TreeIterator& a, const TreeIterator& b) noexcept {
    return a.depth_ == b.depth_ && (a.depth_ == 0 || a.path_[a.depth_ - 1] == b.path_[b.depth_ - 1]);
  }

  static TreeIterator first(const N* root) noexcept {
    TreeIterator it(root);
    it.descend_left(root);
    return it;
  }
  static TreeIterator end(const N* root) noexcept { return TreeIterator(root); }

  // The first entry whose key is not less than `key`.
  template <class KeyOf, class Cmp, class Q>
  static TreeIterator lower_bound(const N* root, const Cmp& cmp, const Q& key) {
    TreeIterator it(root);
    std::size_t keep = 0;
    for (const N* t = root; t != nullptr;) {
      it.push(t);
      if (cmp(KeyOf{}(t->value), key)) {
        t = t->right.get();
      } else {
        keep = it.depth_;
        t = t->left.get();
      }
    }
    it.depth_ = keep;
    return it;
  }

 private:
  explicit TreeIterator(const N* root) noexcept : root_(root) {}

  void assign(const TreeIterator& other) noexcept {
    root_ = other.root_;
    depth_ = other.depth_;
    for (std::size_t i = 0; i < depth_; ++i) path_[i] = other.path_[i];
  }
  void push(const N* n) noexcept {
    assert(depth_ < kMaxHeight);
    path_[depth_++] = n;
  }
  void descend_left(const N* n) noexcept {
    for (; n != nullptr; n = n->left.get()) push(n);
  }
  void descend_right(const N* n) noexcept {
    for (; n != nullptr; n = n->right.get()) push(n);
  }

  const N* root_ = nullptr;
  std::size_t depth_ = 0;
  const N* path_[kMaxHeight];
};

template <class T>
bool Tree<T>::equal(const N* a, const N* b) {
  if (a == b) return true;
  if ((a ? a->size : 0) != (b ? b->size : 0)) return false;
  auto i = TreeIterator<T>::first(a);
  auto j = TreeIterator<T>::first(b);
  const auto end = TreeIterator<T>::end(a);
  for (; i != end; ++i, ++j) {
    if (!(*i == *j)) return false;
  }
  return true;
}

// Test access to a collection's root.
struct Inspect {
  template <class C>
  static const auto* root(const C& collection) noexcept {
    return collection.root_.get();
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
