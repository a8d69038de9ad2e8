/*
 * Tests the persistent vector by its visible behaviour. The main test applies the same random
 * edits to it and to a `std::vector` that serves as the model, comparing the two as it goes and
 * checking at the end that earlier copies kept their contents. The smaller tests pin down edge
 * access, searching, construction, equality and what remains after an update throws.
 */
#include "corvane/persistent/vector.hpp"

#include <list>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check.hpp"

namespace corvane::persistent {
namespace {

using testing::expect_balanced;
using testing::expect_same_elements;

TEST(VectorTest, RandomOperationsMatchStdVectorAndLeaveCopiesUnchanged) {
  // `std::mt19937` gives the same sequence for a given seed everywhere, so the seed and step in a
  // failure message are enough to replay it.
  for (unsigned seed : {7u, 8u, 9u}) {
    std::mt19937 rng(seed);
    Vector<std::string> vector;
    std::vector<std::string> expected;
    std::vector<std::pair<Vector<std::string>, std::vector<std::string>>> copies;
    for (int step = 0; step < 4000; ++step) {
      const std::string context = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const std::string value = "plc_" + std::to_string(step);
      const unsigned kind = rng() % 100;
      // Grow while small so that positions deep inside a long list get used.
      const std::size_t n = expected.size();
      std::size_t touched = 0;
      // An empty vector always takes this branch, which keeps the `rng() % n` below from dividing
      // by zero. Insertions and pushes take 45 kinds in 100 against 30 for erasing, so the length
      // drifts up by about 0.15 a step, to roughly 600 after 4000.
      if (n == 0 || kind < 25) {
        // The `+ 1` lets an insertion land at the end as well.
        touched = rng() % (n + 1);
        vector.insert(touched, value);
        expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(touched), value);
      } else if (kind < 45) {
        vector.push_back(value);
        expected.push_back(value);
        touched = n;
      } else if (kind < 75) {
        touched = rng() % n;
        vector.erase(touched);
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(touched));
      } else if (kind < 90) {
        touched = rng() % n;
        vector.set(touched, value);
        expected[touched] = value;
      } else {
        touched = rng() % n;
        vector.update(touched, [](std::string& s) { s += "!"; });
        expected[touched] += "!";
      }
      ASSERT_EQ(vector.size(), expected.size()) << context;
      // Erasing the last element leaves `touched` equal to the new size: with 5 elements, erasing
      // index 4 leaves nothing there to compare.
      if (touched < expected.size()) {
        ASSERT_EQ(vector[touched], expected[touched]) << context;
      }
      if (step % 250 == 0) {
        expect_balanced(vector, context);
        expect_same_elements(vector, expected, context);
        copies.emplace_back(vector, expected);
      }
    }
    // Checked only after all 4000 steps, so a later edit that wrote into storage shared with a
    // copy shows up here.
    for (std::size_t i = 0; i < copies.size(); ++i) {
      const std::string context = "seed " + std::to_string(seed) + " copy " + std::to_string(i);
      expect_same_elements(copies[i].first, copies[i].second, context);
      for (std::size_t j = 0; j < copies[i].second.size(); ++j) {
        ASSERT_EQ(copies[i].first[j], copies[i].second[j]) << context << " index " << j;
      }
    }
  }
}

TEST(VectorTest, AccessAtTheEnds) {
  const Vector<int> vector{5, 6, 7};
  EXPECT_EQ(vector.front(), 5);
  EXPECT_EQ(vector.back(), 7);
  ASSERT_NE(vector.get(2), nullptr);
  EXPECT_EQ(*vector.get(2), 7);
  EXPECT_EQ(vector.get(3), nullptr);
  EXPECT_EQ(Vector<int>().get(0), nullptr);
  EXPECT_TRUE(Vector<int>().empty());
  EXPECT_TRUE(Vector<int>().begin() == Vector<int>().end());
}

TEST(VectorTest, FindIndexGivesTheFirstMatch) {
  const Vector<std::string> vector{"a", "b", "a", "c"};
  struct Case {
    const char* name;
    std::string wanted;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {{"first of two", "a", 0}, {"in the middle", "b", 1}, {"last", "c", 3}, {"absent", "d", {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(vector.find_index([&c](const std::string& s) { return s == c.wanted; }), c.index) << c.name;
  }
}

TEST(VectorTest, BuildsFromIteratorsInOrder) {
  const std::list<int> source{3, 1, 4, 1, 5, 9, 2, 6};
  const Vector<int> vector(source.begin(), source.end());
  expect_balanced(vector, "from a list");
  expect_same_elements(vector, source, "from a list");
  EXPECT_TRUE(vector == (Vector<int>{3, 1, 4, 1, 5, 9, 2, 6}));
  // The shorter vector is a prefix of the longer, so equality must also consider length.
  EXPECT_FALSE(vector == (Vector<int>{3, 1, 4}));
  Vector<int> pushed;
  for (int x : source) pushed.push_back(x);
  EXPECT_TRUE(vector == pushed);
}

TEST(VectorTest, ThrowingUpdateLeavesTheVectorAsItWas) {
  Vector<std::string> vector{"a", "b", "c"};
  // The element is already "b changed" when the exception leaves, so the vector keeps "b" only if
  // the change was not made in place or was undone.
  EXPECT_THROW(vector.update(1, [](std::string& s) {
    s += " changed";
    if (s.starts_with("b")) throw std::runtime_error("refused");
  }),
               std::runtime_error);
  EXPECT_TRUE(vector == (Vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace corvane::persistent
