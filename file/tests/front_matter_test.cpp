/*
 * Checks how key and value entries are read from the block between "---" lines at the top of a
 * text. Each case flattens the entries into one string, so that order, repeats and empty values
 * are all compared at once. Looking up a single key is checked last, on a text that gives the key
 * twice.
 */
#include "corvane/file/front_matter.hpp"

#include <gtest/gtest.h>

namespace corvane::file {
namespace {

// No entries give an empty string, while a key without a value still shows, as in "[next=]".
std::string shown(const std::vector<FrontMatterEntry>& entries) {
  std::string out;
  for (const auto& [key, value] : entries) out += "[" + key + "=" + value + "]";
  return out;
}

TEST(FrontMatter, ReadsEachFormOfValue) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view entries;
  };
  // Continued plain text and folded text join their lines with one space, even across a blank
  // line, but spaces inside a line stay. Literal text keeps its line breaks and loses the indent
  // and the closing blank line.
  const std::vector<Case> cases = {
      {"none", "# Title\ndescription: not front matter\n", ""},
      {"empty text", "", ""},
      {"plain and quoted", "---\na: plain\nb: 'single'\nc: \"double\"\nd: 'unbalanced\"\ne: '\n---\nbody: no\n",
       "[a=plain][b=single][c=double][d='unbalanced\"][e=']"},
      {"a plain value continued", "---\ndescription: first\n  second   line\n\n  third\n---\n",
       "[description=first second   line third]"},
      {"literal", "---\nd: |\n  one\n  two\n\n---\n", "[d=one\ntwo]"},
      {"folded, and text after the sign ignored", "---\nd: >- ignored\n  a\n  b\n\n  c\n---\n", "[d=a b c]"},
      {"nothing after the colon", "---\nargument-hint:\nnext: x\n---\n", "[argument-hint=][next=x]"},
      {"comments, keyless and indented lines", "---\n# a: comment\nno colon\n  indented: no\nk: v\n---\n", "[k=v]"},
      {"a fence with trailing spaces, CRLF lines", "---   \r\nk: v\r\n---\r\n", "[k=v]"},
      {"never closed", "---\na: 1\nb: 2\n", "[a=1][b=2]"},
      {"a key given twice", "---\nk: first\nk: second\n---\n", "[k=first][k=second]"},
      {"the first line is not a fence", "\n---\nk: v\n---\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(front_matter(c.text)), c.entries) << c.name;
  // Reading keeps both entries in order; it is the lookup that lets the last one win.
  const auto twice = front_matter("---\nk: first\nk: second\n---\n");
  ASSERT_NE(front_matter_value(twice, "k"), nullptr);
  EXPECT_EQ(*front_matter_value(twice, "k"), "second");
  EXPECT_EQ(front_matter_value(twice, "other"), nullptr);
}

}  // namespace
}  // namespace corvane::file
