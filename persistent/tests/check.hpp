// Shared checks for the persistent collection tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/persistent/tree.hpp"

namespace corvane::persistent::testing {

// Every node's sizes and counts hold, every leaf is as deep as the others,
// every key lies within its inner nodes' bounds, and the height stays within
// the bound that the least counts guarantee: the root has two children or
// more, each node below it at least kMinChildren, each leaf at least
// kMinEntries, so n entries stand on at most 2 + log_kMinChildren(n) levels.
template <class C>
void expect_balanced(const C& collection, const std::string& context) {
  std::size_t height = 0;
  ASSERT_TRUE(detail::Inspect::well_formed(collection, height)) << context;
  const double bound =
      2 + std::log(static_cast<double>(collection.size()) + 1) / std::log(static_cast<double>(detail::kMinChildren));
  EXPECT_LE(static_cast<double>(height), bound + 1e-9) << context;
}

// Elements equal, where map entries compare with pairs of any constness.
template <class A, class B>
bool same_element(const A& a, const B& b) {
  if constexpr (requires { a.first; b.first; }) {
    return a.first == b.first && a.second == b.second;
  } else {
    return a == b;
  }
}

// Forward and backward walks of `actual` both yield `expected`'s elements.
template <class C, class R>
void expect_same_elements(const C& actual, const R& expected, const std::string& context) {
  ASSERT_EQ(actual.size(), std::size(expected)) << context;
  auto e = std::begin(expected);
  std::size_t i = 0;
  for (auto it = actual.begin(); it != actual.end(); ++it, ++e, ++i) {
    ASSERT_TRUE(same_element(*it, *e)) << context << ": forward walk differs at position " << i;
  }
  auto back = actual.end();
  auto re = std::end(expected);
  for (i = actual.size(); i > 0; --i) {
    --back;
    --re;
    ASSERT_TRUE(same_element(*back, *re)) << context << ": backward walk differs at position " << i - 1;
  }
}

// Identifier-like keys, "obj_" and eight lower-case hex digits.
inline std::string object_id(unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string id = "obj_";
  for (int shift = 28; shift >= 0; shift -= 4) id += digits[(n >> shift) & 0xF];
  return id;
}

}  // namespace corvane::persistent::testing
