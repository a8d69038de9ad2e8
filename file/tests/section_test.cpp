/*
 * Checks `resolve`, which cuts the markdown section under a heading out of a file's bytes, and the
 * sentence its failure turns into. A table drives most of it: each row is resolved once from its
 * own string and once from a temporary copy, and both answers must be equal. A found section is
 * compared by text and hash, a missing one by the trimmed anchor and the file's headings. Files
 * that are not valid UTF-8 have a test of their own, because they give a hash but no text and no
 * headings.
 */
#include "corvane/file/section.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/file/content_hash.hpp"

namespace corvane::file {
namespace {

// One row of the table. Either `section` is set, or the last two fields say what the failure must
// report; their defaults let rows that succeed stop at `section`.
struct ResolveCase {
  const char* name;
  std::string file;
  // Absent and empty are different inputs that must give the same answer, the whole file.
  std::optional<std::string> anchor;
  // Expected section text; absent when the anchor is not found.
  std::optional<std::string> section;
  // On failure: the anchor as reported and the headings the file has.
  std::string reported_anchor = {};
  // In file order. An empty list in a failing row means that no line of the file may count as a
  // heading.
  std::vector<std::string> headings = {};
};

// Ranks 1, 2, 1 in 18 bytes: A covers bytes 0 to 12 and so holds B (6 to 12), and C covers 13 to
// 17 with no line end after it.
const std::string kThree = "# A\nx\n## B\ny\n# C\nz";
const std::string kNbsp = "\u00a0";
// Three bytes in UTF-8, so one of them is just the widest indent a heading may have; with a space
// after it the indent is four and the line is plain text.
const std::string kIdeographicSpace = "\u3000";

// Fence rows turn on what closes a fence. After "````" the run "```" is too short and "~~~~" is
// the wrong character, so "# Still in" stays hidden; "  `````" is long enough and closes it.
TEST(Section, ResolvesAnchors) {
  const std::vector<ResolveCase> cases = {
      {"no anchor gives the whole file", kThree, std::nullopt, kThree},
      {"an empty anchor gives the whole file", kThree, "", kThree},
      {"an anchor of white space gives the whole file", kThree, " \t" + kIdeographicSpace + kNbsp + "\n", kThree},
      {"a sub-section ends at the next heading of higher rank", kThree, "B", "## B\ny\n"},
      {"a section holds its sub-sections", kThree, " A ", "# A\nx\n## B\ny\n"},
      {"the last section runs to the end", kThree, "C", "# C\nz"},
      {"anchor trimmed of no-break and ideographic space", kThree, kNbsp + "B" + kIdeographicSpace, "## B\ny\n"},
      {"matching is case-sensitive", kThree, "b", std::nullopt, "b", {"A", "B", "C"}},
      {"not found lists the headings", "# A\n## B\n", " Z\t", std::nullopt, "Z", {"A", "B"}},
      {"not found in a file without headings", "just text\n", "Z", std::nullopt, "Z", {}},
      {"a section ends at the same rank", "# A\n## B\n### C\n## D\n# E", "B", "## B\n### C\n"},
      {"a deeper heading ends at any shallower one", "# A\n## B\n### C\n## D\n# E", "C", "### C\n"},
      {"the first of two equal headings wins", "# A\n1\n# A\n2", "A", "# A\n1\n"},
      {"text before the first heading is left out", "intro\n\n## H\nbody\n", "H", "## H\nbody\n"},
      {"non-ascii heading text", "# Caf\u00e9\nau lait\n", "Caf\u00e9", "# Caf\u00e9\nau lait\n"},
      {"Windows line ends", "# A\r\nx\r\n# B\r\n", "A", "# A\r\nx\r\n"},
      {"a heading line ending in several carriage returns", "# A\r\r\nx", "A", "# A\r\r\nx"},

      // Which lines are headings.
      {"a closing sequence is dropped", "# Title #\n", "Title", "# Title #\n"},
      {"a long closing sequence after a tab is dropped", "## Two\t###  \n", "Two", "## Two\t###  \n"},
      {"a # stuck to the text stays", "# Title#\n", "Title#", "# Title#\n"},
      {"only the final # run can close", "# a # b\n", "a # b", "# a # b\n"},
      {"a tab may follow the #", "#\tTab\n", "Tab", "#\tTab\n"},
      {"heading text trimmed of no-break space", "# " + kNbsp + "Wide" + kNbsp + "\n", "Wide", "# " + kNbsp + "Wide" + kNbsp + "\n"},
      {"up to three bytes of indent", "   # Three\n", "Three", "   # Three\n"},
      {"an ideographic space is three bytes of indent", kIdeographicSpace + "# Wide\n", "Wide",
       kIdeographicSpace + "# Wide\n"},
      {"no headings among the rest",
       "#Title\n####### Seven\n#\n# ##\n#" + kNbsp + "X\n    # Indented\n" + kIdeographicSpace + " # Four\n",
       "Title", std::nullopt, "Title", {}},

      // Code fences.
      {"a tilde fence hides headings", "~~~\n# Fake\n~~~\n# Real\n", "Fake", std::nullopt, "Fake", {"Real"}},
      {"a backtick fence hides headings", "```md\n# Fake\n```\n# Real\n", "Real", "# Real\n"},
      {"a fence closes only with its own character and a run as long",
       "````\n# In\n```\n~~~~\n# Still in\n  `````\n# Out\n", "Out", "# Out\n"},
      {"a fence still open at the end hides the rest", "# Top\n```\n# In\n", "In", std::nullopt, "In", {"Top"}},
      {"a short run opens no fence", "``\n# After\n", "After", "# After\n"},
      {"an indented run opens no fence", "    ```\n# After\n", "After", "# After\n"},
      {"a fenced heading stays inside the section", "# A\n```\n# B\n```\n# C\n", "A", "# A\n```\n# B\n```\n"},
  };
  for (const ResolveCase& c : cases) {
    // The view borrows from the row, which outlives both calls below.
    const std::optional<std::string_view> anchor =
        c.anchor ? std::optional<std::string_view>(*c.anchor) : std::nullopt;
    const auto slice = resolve(c.file, anchor);
    // Bytes handed over whole give the same answer.
    EXPECT_EQ(resolve(std::string(c.file), anchor), slice) << c.name << " (owned bytes)";
    if (c.section) {
      // An ASSERT ends the whole test at the first row with the wrong kind of outcome, because
      // reading the value or the error that is not there would be undefined.
      ASSERT_TRUE(slice.has_value()) << c.name << ": " << slice.error().message();
      EXPECT_EQ(slice->text, c.section) << c.name;
      EXPECT_EQ(slice->hash, hash(*c.section)) << c.name;
    } else {
      // The text may be absent even on success, hence the fallback.
      ASSERT_FALSE(slice.has_value()) << c.name << ": found " << slice->text.value_or("");
      EXPECT_EQ(slice.error(), (AnchorNotFound{c.reported_anchor, c.headings})) << c.name;
    }
  }
}

// The table takes its expected hashes from `hash` itself, so a change in `hash` would go unseen
// there; these fixed digits do not move with it.
TEST(Section, HashesOnlyTheSectionBytes) {
  const auto slice = resolve(kThree, "B");
  ASSERT_TRUE(slice.has_value());
  EXPECT_EQ(slice->hash, "423c48f6beceb09d81772b0ca3b6026b10a14e5d96403cbe704e77b94a0527e4");
}

TEST(Section, FilesThatAreNotText) {
  // Each file starts with a good heading, which must not save it: one malformed sequence makes the
  // whole file count as not text.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"a stray continuation byte", "# A\n\x80\n"},
      {"an overlong slash", "# A\n\xc0\xaf"},
      {"an overlong three-byte form", "# A\n\xe0\x80\xaf"},
      {"an encoded surrogate", "# A\n\xed\xa0\x80"},
      {"past U+10FFFF", "# A\n\xf4\x90\x80\x80"},
      {"a sequence cut short", "# A\n\xe3\x80"},
  };
  for (const auto& [name, file] : files) {
    // No anchor and a blank one both ask for the whole file, which succeeds with the hash alone.
    for (const std::optional<std::string_view> anchor : {std::optional<std::string_view>(), std::optional<std::string_view>(" ")}) {
      const auto slice = resolve(file, anchor);
      ASSERT_TRUE(slice.has_value()) << name;
      EXPECT_EQ(*slice, (Slice{hash(file), std::nullopt})) << name;
      EXPECT_EQ(resolve(std::string(file), anchor), slice) << name << " (owned bytes)";
    }
    // The list of headings is empty although "# A" stands in the bytes: a file that is not text
    // has no headings to offer.
    const auto slice = resolve(file, " A ");
    ASSERT_FALSE(slice.has_value()) << name;
    EXPECT_EQ(slice.error(), (AnchorNotFound{"A", {}})) << name;
  }
}

// Without headings the sentence ends differently instead of trailing off after "it has:".
TEST(Section, AnchorNotFoundSentences) {
  EXPECT_EQ((AnchorNotFound{"Z", {"A", "B"}}).message(), "no heading `Z` \u2014 it has: A, B");
  EXPECT_EQ((AnchorNotFound{"Z", {}}).message(), "no heading `Z` \u2014 the file has no headings");
}

}  // namespace
}  // namespace corvane::file
