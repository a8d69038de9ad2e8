/*
 * Checks how a cursor's text becomes an offset and how a raw transcript line becomes JSON whose
 * text and stamp can be read. Both tests run a table of inputs and print the input or the case's
 * name on failure. In the second, a line goes through `parsed_line` first, and `string_member` and
 * `stamp_of` then work on its result.
 */
#include "corvane/mcp_tools/transcript_lines.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::mcp_tools::transcript_lines {
namespace {

TEST(TranscriptCursor, OnlyUnsignedDecimalOffsetsCount) {
  constexpr auto none = std::nullopt;
  // The two longest numbers sit on either side of the 64-bit limit: 2^64 - 1 is taken, 2^64 is
  // refused and not wrapped to 0. One plus and leading zeros are allowed, so `007` gives 7.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", none},
      {"", none},
      {"+", none},
      {"++1", none},
      {"-1", none},
      {" 1", none},
      {"1 ", none},
      {"abc", none},
      {"1e3", none},
  };
  for (const auto& [cursor, offset] : cases) EXPECT_EQ(cursor_offset(cursor), offset) << cursor;
}

TEST(TranscriptLines, ALineIsReadAsJsonAfterItsBytesAreMadeText) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> text;  // the "text" member read, none when the line is not read
    std::optional<std::string> stamp;
  };
  const std::vector<Case> cases = {
      {"a line", R"({"text":"hi","timestamp":"2026-01-02T03:04:05.000Z"})", "hi", "2026-01-02T03:04:05.000Z"},
      {"bytes that are not UTF-8 become U+FFFD", "{\"text\":\"caf\xE9\"}", "caf\xEF\xBF\xBD", std::nullopt},
      {"an empty stamp is none", R"({"text":"x","timestamp":""})", "x", std::nullopt},
      {"a stamp that is no string is none", R"({"text":"x","timestamp":7})", "x", std::nullopt},
      {"a cut line", R"({"text":"h)", std::nullopt, std::nullopt},
      {"a cut line with bytes that are not UTF-8", "{\"text\":\"\xE9", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    json::ScratchDocument doc;
    std::string repaired;
    const auto line = parsed_line(c.line, *doc, repaired);
    // Stops the test on a mismatch, so `*c.text` below holds a value whenever `line` does.
    ASSERT_EQ(line.has_value(), c.text.has_value()) << c.name;
    if (!line) continue;
    const auto text = string_member(*line, "text");
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(std::string(*text), *c.text) << c.name;
    const auto stamp = stamp_of(*line);
    EXPECT_EQ(stamp ? std::optional<std::string>(stamp->text()) : std::nullopt, c.stamp) << c.name;
  }
}

}  // namespace
}  // namespace corvane::mcp_tools::transcript_lines
