// Sharing between copies: threads, failures half-way through a change, and
// large collections.
#include <atomic>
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
