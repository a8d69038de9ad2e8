// Copying a map and inserting one entry, as a batch does with the workspace
// state: the persistent map against std::map at growing sizes.
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/persistent/map.hpp"

namespace {

// Both benchmarks run one template, which fills a base map before the timed loop, then in each
// iteration copies it and inserts one identifier the base lacks. The copy dies at the end of the
// iteration, so its destruction is timed too, and the base keeps its size.
struct Small {
  std::int64_t version = 0;
  std::int32_t kind = 0;
};

// `count` distinct identifiers like "obj_x3k9q2ma", in random order.
std::vector<std::string> make_ids(std::size_t count, std::uint32_t seed) {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::mt19937 rng(seed);
  std::set<std::string> seen;
  std::vector<std::string> ids;
  while (ids.size() < count) {
    std::string id = "obj_";
    for (int i = 0; i < 8; ++i) id += alphabet[rng() % 36];
    // A repeated identifier is drawn again, so exactly `count` come out.
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

constexpr std::size_t kFresh = 1024;  // identifiers not in the map, inserted in turn

template <class M>
void copy_then_insert_one(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> ids = make_ids(size + kFresh, 7);
  M base;
  for (std::size_t i = 0; i < size; ++i) {
    // Chosen at compile time: std::map has no `set` and takes the other branch.
    if constexpr (requires { base.set(ids[i], Small{}); }) {
      base.set(ids[i], Small{static_cast<std::int64_t>(i), 1});
    } else {
      base.emplace(ids[i], Small{static_cast<std::int64_t>(i), 1});
    }
  }
  std::size_t next = 0;
  for (auto _ : state) {
    M copy = base;
    // At size 1000 this walks ids[1000] to ids[2023], then starts over; a reused identifier is
    // still new to a fresh copy.
    const std::string& id = ids[size + next];
    next = (next + 1) % kFresh;
    if constexpr (requires { copy.set(id, Small{}); }) {
      copy.set(id, Small{1, 2});
    } else {
      copy.emplace(id, Small{1, 2});
    }
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_PersistentMapCopyThenInsertOne(benchmark::State& state) {
  copy_then_insert_one<corvane::persistent::Map<std::string, Small>>(state);
}
void BM_StdMapCopyThenInsertOne(benchmark::State& state) { copy_then_insert_one<std::map<std::string, Small>>(state); }

BENCHMARK(BM_PersistentMapCopyThenInsertOne)->Arg(1000)->Arg(10000)->Arg(100000);
// Shown in microseconds, while the persistent map's times keep the library's default, nanoseconds.
BENCHMARK(BM_StdMapCopyThenInsertOne)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
