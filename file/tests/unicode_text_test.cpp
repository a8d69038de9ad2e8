/*
 * Tables for the functions that trim and collapse white space, first by the Unicode White_Space
 * property, then for ASCII alone. Bytes that are not valid UTF-8 count as text and must come
 * through unchanged.
 */
#include "corvane/file/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::file::unicode_text {
namespace {

TEST(UnicodeText, TrimsAndCollapsesWhiteSpace) {
  // U+0085 next line, U+00A0 no-break space, U+2028 line separator, U+3000
  // ideographic space are White_Space; U+200B zero width space is not.
  const std::string nel = "\xC2\x85", nbsp = "\xC2\xA0", ls = "\xE2\x80\xA8", ideo = "\xE3\x80\x80",
                    zwsp = "\xE2\x80\x8B";
  struct Case {
    std::string text;
    std::string trimmed;
    // Only the start is trimmed here, so white space at the end stays; `end` is the reverse.
    std::string start;
    std::string end;
    // Both ends trimmed and each inner run made one space: two line ends and a no-break space
    // between a and b become "a b".
    std::string collapsed;
  };
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {" \t\n\r\v\f", "", "", "", ""},
      {nbsp + "a" + ideo, "a", "a" + ideo, nbsp + "a", "a"},
      {nel + "a  b" + ls, "a  b", "a  b" + ls, nel + "a  b", "a b"},
      {"a\n\n" + nbsp + "b\tc", "a\n\n" + nbsp + "b\tc", "a\n\n" + nbsp + "b\tc", "a\n\n" + nbsp + "b\tc", "a b c"},
      {zwsp + "a" + zwsp, zwsp + "a" + zwsp, zwsp + "a" + zwsp, zwsp + "a" + zwsp, zwsp + "a" + zwsp},
      {" \xFF ", "\xFF", "\xFF ", " \xFF", "\xFF"},
      {"x\x80 ", "x\x80", "x\x80 ", "x\x80", "x\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_start_white_space(c.text), c.start) << c.text;
    EXPECT_EQ(trim_end_white_space(c.text), c.end) << c.text;
    EXPECT_EQ(collapse_white_space(c.text), c.collapsed) << c.text;
  }
}

// A no-break space stops the trimming, so the plain spaces behind it stay too.
TEST(UnicodeText, TrimsAsciiWhiteSpaceOnly) {
  const std::string nbsp = "\xC2\xA0";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\t a b \r\n", "a b"},
      {nbsp + " a " + nbsp, nbsp + " a " + nbsp},
      {" \xFF ", "\xFF"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_ascii_white_space(text), trimmed) << text;
}

}  // namespace
}  // namespace corvane::file::unicode_text
