// Markdown read and written again settles after one pass: writing what was
// read and reading it back gives the same document, so writing it once more
// gives the same text.
#include <gtest/gtest.h>

#include <cstdio>

#include "corvane/richtext/compile.hpp"
#include "corvane/richtext/serialize.hpp"
#include "documents.hpp"
#include "generator.hpp"

namespace corvane::richtext {
namespace {

using namespace testing;
using compile::from_markdown;
using serialize::to_markdown;

// Empty when `markdown` settles: the markdown written from what was read
// is written the same once more. With `whole`, what was read must also come
// back whole from the written markdown (generated inputs may lose what the
// writer is known to change: line breaks in texts, white space at the edges
// of emphasis).
std::string settles(const std::string& markdown, bool whole = false) {
  const Document read = from_markdown(markdown);
  const std::string written = to_markdown(read);
  const Document again = from_markdown(written);
  const std::string rewritten = to_markdown(again);
  if ((!whole || again == read) && rewritten == written) return {};
  return "--- written\n" + written + "\n--- rewritten\n" + rewritten + "\n--- read\n" + describe(read) +
         "\n--- read again\n" + describe(again);
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x80) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST(FixedPoint, ShapesThatUsedToChange) {
  const Mark b = Bold{}, i = Italic{}, s = Strike{}, c = Code{};
  struct Case {
    const char* name;
    std::string markdown;
    Document read;
    // Whether what is read comes back whole (see `settles`).
    bool whole = true;
  };
  const Case cases[] = {
      {"code span of only spaces", "`  `", doc({p({t("  ", {c})})})},
      {"NUL in a code block", std::string("```\na\0b\n```", 11), doc({code("a\uFFFDb")})},
      {"NUL in an HTML block", std::string("<div>\0</div>", 12), doc({p("<div>\uFFFD</div>")})},
      {"asterisk destination", "*[x](*)*", doc({p({t("x", {link("*"), i})})})},
      {"tilde destination", "[_](~~)~~y~~", doc({p({t("_", {link("~~")}), t("y", {s})})})},
      {"autolink in angle brackets", "<<tp:>>", doc({p({t("<"), t("tp:", {link("tp:")}), t(">")})})},
      {"destination starting with <", "[a](\\<x)", doc({p({t("a", {link("<x")})})})},
      {"entity-like destination", "[a](&amp;amp;)", doc({p({t("a", {link("&amp;")})})})},
      {"backslashes in a destination", "[a](a\\\\\\*b)", doc({p({t("a", {link("a\\*b")})})})},
      {"control character in a destination", "[a](x&#9;y)", doc({p({t("a", {link("x\ty")})})})},
      {"plain code beside emphasised code", "`\\|`*``*`*``*", doc({p({t("\\|", {c}), t("*`*", {i, c})})})},
      {"heading ending in #", "# a \\#", doc({h(1, "a #")})},
      {"heading of hashes", "# # # #", doc({h(1, "# #")})},
      {"heading of one escaped hash", "# \\#", doc({h(1, "#")})},
      {"tilde fence with a backtick in the info", "~~~a`b\nx\n~~~", doc({code("x", "a`b")})},
      {"backslashes in the info", "```c\\\\d\\e\nx\n```", doc({code("x", "c\\d\\e")})},
      {"entity-like text in the info", "```&amp;amp;\nx\n```", doc({code("x", "&amp;")})},
      {"mark reopened before a space", "***a** b*", doc({p({t("a", {b, i}), t(" b", {i})})})},
      {"mark reopened before punctuation", "***a**, b*", doc({p({t("a", {b, i}), t(", b", {i})})})},
      {"emphasis reopened between punctuation inside a longer one", "***a\\_*\\](_\\<b_**",
       doc({p({t("a_", {b, i}), t("](", {b}), t("<b", {b, i})})})},
      {"emphasis reopened after a heading mark inside a longer one", "***a)*#_\\*b_**",
       doc({p({t("a)", {b, i}), t("#", {b}), t("*b", {b, i})})})},
      {"bold reopened between punctuation inside italic", "***a)**#__\\*b__*",
       doc({p({t("a)", {b, i}), t("#", {i}), t("*b", {b, i})})})},
      {"bold reopened inside a word inside italic", "***x**&#97;**b***",
       doc({p({t("x", {b, i}), t("a", {i}), t("b", {b, i})})})},
      {"crossing marks", "**a*b***_c_", doc({p({t("a", {b}), t("b", {b, i}), t("c", {i})})})},
      {"paragraph after an empty sublist", "- a\n  - -\n    ?",
       doc({bullets({item({p("a"), bullets({item({bullets({item(std::vector<Block>{})}), p("?")})})})})})},
      {"empty item three bullet lists deep", "- * *",
       doc({bullets({item({bullets({item({bullets({item(std::vector<Block>{})})})})})})})},
      {"rule first in a list opening on a marker's line", "- * ---",
       doc({bullets({item({bullets({item(std::vector<Block>{Rule{}})})})})})},
      {"rule first in a list three deep on one line", "- * - ***",
       doc({bullets({item({bullets({item({bullets({item(std::vector<Block>{Rule{}})})})})})})})},
      // The empty paragraph the empty link leaves is not written, so it does
      // not come back.
      {"an empty link alone before a paragraph", std::string("[]()\n\n\0", 7), doc({p(), p("\uFFFD")}), false},
      {"code span holding a run of 80 backticks", "`\x01" + std::string(80, '`') + "\x01`",
       doc({p({t("\x01" + std::string(80, '`') + "\x01", {c})})})},
      {"strike reopened on white space between links", "[a~~b~~](u)~~&#32;[c](v)~~",
       doc({p({t("a", {link("u")}), t("b", {link("u"), s}), t(" ", {s}), t("c", {link("v"), s})})})},
      // The inner link alone is written, and the space leaves the outer one.
      {"strike reopened on white space after a link inside a link", "[)~\x01 <tp:>~]()",
       doc({p({t(")", {link("")}), t("\x01 ", {link(""), s}), t("tp:", {link(""), link("tp:"), s})})}), false},
      {"carriage return in a text", "&#13;", doc({p("\r")})},
      {"ill-formed UTF-8", "a\xff\xc3 b\xe2\x82", doc({p("a\uFFFD\uFFFD b\uFFFD")})},
      {"paragraph starting with four spaces", "&#32;   a", doc({p("    a")})},
      {"paragraph ending in spaces", "a &#32;", doc({p("a  ")})},
      {"blank before a hard break", "a&#32;\\\nb", doc({p({t("a "), br(), t("b")})})},
      {"delimiter row after a hard break", "a\\\n\\|-|", doc({p({t("a"), br(), t("|-|")})})},
      {"escaped ! before a link", "\\![x](u)", doc({p({t("!"), t("x", {link("u")})})})},
      {"code span fenced by many backticks", std::string(40, '`') + "a" + std::string(40, '`'),
       doc({p({t("a", {c})})})},
      {"task marker later on the line", "- [ ] see [x](u)", doc({tasks({TaskItem{false, {p({t("see "), t("x", {link("u")})})}}})})},
      {"task list first in an item", "-\n  - [x] a", doc({bullets({item({tasks({task(true, "a")})})})})},
      {"vertical tab inside emphasis", "*\v.*", doc({p({t("\v.", {i})})})},
      {"vertical tab inside strike", "~~.\v~~", doc({p({t(".\v", {s})})})},
      // The closer needs the character after it written as a reference.
      {"emphasis closed before U+FFFF", "*\v*\uFFFF", doc({p({t("\v", {i}), t("\uFFFF")})})},
      {"dense bold and italic runs", "**x**a*0****x****a*0**a**`*#***",
       doc({p({t("x", {b}), t("a"), t("0", {i}), t("x", {b, i}), t("a", {i}), t("0"), t("a", {b}), t("`"),
               t("#", {i}), t("**")})})},
      {"bold seen through a strike", "**~~x~~**y**~~z~~**", doc({p({t("x", {b, s}), t("y"), t("z", {b, s})})})},
      {"task item opening with a list", "- [x] \n  - [ ] a", doc({tasks({TaskItem{true, {tasks({task(false, "a")})}}})})},
      {"task item opening with a quote", "- [x] \n  > q", doc({tasks({TaskItem{true, {quote({p("q")})}}})})},
      {"task item opening with code", "- [x] \n  ```\n  c\n  ```", doc({tasks({TaskItem{true, {code("c")}}})})},
      {"task item opening with a rule", "- [x] \n  ***", doc({tasks({TaskItem{true, {Block{Rule{}}}}})})},
      {"task item opening with an empty heading", "- [x] \n  #", doc({tasks({TaskItem{true, {Block{Heading{1, {}}}}}})})},
      {"task item opening with a third-level heading", "- [x] \n  ### h", doc({tasks({TaskItem{true, {h(3, "h")}}})})},
      {"vertical tab at a cell's edge", "\vx|y\f\n-|-", doc({table({{"\vx", "y\f"}})})},
      {"HTML block with line breaks", "<!-- YAML\nadded: v1.0\n-->", doc({p("<!-- YAML\nadded: v1.0\n-->")})},
      {"HTML block in a list item", "- <div>\n  a\n  </div>\n- b", doc({bullets({item("<div>\na\n</div>"), item("b")})})},
      {"HTML block in a quote", "> <!--\n> x\n> -->", doc({quote({p("<!--\nx\n-->")})})},
      // Bold written around the strike and the italic it ends inside: they
      // close with it and open again on the white space, which stays in them.
      {"marks reopened on white space after bold closed inside them", "**i**~***\xC3** #*[~",
       doc({p({t("i", {b}), t("\uFFFD", {b, i, s}), t(" #", {i, s}), t("[", {s})})})},
      // An inline tag: its line break becomes a space, and the text an HTML
      // block's.
      {"tag over two lines", "<b\n__>", doc({p("<b\n__>")}), false},
      // The strike of a line break alone leaves it, and it joins the tag.
      {"tag before a struck line break", "</b>~&#10;~", doc({p({t("</b>"), t("\n", {s})})}), false},
      // The closer before "a" needs it written as a reference, after which the
      // "_" would open an italic that the last one closes.
      {"underscore in a word after a reference", "*]*&#97;_p;**&***]*",
       doc({p({t("]", {i}), t("a_p;"), t("&", {b}), t("]", {i})})})},
      // Reopened between the reference its "a" needs and an escaped "_", the
      // mark opens with underscores; its closer after that "_" must close
      // with them too, or neither delimiter reads as one.
      {"bold reopened before an escaped underscore", "***!***_a_***_***",
       doc({p({t("!", {b, i}), t("a", {i}), t("_", {b, i})})})},
      {"italic reopened before an escaped underscore", "***x*&#97;_\\__**",
       doc({p({t("x", {b, i}), t("a", {b}), t("_", {b, i})})})},
  };
  for (const Case& c : cases) {
    const Document read = from_markdown(c.markdown);
    EXPECT_EQ(read, c.read) << c.name << "\n   got: " << describe(read);
    const std::string changed = settles(c.markdown, c.whole);
    EXPECT_TRUE(changed.empty()) << c.name << "\n" << changed;
  }
}

TEST(FixedPoint, GeneratedMarkdownSettles) {
  int failures = 0;
  for (std::uint64_t seed = 1; seed <= 100000 && failures < 5; ++seed) {
    const std::string markdown = awkward_markdown(seed);
    const std::string changed = settles(markdown);
    if (!changed.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": " << printable(markdown) << "\n" << changed;
    }
  }
}

TEST(FixedPoint, WrittenDocumentsSettle) {
  int failures = 0;
  for (std::uint64_t seed = 1; seed <= 3000 && failures < 5; ++seed) {
    for (const Document& document : {canonical_document(seed), awkward_document(seed)}) {
      const std::string markdown = to_markdown(document);
      const std::string changed = settles(markdown);
      if (!changed.empty()) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << "\n--- document\n" << describe(document) << "\n" << changed;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::richtext
