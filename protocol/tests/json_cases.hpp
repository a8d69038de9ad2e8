// Tables of JSON texts for the protocol's forms: texts that read and how they are
// written back, and texts that fail with their sentences.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::protocol::json_cases {

// A text read, and the text it is written back as.
struct Written {
  const char* name;
  std::string_view in;
  std::string_view out;
};

// A text that does not read, and the sentence it fails with.
struct Refused {
  const char* name;
  std::string_view in;
  std::string_view error;
};

template <class T>
void check_written(const std::vector<Written>& cases) {
  for (const auto& c : cases) {
    const auto read = json::from_text<T>(c.in);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_EQ(json::to_text(*read), c.out) << c.name;
    // The written form reads back as the same value.
    const auto again = json::from_text<T>(json::to_text(*read));
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().message;
    EXPECT_EQ(*again, *read) << c.name;
  }
}

template <class T>
void check_refused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    const auto read = json::from_text<T>(c.in);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message, c.error) << c.name;
  }
}

}  // namespace corvane::protocol::json_cases
