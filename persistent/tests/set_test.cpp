/*
 * Checks the persistent Set against plain models: std::set for random edits, literal vectors for
 * construction, and membership tests for diff. Each edit goes to both the set and its model, so
 * return values, size and contents can be compared as the run proceeds. Copies are kept beside the
 * model of their moment and compared after later edits, which shows whether changing one set leaks
 * into another.
 */
#include "corvane/persistent/set.hpp"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check.hpp"

namespace corvane::persistent {
namespace {

using testing::expect_balanced;
using testing::expect_same_elements;
using testing::object_id;

// An ASSERT that fails here ends only this helper, so the calling test carries on. Walking the
// model in order gives each key's index i, which checks rank and nth as inverses.
void expect_matches(const Set<std::string>& set, const std::set<std::string>& expected, const std::string& context) {
  expect_balanced(set, context);
  expect_same_elements(set, expected, context);
  std::size_t i = 0;
  for (const std::string& key : expected) {
    ASSERT_EQ(set.rank(key), i) << context << ": rank of key " << i;
    ASSERT_EQ(set.nth(i), key) << context << ": nth(" << i << ")";
    ++i;
  }
}

TEST(SetTest, RandomOperationsMatchStdSetAndLeaveCopiesUnchanged) {
  for (unsigned seed : {4u, 5u, 6u}) {
    std::mt19937 rng(seed);
    Set<std::string> set;
    std::set<std::string> expected;
    std::vector<std::pair<Set<std::string>, std::set<std::string>>> copies;
    for (int step = 0; step < 4000; ++step) {
      // Only 300 numbers can be drawn, so repeated inserts and erases of absent keys are common.
      // The odd multiplier, wrapping in unsigned arithmetic, scatters them without making two
      // equal.
      const std::string key = object_id(static_cast<unsigned>(rng() % 300) * 2654435761u);
      const std::string context = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      // Two inserts to one erase settles the set near 200 of the 300 keys.
      if (rng() % 3 != 0) {
        ASSERT_EQ(set.insert(key), expected.insert(key).second) << context << ": insert result";
      } else {
        ASSERT_EQ(set.erase(key), expected.erase(key) == 1) << context << ": erase result";
      }
      ASSERT_EQ(set.size(), expected.size()) << context;
      ASSERT_EQ(set.contains(key), expected.contains(key)) << context;
      if (step % 250 == 0) {
        expect_matches(set, expected, context);
        copies.emplace_back(set, expected);
      }
    }
    // Checked only after all 4000 steps, so the earliest copy has outlived thousands of changes to
    // the set it came from.
    for (std::size_t i = 0; i < copies.size(); ++i) {
      expect_matches(copies[i].first, copies[i].second, "seed " + std::to_string(seed) + " copy " + std::to_string(i));
    }
  }
}

TEST(SetTest, FromSortedAndInitializerListDropRepeats) {
  struct Case {
    const char* name;
    std::vector<int> input;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"sorted", {1, 2, 3}, {1, 2, 3}},
      {"sorted with repeats", {1, 1, 2, 3, 3, 3}, {1, 2, 3}},
      {"unsorted with repeats", {3, 1, 2, 1, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    const auto set = Set<int>::from_sorted(c.input);
    expect_balanced(set, c.name);
    expect_same_elements(set, c.expected, c.name);
  }
  // The extra parentheses keep the macro from splitting its argument at the commas in the braces.
  EXPECT_TRUE((Set<int>{3, 1, 2, 1}) == Set<int>::from_sorted(std::vector<int>{1, 2, 3}));
}

TEST(SetTest, InsertingAPresentKeyChangesNothing) {
  Set<int> set{1, 2, 3};
  const Set<int> copy = set;
  EXPECT_FALSE(set.insert(2));
  EXPECT_FALSE(set.erase(7));
  EXPECT_TRUE(set == copy);
  EXPECT_TRUE(set.insert(4));
  EXPECT_FALSE(set == copy);
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(*set.lower_bound(4), 4);
  EXPECT_TRUE(set.lower_bound(5) == set.end());
}

// Sets made from one another report the keys one holds and the other does
// not, each once, in order, with the side that holds it.
TEST(SetTest, DiffReportsTheKeysEitherSideLacks) {
  std::mt19937 rng(72);
  std::vector<std::string> keys;
  for (unsigned i = 0; i < 5000; ++i) keys.push_back(object_id(i * 2));
  const auto base = Set<std::string>::from_sorted(keys);
  for (int changes : {0, 1, 50, 3000}) {
    Set<std::string> after = base;
    std::set<std::string> gone, added;
    for (int n = 0; n < changes; ++n) {
      // Base holds even numbers only: drawing 7 either erases 14 or inserts 15. Draws may repeat,
      // so `changes` is an upper limit on the differences.
      const unsigned at = static_cast<unsigned>(rng() % 5000);
      if (rng() % 2 == 0) {
        after.erase(object_id(at * 2));
      } else {
        after.insert(object_id(at * 2 + 1));
      }
    }
    for (const std::string& key : base) {
      if (!after.contains(key)) gone.insert(key);
    }
    for (const std::string& key : after) {
      if (!base.contains(key)) added.insert(key);
    }
    std::set<std::string> found_gone, found_added;
    std::string previous;
    Set<std::string>::diff(base, after, [&](const std::string& key, bool in_before) {
      // The strict comparison also catches a key reported twice, which the found sets would hide.
      EXPECT_TRUE(previous.empty() || previous < key) << key;
      previous = key;
      (in_before ? found_gone : found_added).insert(key);
    });
    EXPECT_EQ(found_gone, gone) << changes;
    EXPECT_EQ(found_added, added) << changes;
  }
}

}  // namespace
}  // namespace corvane::persistent
