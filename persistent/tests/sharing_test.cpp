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
