#include "corvane/persistent/map.hpp"

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "check.hpp"

namespace corvane::persistent {
namespace {

using testing::expect_balanced;
using testing::expect_same_elements;
using testing::object_id;

template <class M, class E>
void expect_matches(const M& map, const E& expected, const std::string& context) {
  expect_balanced(map, context);
  expect_same_elements(map, expected, context);
  std::size_t i = 0;
  for (const auto& [key, value] : expected) {
    ASSERT_EQ(map.rank(key), i) << context << ": rank of entry " << i;
    ASSERT_TRUE(map.nth(i).first == key) << context << ": nth(" << i << ")";
    auto at = map.lower_bound(key);
    ASSERT_TRUE(at != map.end() && at->first == key) << context << ": lower_bound of entry " << i;
    ++i;
  }
}

// Runs `ops` random changes on a Map and a std::map side by side, comparing
// after every step, walking both fully now and then, keeping copies of both
// along the way and finally checking that no copy saw a later change.
template <class M, class KeyGen>
void run_random_ops(unsigned seed, int ops, KeyGen key_of) {
  using K = typename M::key_type;
  using E = std::map<K, int, typename M::key_compare>;
  std::mt19937 rng(seed);
  auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  M map;
  E expected;
  std::vector<std::pair<M, E>> copies;
  for (int step = 0; step < ops; ++step) {
    const K key = key_of(pick(400));
    const int value = static_cast<int>(rng());
    const std::string context = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    const unsigned kind = pick(100);
    if (kind < 50) {
      map.set(key, value);
      expected[key] = value;
    } else if (kind < 80) {
      ASSERT_EQ(map.erase(key), expected.erase(key) == 1) << context << ": erase result";
    } else if (kind < 95) {
      const bool found = map.update(key, [](int& v) { v = v / 2 + 1; });
      auto e = expected.find(key);
      ASSERT_EQ(found, e != expected.end()) << context << ": update result";
      if (e != expected.end()) e->second = e->second / 2 + 1;
    } else if (!copies.empty()) {
      // Go back to an older copy and carry on changing it.
      const auto& [old_map, old_expected] = copies[pick(static_cast<unsigned>(copies.size()))];
      map = old_map;
      expected = old_expected;
    }
    ASSERT_EQ(map.size(), expected.size()) << context;
    const int* found = map.find(key);
    auto e = expected.find(key);
    ASSERT_EQ(found != nullptr, e != expected.end()) << context << ": find";
    if (found != nullptr) {
      ASSERT_EQ(*found, e->second) << context << ": found value";
    }
    if (step % 250 == 0) {
      expect_matches(map, expected, context);
      copies.emplace_back(map, expected);
    }
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    expect_matches(copies[i].first, copies[i].second, "seed " + std::to_string(seed) + " copy " + std::to_string(i));
  }
}

TEST(MapTest, RandomOperationsMatchStdMapAndLeaveCopiesUnchanged) {
  for (unsigned seed : {1u, 2u, 3u}) {
    run_random_ops<Map<std::string, int>>(seed, 4000, [](unsigned n) { return object_id(n * 2654435761u); });
  }
}

TEST(MapTest, RandomOperationsKeepACustomOrder) {
  run_random_ops<Map<int, int, std::greater<int>>>(11, 3000, [](unsigned n) { return static_cast<int>(n); });
}

TEST(MapTest, LowerBoundAndRankOfPresentAndAbsentKeys) {
  const Map<int, char> map{{10, 'a'}, {20, 'b'}, {30, 'c'}};
  struct Case {
    const char* name;
    int key;
    std::size_t rank;
    std::optional<int> lower_bound;
  };
  const Case cases[] = {
      {"before the first", 5, 0, 10}, {"the first", 10, 0, 10}, {"between", 15, 1, 20},
      {"the last", 30, 2, 30},        {"after the last", 35, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map.rank(c.key), c.rank) << c.name;
    auto it = map.lower_bound(c.key);
    if (c.lower_bound) {
      ASSERT_TRUE(it != map.end()) << c.name;
      EXPECT_EQ(it->first, *c.lower_bound) << c.name;
    } else {
      EXPECT_TRUE(it == map.end()) << c.name;
    }
  }
  // Iteration may start at lower_bound and walk both ways.
  auto it = map.lower_bound(15);
  EXPECT_EQ((--it)->first, 10);
  EXPECT_EQ((++it)->first, 20);
  EXPECT_EQ((++it)->first, 30);
  EXPECT_TRUE(++it == map.end());
  EXPECT_EQ(std::prev(map.end())->first, 30);
}

TEST(MapTest, FromSortedBuildsFromAnyInput) {
  using Entries = std::vector<std::pair<std::string, int>>;
  struct Case {
    const char* name;
    Entries input;
    Entries expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"sorted", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"unsorted", {{"c", 3}, {"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"sorted with a repeated key keeps the later value", {{"a", 1}, {"b", 2}, {"b", 5}}, {{"a", 1}, {"b", 5}}},
      {"unsorted with a repeated key keeps the later value", {{"b", 2}, {"a", 1}, {"b", 5}, {"a", 4}},
       {{"a", 4}, {"b", 5}}},
  };
  for (const Case& c : cases) {
    const auto map = Map<std::string, int>::from_sorted(c.input);
    expect_balanced(map, c.name);
    expect_same_elements(map, c.expected, c.name);
  }
  // Input given by name is left alone; input handed over may be taken.
  Entries named = {{"b", 2}, {"a", 1}};
  const auto from_named = Map<std::string, int>::from_sorted(named);
  EXPECT_EQ(named, (Entries{{"b", 2}, {"a", 1}}));
  EXPECT_TRUE((from_named == Map<std::string, int>::from_sorted(std::move(named))));
  // Large sorted input makes a balanced tree that later changes keep balanced.
  Entries many;
  for (unsigned i = 0; i < 5000; ++i) many.emplace_back(object_id(i), static_cast<int>(i));
  auto map = Map<std::string, int>::from_sorted(std::move(many));
  expect_balanced(map, "5000 sorted entries");
  for (unsigned i = 0; i < 5000; i += 2) ASSERT_TRUE(map.erase(object_id(i)));
  expect_balanced(map, "after erasing half");
  EXPECT_EQ(*map.find(object_id(4999)), 4999);
}

TEST(MapTest, EqualityComparesContentsNotShape) {
  Map<int, int> ascending;
  Map<int, int> descending;
  for (int i = 0; i < 100; ++i) ascending.set(i, i * i);
  for (int i = 99; i >= 0; --i) descending.set(i, i * i);
  Map<int, int> other_value = ascending;
  other_value.set(50, -1);
  Map<int, int> shorter = ascending;
  shorter.erase(99);
  EXPECT_TRUE(ascending == descending);
  EXPECT_FALSE(ascending == other_value);
  EXPECT_FALSE(ascending == shorter);
  EXPECT_TRUE((Map<int, int>() == Map<int, int>()));
  EXPECT_FALSE((Map<int, int>() == ascending));
}

TEST(MapTest, KeysCompareByteWise) {
  Map<std::string, int> map;
  for (const char* key : {"obj_b", "obj_B", "obj_\xc3\xa9", "obj_10", "obj_9", "obj_"}) map.set(key, 0);
  std::vector<std::string> order;
  for (const auto& entry : map) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<std::string>{"obj_", "obj_10", "obj_9", "obj_B", "obj_b", "obj_\xc3\xa9"}));
}

TEST(MapTest, TransparentCompareLooksUpWithoutMakingKeys) {
  Map<std::string, int, std::less<>> map{{"obj_a", 1}, {"obj_b", 2}};
  const std::string_view key = "obj_b";
  ASSERT_NE(map.find(key), nullptr);
  EXPECT_EQ(*map.find(key), 2);
  EXPECT_TRUE(map.contains(std::string_view("obj_a")));
  EXPECT_EQ(map.rank(std::string_view("obj_c")), 2u);
  EXPECT_TRUE(map.erase(key));
  EXPECT_FALSE(map.contains(key));
}

// A map no copy shares is changed where it stands: an update keeps every
// node, and thousands of changes keep it balanced and right; once a copy
// shares it, the copy sees none of the changes that follow.
TEST(MapTest, ChangesToAMapNoCopySharesAreMadeInPlace) {
  Map<int, int> map;
  std::map<int, int> expected;
  std::mt19937 rng(5);
  for (int step = 0; step < 20000; ++step) {
    const int key = static_cast<int>(rng() % 3000);
    if (rng() % 3 == 0) {
      map.erase(key);
      expected.erase(key);
    } else {
      map.set(key, step);
      expected[key] = step;
    }
    if (step % 2000 == 0) expect_matches(map, expected, "step " + std::to_string(step));
  }
  expect_matches(map, expected, "after the changes");

  const auto* root = detail::Inspect::root(map);
  const int key = expected.begin()->first;
  EXPECT_TRUE(map.update(key, [](int& v) { v = -1; }));
  EXPECT_EQ(detail::Inspect::root(map), root) << "an update of a map no copy shares copies no node";
  EXPECT_EQ(*map.find(key), -1);

  const Map<int, int> copy = map;
  const std::map<int, int> then(expected.begin(), expected.end());
  std::map<int, int> now = then;
  now[key] = -1;
  // Once a change copied the path to an entry, setting it again replaces it
  // where it stands, though the nodes beside that path are the copy's too.
  const int last = expected.rbegin()->first;
  map.set(last, -2);
  const auto* copied_root = detail::Inspect::root(map);
  EXPECT_NE(copied_root, detail::Inspect::root(copy));
  map.set(last, -3);
  EXPECT_EQ(detail::Inspect::root(map), copied_root) << "a replaced entry on an owned path copies no node";
  EXPECT_EQ(*map.find(last), -3);
  EXPECT_EQ(*copy.find(last), expected.rbegin()->second);
  now[last] = -3;
  for (int step = 0; step < 3000; ++step) {
    const int k = static_cast<int>(rng() % 3000);
    if (step % 2 == 0) {
      map.erase(k);
      now.erase(k);
    } else {
      map.update(k, [](int& v) { v += 7; });
      if (auto at = now.find(k); at != now.end()) at->second += 7;
      map.set(k + 3000, step);
      now[k + 3000] = step;
    }
  }
  expect_matches(map, now, "the map changed after the copy");
  std::map<int, int> copied = then;
  copied[key] = -1;
  expect_matches(copy, copied, "the copy");
}

TEST(MapTest, UpdateChangesOnlyItsOwnCopy) {
  Map<std::string, std::vector<int>> original{{"a", {1}}, {"b", {2}}};
  Map<std::string, std::vector<int>> copy = original;
  EXPECT_TRUE(copy.update("a", [](std::vector<int>& v) { v.push_back(10); }));
  EXPECT_EQ(*original.find("a"), std::vector<int>{1});
  EXPECT_EQ(*copy.find("a"), (std::vector<int>{1, 10}));
  bool called = false;
  EXPECT_FALSE(copy.update("missing", [&called](std::vector<int>&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(copy.erase("missing"));
  EXPECT_EQ(copy.size(), 2u);
}

TEST(MapTest, ThrowingUpdateLeavesTheMapAsItWas) {
  Map<int, int> map{{1, 1}, {2, 2}, {3, 3}};
  const Map<int, int> before = map;
  EXPECT_THROW(map.update(2, [](int& v) {
    v = 100;
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  EXPECT_TRUE(map == before);
  EXPECT_EQ(*map.find(2), 2);
}

// A value that counts how often two of them are compared.
struct Compared {
  int value = 0;
  static inline std::size_t compared = 0;
  friend bool operator==(const Compared& a, const Compared& b) {
    ++compared;
    return a.value == b.value;
  }
};

using Differences = std::map<std::string, std::pair<std::optional<int>, std::optional<int>>>;

Differences differences_of(const Map<std::string, Compared>& before, const Map<std::string, Compared>& after) {
  Differences found;
  std::string previous;
  Map<std::string, Compared>::diff(before, after, [&](const std::string& key, const Compared* was, const Compared* is) {
    EXPECT_TRUE(found.empty() || previous < key) << key << " after " << previous;
    previous = key;
    found[key] = {was ? std::optional(was->value) : std::nullopt, is ? std::optional(is->value) : std::nullopt};
  });
  return found;
}

// Maps made from one another by runs of changes (values replaced, keys
// added and removed, enough to split and merge leaves) report exactly the
// keys whose values differ, in key order, as a walk of both finds them; the
// entries they share are never compared, so one change among 20,000 entries
// looks at a few leaves' worth of them.
TEST(MapTest, DiffReportsWhatChangedAndStepsOverWhatIsShared) {
  std::mt19937 rng(71);
  std::vector<std::pair<std::string, Compared>> entries;
  for (unsigned i = 0; i < 20000; ++i) entries.emplace_back(object_id(i * 2), Compared{static_cast<int>(i)});
  const auto base = Map<std::string, Compared>::from_sorted(entries);
  for (int changes : {0, 1, 3, 40, 700, 9000}) {
    Map<std::string, Compared> after = base;
    for (int n = 0; n < changes; ++n) {
      const unsigned at = static_cast<unsigned>(rng() % 20000);
      switch (rng() % 3) {
        case 0: after.set(object_id(at * 2), Compared{-n}); break;  // replaced, sometimes by the same value
        case 1: after.erase(object_id(at * 2)); break;
        default: after.set(object_id(at * 2 + 1), Compared{n}); break;
      }
    }
    Differences expected;
    for (const auto& [key, value] : base) {
      const Compared* now = after.find(key);
      if (now == nullptr) {
        expected[key] = {value.value, std::nullopt};
      } else if (now->value != value.value) {
        expected[key] = {value.value, now->value};
      }
    }
    for (const auto& [key, value] : after) {
      if (!base.contains(key)) expected[key] = {std::nullopt, value.value};
    }
    Compared::compared = 0;
    EXPECT_EQ(differences_of(base, after), expected) << changes << " changes";
    if (changes <= 3) {
      EXPECT_LE(Compared::compared, 200u) << changes << " changes";
    }
    // The other way round, every difference turns about.
    Differences reversed;
    for (const auto& [key, values] : expected) reversed[key] = {values.second, values.first};
    EXPECT_EQ(differences_of(after, base), reversed) << changes << " changes";
  }
  // Maps built apart share nothing: equal contents give no difference, and
  // against an empty map every entry is one.
  const auto again = Map<std::string, Compared>::from_sorted(entries);
  EXPECT_TRUE(differences_of(base, again).empty());
  EXPECT_EQ(differences_of(Map<std::string, Compared>(), base).size(), 20000u);
  EXPECT_EQ(differences_of(base, Map<std::string, Compared>()).size(), 20000u);
}

}  // namespace
}  // namespace corvane::persistent
