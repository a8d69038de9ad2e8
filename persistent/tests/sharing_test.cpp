// Sharing between copies: threads, failures half-way through a change, and
// large collections.
#include <atomic>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "check.hpp"
#include "corvane/persistent/map.hpp"
#include "corvane/persistent/set.hpp"
#include "corvane/persistent/vector.hpp"

namespace corvane::persistent {
namespace {

using testing::expect_balanced;
using testing::object_id;

TEST(SharingTest, ReadersOfSharedCopiesSeeNoChangeWhileAnotherThreadChangesItsOwn) {
  constexpr int kSize = 20000;
  std::vector<std::pair<std::string, int>> entries;
  for (int i = 0; i < kSize; ++i) entries.emplace_back(object_id(static_cast<unsigned>(i)), i);
  const auto base = Map<std::string, int>::from_sorted(entries);
  std::vector<int> numbers(kSize);
  for (int i = 0; i < kSize; ++i) numbers[static_cast<std::size_t>(i)] = i;
  const Vector<int> base_order(numbers.begin(), numbers.end());
  const long long expected_sum = static_cast<long long>(kSize) * (kSize - 1) / 2;

  std::atomic<bool> writer_done{false};
  std::atomic<int> failures{0};
  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    int rounds = 0;
    // Keep reading at least until the writer is through.
    while (!writer_done.load() || rounds < 3) {
      ++rounds;
      const Map<std::string, int> map = base;  // copies race with the writer's copies and releases
      const Vector<int> order = base_order;
      long long sum = 0;
      std::size_t count = 0;
      const std::string* previous = nullptr;
      for (const auto& [key, value] : map) {
        if (previous != nullptr && !(*previous < key)) failures++;
        previous = &key;
        sum += value;
        ++count;
      }
      for (int value : order) sum -= value;
      if (sum != 0 || count != static_cast<std::size_t>(kSize)) failures++;
      for (int probe = 0; probe < 200; ++probe) {
        const int i = static_cast<int>(rng() % kSize);
        const int* found = map.find(object_id(static_cast<unsigned>(i)));
        if (found == nullptr || *found != i || order[static_cast<std::size_t>(i)] != i) failures++;
      }
    }
  };
  auto writer = [&] {
    std::mt19937 rng(99);
    Map<std::string, int> map = base;
    Vector<int> order = base_order;
    for (int step = 0; step < 20000; ++step) {
      const auto i = static_cast<unsigned>(rng() % kSize);
      switch (rng() % 5) {
        case 0: map.set(object_id(i), -1); break;
        case 1: map.erase(object_id(i)); break;
        case 2: order.erase(i % order.size()); break;
        case 3: order.insert(i % (order.size() + 1), -1); break;
        default:
          // Drop this thread's changes and start again from the shared copies.
          map = base;
          order = base_order;
      }
    }
    writer_done.store(true);
  };
  std::vector<std::thread> threads;
  for (unsigned seed = 1; seed <= 4; ++seed) threads.emplace_back(reader, seed);
  threads.emplace_back(writer);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  long long sum = 0;
  for (const auto& entry : base) sum += entry.second;
  EXPECT_EQ(sum, expected_sum);
  EXPECT_EQ(base_order.size(), static_cast<std::size_t>(kSize));
}

// A value whose copies can be made to fail, and which counts its instances.
struct Fragile {
  static inline long live = 0;
  static inline int copies_left = -1;  // copies allowed before one throws; -1: no limit

  explicit Fragile(int v) : value(v) { ++live; }
  Fragile(const Fragile& other) : value(other.value) {
    if (copies_left == 0) throw std::runtime_error("copy refused");
    if (copies_left > 0) --copies_left;
    ++live;
  }
  Fragile(Fragile&& other) noexcept : value(other.value) { ++live; }
  Fragile& operator=(const Fragile&) = default;
  Fragile& operator=(Fragile&&) = default;
  ~Fragile() { --live; }
  bool operator==(const Fragile&) const = default;

  int value;
};

TEST(SharingTest, AChangeThatFailsHalfWayLeavesTheCollectionAsItWas) {
  {
    Map<int, Fragile> map;
    Vector<Fragile> vector;
    for (int i = 0; i < 300; ++i) {
      map.set(i * 2, Fragile(i));
      vector.push_back(Fragile(i));
    }
    const Map<int, Fragile> map_before = map;
    const Vector<Fragile> vector_before = vector;
    struct Change {
      const char* name;
      void (*run)(Map<int, Fragile>&, Vector<Fragile>&);
    };
    const Change changes[] = {
        {"map insert", [](Map<int, Fragile>& m, Vector<Fragile>&) { m.set(301, Fragile(-1)); }},
        {"map assign", [](Map<int, Fragile>& m, Vector<Fragile>&) { m.set(300, Fragile(-1)); }},
        {"map erase", [](Map<int, Fragile>& m, Vector<Fragile>&) { m.erase(150); }},
        {"map update", [](Map<int, Fragile>& m, Vector<Fragile>&) { m.update(4, [](Fragile& f) { f.value = -1; }); }},
        {"vector insert", [](Map<int, Fragile>&, Vector<Fragile>& v) { v.insert(77, Fragile(-1)); }},
        {"vector erase", [](Map<int, Fragile>&, Vector<Fragile>& v) { v.erase(150); }},
        {"vector set", [](Map<int, Fragile>&, Vector<Fragile>& v) { v.set(200, Fragile(-1)); }},
    };
    for (const Change& change : changes) {
      int failed = 0;
      for (int allowed = 0; allowed < 40; ++allowed) {
        bool threw = false;
        Fragile::copies_left = allowed;
        try {
          change.run(map, vector);
        } catch (const std::runtime_error&) {
          threw = true;
          ++failed;
        }
        Fragile::copies_left = -1;
        if (threw) {
          const std::string context = std::string(change.name) + " failing after " + std::to_string(allowed) + " copies";
          ASSERT_TRUE(map == map_before) << context;
          ASSERT_TRUE(vector == vector_before) << context;
          expect_balanced(map, context);
          expect_balanced(vector, context);
        }
        map = map_before;
        vector = vector_before;
      }
      EXPECT_GT(failed, 0) << change.name << " never copied an entry";
    }
  }
  EXPECT_EQ(Fragile::live, 0) << "entries leaked or freed twice";
}

// Whether `collection` holds the values of `model` in order (a map's
// entries as key and value).
template <class C, class M>
bool holds(const C& collection, const M& model) {
  if (collection.size() != model.size()) return false;
  auto at = model.begin();
  for (const auto& element : collection) {
    if constexpr (requires { element.first; }) {
      if (element.first != at->first || element.second.value != at->second) return false;
    } else {
      if (element.value != *at) return false;
    }
    ++at;
  }
  return true;
}

// Makes `change` with entries refusing to be copied. A change that fails so
// must leave the collection as `model` holds it; it is then made again with
// copies allowed. True when it went through as it was.
template <class C, class M, class F>
bool without_copies(C& collection, const M& model, const F& change) {
  Fragile::copies_left = 0;
  try {
    change(collection);
    Fragile::copies_left = -1;
    return true;
  } catch (const std::runtime_error&) {
    Fragile::copies_left = -1;
  }
  EXPECT_TRUE(holds(collection, model)) << "a change that failed left the collection changed";
  change(collection);
  return false;
}

// A change made in place copies no entry, even where it rotates beside
// nodes a copy shares: every so often a copy is kept, and the first change
// after it copies its path, so the changes that follow run on owned ways
// between nodes the copy shares. Keys in ascending order and removals from
// the front rotate at almost every step, keys and removals anywhere turn
// the other ways. Made while entries refuse to be
// copied, a change either goes through in place or fails and leaves the
// collection as it was; a rotation in place that copied a shared node would
// throw where nothing may, and end the process.
TEST(SharingTest, ChangesInPlaceBesideSharedNodesCopyNoEntry) {
  {
    std::mt19937 rng(17);
    Map<int, Fragile> map;
    Vector<Fragile> vector;
    std::map<int, int> map_model;
    std::vector<int> vector_model;
    std::vector<std::pair<Map<int, Fragile>, std::map<int, int>>> map_copies;
    std::vector<std::pair<Vector<Fragile>, std::vector<int>>> vector_copies;
    int next = 0;
    int in_place = 0;
    for (int step = 0; step < 6000; ++step) {
      if (step % 50 == 0) {
        map_copies.emplace_back(map, map_model);
        vector_copies.emplace_back(vector, vector_model);
      }
      const int value = static_cast<int>(rng() % 1000);
      const unsigned kind = rng() % 5;
      const std::size_t at = rng() % (vector_model.size() + 1);
      bool went = false;
      // Half the keys come in ascending order, half anywhere; half the
      // removals take the first entry, half any.
      const bool in_order = rng() % 2 == 0;
      if (kind < 3 || map_model.empty()) {
        const int key = in_order ? next++ : static_cast<int>(rng() % static_cast<unsigned>(next + 1));
        went = without_copies(map, map_model, [&](Map<int, Fragile>& m) { m.set(key, Fragile(value)); });
        map_model[key] = value;
      } else {
        auto gone = map_model.begin();
        if (!in_order) std::advance(gone, rng() % map_model.size());
        const int key = gone->first;
        went = without_copies(map, map_model, [&](Map<int, Fragile>& m) { m.erase(key); });
        map_model.erase(key);
      }
      in_place += went ? 1 : 0;
      if (kind < 3 || vector_model.empty()) {
        went = without_copies(vector, vector_model, [&](Vector<Fragile>& v) { v.insert(at, Fragile(value)); });
        vector_model.insert(vector_model.begin() + static_cast<std::ptrdiff_t>(at), value);
      } else {
        const std::size_t gone = in_order ? 0 : rng() % vector_model.size();
        went = without_copies(vector, vector_model, [&](Vector<Fragile>& v) { v.erase(gone); });
        vector_model.erase(vector_model.begin() + static_cast<std::ptrdiff_t>(gone));
      }
      in_place += went ? 1 : 0;
      ASSERT_TRUE(holds(map, map_model)) << "step " << step;
      ASSERT_TRUE(holds(vector, vector_model)) << "step " << step;
    }
    EXPECT_GT(in_place, 500) << "few changes were made in place";
    // Every small tree, changed again next to where a change after a copy
    // copied the path: the rarer rotations, such as a double one after an
    // entry joined the outer side, meet shared nodes there too.
    for (int n = 4; n <= 48; ++n) {
      Map<int, Fragile> small;
      std::map<int, int> small_model;
      for (int i = 0; i < n; ++i) {
        const int key = 8 * static_cast<int>(rng() % 200);
        small.set(key, Fragile(key));
        small_model[key] = key;
      }
      for (const auto& [key, value] : std::map<int, int>(small_model)) {
        for (int side : {1, -1}) {
          Map<int, Fragile> changed = small;
          std::map<int, int> changed_model = small_model;
          const Map<int, Fragile> copy = changed;
          changed.set(key + side, Fragile(0));
          changed_model[key + side] = 0;
          for (int k : {key + 2 * side, key + 3 * side}) {
            without_copies(changed, changed_model, [&](Map<int, Fragile>& m) { m.set(k, Fragile(0)); });
            changed_model[k] = 0;
          }
          for (int k : {key, key + side}) {
            without_copies(changed, changed_model, [&](Map<int, Fragile>& m) { m.erase(k); });
            changed_model.erase(k);
          }
          ASSERT_TRUE(holds(changed, changed_model)) << "a tree of " << n;
          ASSERT_TRUE(holds(copy, small_model)) << "the copy of a tree of " << n;
          expect_balanced(changed, "a tree of " + std::to_string(n));
        }
      }
    }

    expect_balanced(map, "the map after the changes");
    expect_balanced(vector, "the vector after the changes");
    for (const auto& [copy, model] : map_copies) EXPECT_TRUE(holds(copy, model)) << "a map copy changed";
    for (const auto& [copy, model] : vector_copies) EXPECT_TRUE(holds(copy, model)) << "a vector copy changed";
  }
  EXPECT_EQ(Fragile::live, 0) << "entries leaked or freed twice";
}

// A key or element that counts its instances and carries a heap string,
// so that one freed twice or never shows in the count (and to the
// sanitizers); `Wide` makes entries large enough for leaves of two.
struct Counted {
  static inline long live = 0;
  explicit Counted(int v) : value(v), text(40, static_cast<char>('a' + v % 26)) { ++live; }
  Counted(const Counted& other) : value(other.value), text(other.text) { ++live; }
  Counted(Counted&& other) noexcept : value(other.value), text(std::move(other.text)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
  friend bool operator<(const Counted& a, const Counted& b) { return a.value < b.value; }
  friend bool operator==(const Counted& a, const Counted& b) { return a.value == b.value && a.text == b.text; }
  int value;
  std::string text;
};
struct Wide {
  Counted item;
  char padding[200] = {};
  bool operator==(const Wide& other) const { return item == other.item; }
};

// Trees grown to several levels and shrunk back to nothing, twice, with
// copies kept along the way: every split, borrow and merge of leaves and
// inner nodes runs, beside shared nodes and on owned ones, for entries of
// every leaf size; the shapes stay sound, every copy keeps what it held,
// and once all are gone no key or entry is left.
TEST(SharingTest, TreesGrownAndShrunkKeepTheirShapeAndFreeWhatTheyHeld) {
  {
    std::mt19937 rng(29);
    Map<Counted, int> map;
    Set<Counted> set;
    Vector<Wide> wide;
    std::map<int, int> map_model;
    std::vector<int> wide_model;
    std::vector<std::pair<Map<Counted, int>, std::map<int, int>>> map_copies;
    std::vector<std::pair<Vector<Wide>, std::vector<int>>> wide_copies;
    std::vector<Set<Counted>> set_copies;
    const auto map_holds = [](const Map<Counted, int>& m, const std::map<int, int>& model) {
      if (m.size() != model.size()) return false;
      auto at = model.begin();
      for (const auto& [key, value] : m) {
        if (key.value != at->first || value != at->second) return false;
        ++at;
      }
      return true;
    };
    const auto wide_holds = [](const Vector<Wide>& v, const std::vector<int>& model) {
      if (v.size() != model.size()) return false;
      std::size_t i = 0;
      for (const Wide& w : v) {
        if (w.item.value != model[i++]) return false;
      }
      return true;
    };
    int step = 0;
    for (const int peak : {6000, 3000}) {
      // Grow to the peak, keys anywhere and in runs, then shrink to nothing.
      for (const bool growing : {true, false}) {
        while (growing ? map_model.size() < static_cast<std::size_t>(peak) : !map_model.empty()) {
          ++step;
          if (step % 400 == 0) {
            map_copies.emplace_back(map, map_model);
            wide_copies.emplace_back(wide, wide_model);
            set_copies.push_back(set);
          }
          const bool grow = growing ? rng() % 4 != 0 : rng() % 4 == 0;
          const int key = rng() % 3 == 0 ? (map_model.empty() ? 0 : map_model.rbegin()->first + 1)
                                         : static_cast<int>(rng() % 20000);
          if (grow) {
            map.set(Counted(key), step);
            map_model[key] = step;
            set.insert(Counted(key));
            const std::size_t at = rng() % (wide_model.size() + 1);
            wide.insert(at, Wide{Counted(key)});
            wide_model.insert(wide_model.begin() + static_cast<std::ptrdiff_t>(at), key);
          } else if (!map_model.empty()) {
            auto gone = map_model.begin();
            if (rng() % 2 == 0) std::advance(gone, rng() % map_model.size());
            const int k = gone->first;
            ASSERT_TRUE(map.erase(Counted(k))) << "step " << step;
            ASSERT_TRUE(set.erase(Counted(k))) << "step " << step;
            map_model.erase(gone);
            const std::size_t at = rng() % wide_model.size();
            wide.erase(at);
            wide_model.erase(wide_model.begin() + static_cast<std::ptrdiff_t>(at));
          }
          if (step % 500 == 0) {
            const std::string context = "step " + std::to_string(step);
            expect_balanced(map, context);
            expect_balanced(set, context);
            expect_balanced(wide, context);
            ASSERT_TRUE(map_holds(map, map_model)) << context;
            ASSERT_TRUE(wide_holds(wide, wide_model)) << context;
          }
        }
      }
      ASSERT_TRUE(map.empty() && wide_model.size() == wide.size());
      ASSERT_EQ(set.size(), 0u) << "the set follows the map's keys";
    }
    for (const auto& [copy, model] : map_copies) {
      EXPECT_TRUE(map_holds(copy, model)) << "a map copy changed";
      expect_balanced(copy, "a map copy");
    }
    for (const auto& [copy, model] : wide_copies) EXPECT_TRUE(wide_holds(copy, model)) << "a vector copy changed";
    for (std::size_t i = 0; i < set_copies.size(); ++i) {
      EXPECT_EQ(set_copies[i].size(), map_copies[i].second.size()) << "a set copy changed";
    }
  }
  EXPECT_EQ(Counted::live, 0) << "keys or entries leaked or freed twice";
}

// Built whole, a tree's nodes are full; removals in a run from one end then
// leave nodes short beside full neighbours, which they borrow from (at the
// leaves and at every inner level) before they merge. From either end, on
// trees alone and on trees a copy shares, the shape stays sound and the
// rest of the entries stay in order.
TEST(SharingTest, RunsOfRemovalsFromAFullTreeBorrowBeforeTheyMerge) {
  {
    constexpr int kEntries = 40000;
    std::vector<std::pair<Counted, int>> entries;
    std::vector<Wide> items;
    for (int i = 0; i < kEntries; ++i) {
      entries.emplace_back(Counted(i), i);
      if (i < kEntries / 8) items.push_back(Wide{Counted(i)});
    }
    for (const bool from_front : {true, false}) {
      for (const bool shared : {false, true}) {
        const std::string context = std::string(from_front ? "from the front" : "from the back") +
                                    (shared ? ", beside a copy" : ", alone");
        Map<Counted, int> map = Map<Counted, int>::from_sorted(entries);
        Vector<Wide> wide(items.begin(), items.end());
        std::vector<Map<Counted, int>> copies;
        int first = 0;
        int last = kEntries - 1;
        for (int step = 0; first <= last; ++step) {
          if (shared && step % 997 == 0) copies.push_back(map);
          const int key = from_front ? first++ : last--;
          ASSERT_TRUE(map.erase(Counted(key))) << context << ": key " << key;
          if (!wide.empty()) wide.erase(from_front ? 0 : wide.size() - 1);
          if (step % 1500 == 0 || first > last) {
            expect_balanced(map, context);
            expect_balanced(wide, context);
            ASSERT_EQ(map.size(), static_cast<std::size_t>(last - first + 1)) << context;
            if (first <= last) {
              ASSERT_EQ(map.begin()->first.value, first) << context;
              ASSERT_EQ(map.nth(map.size() - 1).first.value, last) << context;
              ASSERT_EQ(map.rank(Counted(last)), map.size() - 1) << context;
            }
          }
        }
        EXPECT_TRUE(map.empty()) << context;
        EXPECT_TRUE(wide.empty()) << context;
        for (const auto& copy : copies) expect_balanced(copy, context + ", the copy");
      }
    }
  }
  EXPECT_EQ(Counted::live, 0) << "keys or entries leaked or freed twice";
}

TEST(SharingTest, AMillionEntriesBuildAndGoAway) {
  {
    Map<int, int> map;
    for (int i = 0; i < 1000000; ++i) map.set(i, i);  // ascending keys: the hardest order to keep balanced
    expect_balanced(map, "a million ascending keys");
    EXPECT_EQ(map.size(), 1000000u);
    EXPECT_EQ(map.nth(765432).second, 765432);
    const Map<int, int> copy = map;
    map.erase(5);
    EXPECT_TRUE(copy.contains(5));
  }
  {
    std::vector<int> numbers(1000000, 1);
    const Vector<int> vector(numbers.begin(), numbers.end());
    expect_balanced(vector, "a million elements");
  }
}

}  // namespace
}  // namespace corvane::persistent
