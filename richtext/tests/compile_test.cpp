/*
 * Feeds markdown strings to from_markdown and compares the document read with one put together
 * from small builder calls such as doc, p and item. The first four tests are tables of cases that
 * go through check. The next one moves a few shapes through many byte positions, as the result
 * must not depend on where a list item starts. The others give huge or deeply nested input whose
 * tree would be too large to spell out, so they look at depth, validity, plain text or merely that
 * reading ends. No state passes between tests, so they can run in any order.
 */
#include "corvane/richtext/compile.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "documents.hpp"

namespace corvane::richtext {
namespace {

using namespace testing;
using compile::from_markdown;

// One row of a table: the whole document is compared, so a stray block, a lost mark or a wrong
// flag fails the row. The name serves only to find the row in the failure output.
struct Case {
  const char* name;
  // A std::string and not a plain C string because one row holds a NUL byte: it is built with an
  // explicit length of 3, where a conversion from a literal would stop at the NUL and leave only
  // "a".
  std::string markdown;
  Document expected;
};

// Uses EXPECT and not ASSERT, so one failing row still lets the remaining rows of its table run.
// Both documents are printed through describe, to be compared line under line.
void check(const Case& c) {
  const Document read = from_markdown(c.markdown);
  EXPECT_EQ(read, c.expected) << c.name << "\n   got: " << describe(read) << "\n  want: " << describe(c.expected);
  // Reading markdown gives no block ids, whatever the input.
  EXPECT_TRUE(read.block_ids.empty()) << c.name;
}

TEST(FromMarkdown, Blocks) {
  // Levels above three become three, so "#### D" expects h(3). The line end before a closing fence
  // is not part of the code: "a", a blank line and the fence give "a\n", with one line end left.
  // The language is the first word of the info string after entities are decoded, so "c&#43;&#43;
  // x" gives "c++", and an info string of spaces gives no language at all. An html block keeps its
  // line ends as they are, while a soft break in a normal paragraph becomes a space.
  const Case cases[] = {
      {"empty text", "", Document::empty()},
      {"blank lines only", "  \n\n \t\n", Document::empty()},
      {"heading levels clamp to three", "# A\n\n#### D", doc({h(1, "A"), h(3, "D")})},
      {"setext heading", "T\n---", doc({h(2, "T")})},
      {"empty heading", "#", doc({Heading{1, {}}})},
      {"rule", "---", doc({rule()})},
      {"quote", "> q", doc({quote({p("q")})})},
      {"empty quote", ">", doc({quote({})})},
      {"nested quote", "> a\n>\n> > b", doc({quote({p("a"), quote({p("b")})})})},
      {"fenced code: first word of info", "```python title\nprint(1)\n```",
       doc({code("print(1)", "python")})},
      {"fenced code: nothing", "```\n```", doc({code("")})},
      {"fenced code keeps inner blank lines", "~~~\na\n\n  b\n~~~", doc({code("a\n\n  b")})},
      {"fenced code ending in a blank line", "```\na\n\n```", doc({code("a\n")})},
      {"fenced code: blank info", "```   \nx\n```", doc({code("x")})},
      {"fenced code: entity in info", "```c&#43;&#43; x\ny\n```", doc({code("y", "c++")})},
      {"fenced code: U+FFFF by reference in info", "```a&#xFFFF; x\ny\n```", doc({code("y", "a\uFFFF")})},
      {"unclosed fence runs to the end", "```js\na", doc({code("a", "js")})},
      {"indented code has no language", "    a\n    b", doc({code("a\nb")})},
      {"html block is paragraph text", "<div>x</div>", doc({p("<div>x</div>")})},
      {"html block over lines", "<div>\nx\n</div>\n\nafter", doc({p("<div>\nx\n</div>"), p("after")})},
  };
  for (const Case& c : cases) check(c);
}

TEST(FromMarkdown, Lists) {
  // One markdown list may give several blocks: each change between task items and plain items
  // starts a new list. Numbering counts the items of all runs, so in "1. a, 2. [ ] b, 3. c" the
  // task uses up number 2 and the second ordered list starts at 3. Whether a list is tight or
  // loose leaves no trace beyond its paragraphs. In the last row the quote marker takes one of the
  // four spaces before "2.", and the three left equal the width of "1. ", so that list nests
  // inside the first item.
  const Case cases[] = {
      {"bullets", "- a\n- b", doc({bullets({item("a"), item("b")})})},
      {"ordered start", "7. a\n8. b", doc({ordered(7, {item("a"), item("b")})})},
      {"ordered with parenthesis", "0) a", doc({ordered(0, {item("a")})})},
      {"tasks then plain", "- [ ] a\n- [x] b\n- c",
       doc({tasks({task(false, "a"), task(true, "b")}), bullets({item("c")})})},
      {"capital X ticks", "- [X] a", doc({tasks({task(true, "a")})})},
      {"numbering runs across tasks", "1. a\n2. [ ] b\n3. c", doc({ordered(1, {item("a")}),
                                                                   tasks({task(false, "b")}),
                                                                   ordered(3, {item("c")})})},
      {"plain run starts at its first number", "1. a\n2. b\n3. [x] c\n4. d",
       doc({ordered(1, {item("a"), item("b")}), tasks({task(true, "c")}), ordered(4, {item("d")})})},
      {"tight item is one paragraph", "- a\n  b", doc({bullets({item({p("a b")})})})},
      {"loose item with two paragraphs", "- a\n\n  c\n- b", doc({bullets({item({p("a"), p("c")}), item("b")})})},
      {"nested list", "- a\n  - b", doc({bullets({item({p("a"), bullets({item("b")})})})})},
      {"empty item", "-", doc({bullets({item(std::vector<Block>{})})})},
      {"task with more blocks", "- [x] a\n\n  b",
       doc({tasks({TaskItem{true, {p("a"), p("b")}}})})},
      {"bracket without space is text", "- [x]a", doc({bullets({item("[x]a")})})},
      {"different markers make different lists", "- a\n+ b", doc({bullets({item("a")}), bullets({item("b")})})},
      {"item holding a quote", "- > q", doc({bullets({item({quote({p("q")})})})})},
      {"item holding code", "1. ```\n   x\n   ```", doc({ordered(1, {item({code("x")})})})},
      {"ordered list indented three in a quote", "> 1. a\n>\n>    2. b",
       doc({quote({ordered(1, {item({p("a"), ordered(2, {item("b")})})})})})},
  };
  for (const Case& c : cases) check(c);
}

TEST(FromMarkdown, Tables) {
  // The header row fixes the number of columns. With two columns, "| 1 |" gains an empty second
  // cell and "| 2 | 3 | 4 |" loses its 4. Cells hold blocks, so an empty cell is one empty
  // paragraph and not an empty list. Only cells of the first row carry the header flag. An escaped
  // pipe loses its backslash even inside a code span, where a backslash is otherwise plain text. A
  // heading or html block ends a table without a blank line between them.
  const Case cases[] = {
      {"header row flagged, alignment dropped", "| a | b |\n| :-- | --: |\n| 1 | 2 |",
       doc({table({{"a", "b"}, {"1", "2"}})})},
      {"empty cell is one empty paragraph", "| a | b |\n| --- | --- |\n|  | 2 |",
       doc({Table{{row({cell("a", true), cell("b", true)}), row({TableCell{false, {p()}}, cell("2")})}}})},
      {"short rows padded, long rows cut", "| a | b |\n| --- | --- |\n| 1 |\n| 2 | 3 | 4 |",
       doc({Table{{row({cell("a", true), cell("b", true)}), row({cell("1"), TableCell{false, {p()}}}),
                   row({cell("2"), cell("3")})}}})},
      {"head only", "| a |\n| --- |", doc({table({{"a"}})})},
      {"escaped pipe in text", "| a\\|b |\n| --- |", doc({table({{"a|b"}})})},
      {"escaped pipe in code", "| `a\\|b` |\n| --- |",
       doc({Table{{row({TableCell{true, {p({t("a|b", {Code{}})})}}})}}})},
      {"marks in cells", "| **a** |\n| --- |", doc({Table{{row({TableCell{true, {p({t("a", {Bold{}})})}}})}}})},
      {"table in a list item", "- | a |\n  | --- |", doc({bullets({item({table({{"a"}})})})})},
      // Shapes GFM reads as tables that the previous reader did not.
      {"one-dash delimiter cells", "| a | b |\n|-|-|\n| 1 | 2 |", doc({table({{"a", "b"}, {"1", "2"}})})},
      {"spaced one-dash delimiter", "| a |\n| - |\n| 1 |", doc({table({{"a"}, {"1"}})})},
      {"no outer pipes", "a | b\n--|--\n1 | 2", doc({table({{"a", "b"}, {"1", "2"}})})},
      {"table right under a paragraph line", "para\n| a |\n|-|\n| 1 |", doc({p("para"), table({{"a"}, {"1"}})})},
      {"table right under an item line", "- item\n  | a |\n  |-|", doc({bullets({item({p("item"), table({{"a"}})})})})},
      {"heading after a table", "| a |\n|-|\n# h", doc({table({{"a"}}), h(1, "h")})},
      {"html block after a table", "| a |\n|-|\n<div>x</div>", doc({table({{"a"}}), p("<div>x</div>")})},
  };
  for (const Case& c : cases) check(c);
}

TEST(FromMarkdown, Inlines) {
  // Expected marks stand in one fixed order, however the source nests them: "*__a__*" opens italic
  // on the outside, yet bold comes first. Text runs that end up with the same marks next to each
  // other must be one run.
  const Mark b = Bold{}, i = Italic{}, s = Strike{}, c = Code{};
  // An image leaves its description: marks inside it are dropped, except inline code, and marks or
  // links around it stay. Numeric references to zero, to a surrogate or beyond U+10FFFF give
  // U+FFFD. The number of digits matters too: eight decimal digits are still read as a reference,
  // and 12345678 is too large, so it gives U+FFFD, while nine digits are no reference and stay as
  // typed. U+FFFE and U+FFFF are valid values and must come through unchanged, in text as well as
  // in link targets.
  const Case cases[] = {
      {"soft break is a space", "a\nb", doc({p("a b")})},
      {"two-space hard break", "a  \nb", doc({p({t("a"), br(), t("b")})})},
      {"backslash hard break", "a\\\nb", doc({p({t("a"), br(), t("b")})})},
      {"hard break in a heading", "# a\\\n", doc({h(1, "a\\")})},
      {"nested emphasis canonical", "**a *b*** c", doc({p({t("a ", {b}), t("b", {b, i}), t(" c")})})},
      {"italic inside bold stored bold first", "*__a__*", doc({p({t("a", {b, i})})})},
      {"strike", "~~x~~ and ~y~", doc({p({t("x", {s}), t(" and "), t("y", {s})})})},
      {"triple tilde is text", "x ~~~a~~~ b", doc({p("x ~~~a~~~ b")})},
      {"link text and code", "[x `y`](u)", doc({p({t("x ", {link("u")}), t("y", {link("u"), c})})})},
      {"link title ignored", "[a](u \"t\")", doc({p({t("a", {link("u")})})})},
      {"link destination unescaped", "[a](<b c> ) [d](e\\)f)",
       doc({p({t("a", {link("b c")}), t(" "), t("d", {link("e)f")})})})},
      {"entity in destination", "[a](x&amp;y)", doc({p({t("a", {link("x&y")})})})},
      {"reference link", "[a][r]\n\n[r]: http://r", doc({p({t("a", {link("http://r")})})})},
      {"autolink", "<http://x.y>", doc({p({t("http://x.y", {link("http://x.y")})})})},
      {"email autolink", "<a@b.c>", doc({p({t("a@b.c", {link("mailto:a@b.c")})})})},
      {"bare address is text", "see http://x.y and www.x.y", doc({p("see http://x.y and www.x.y")})},
      {"code span", "`a`", doc({p({t("a", {c})})})},
      {"code span strips one space", "`` `a` ``", doc({p({t("`a`", {c})})})},
      {"code span line end is a space", "`a\nb`", doc({p({t("a b", {c})})})},
      {"code span of spaces", "` `", doc({p({t(" ", {c})})})},
      {"bold code", "**`a`**", doc({p({t("a", {b, c})})})},
      {"image becomes its description", "![alt](p.png) after", doc({p("alt after")})},
      {"image marks inside dropped", "![*a*](p.png)", doc({p("a")})},
      {"image inside emphasis keeps it", "*![a](p)*", doc({p({t("a", {i})})})},
      {"image keeps inline code", "![x `y`](p)", doc({p({t("x "), t("y", {c})})})},
      {"image in image", "![a ![b](q) c](p)", doc({p("a b c")})},
      {"image in link", "[![a](p)](u)", doc({p({t("a", {link("u")})})})},
      {"inline html is text", "a <b>c</b>", doc({p("a <b>c</b>")})},
      {"inline html over lines", "a <span\nclass=\"x\">b</span>", doc({p("a <span\nclass=\"x\">b</span>")})},
      {"backslash escapes", "\\*a\\* \\# \\[", doc({p("*a* # [")})},
      {"named entities", "&amp; &copy; &ngE;", doc({p("& \u00a9 \u2267\u0338")})},
      {"unknown entity stays", "&foo; &amp", doc({p("&foo; &amp")})},
      {"numeric entities", "&#65;&#x42;&#X43;", doc({p("ABC")})},
      {"invalid numbers are U+FFFD", "&#0;&#x110000;&#xD800;", doc({p("\uFFFD\uFFFD\uFFFD")})},
      {"eight digits read as U+FFFD", "&#12345678;", doc({p("\uFFFD")})},
      {"the last two code points of a plane are themselves", "&#65534;&#xFFFF;&#x1FFFF;",
       doc({p("\uFFFE\uFFFF\U0001FFFF")})},
      {"U+FFFF by reference in a link", "[a](b&#xFFFF;)", doc({p({t("a", {link("b\uFFFF")})})})},
      {"nine digits stay", "&#123456789;", doc({p("&#123456789;")})},
      {"entity in code stays", "`&amp;`", doc({p({t("&amp;", {c})})})},
      {"nul becomes U+FFFD", std::string("a\0b", 3), doc({p("a\uFFFDb")})},
      {"texts with equal marks join", "a*b*c", doc({p({t("a"), t("b", {i}), t("c")})})},
  };
  // Inside this loop c is the case and hides the code mark of the same name above.
  for (const Case& c : cases) check(c);
}

// The parser ends a list item early when a block closed on its own line
// (heading, fenced code, rule) and a blank line follow inside it, depending
// on where in the input that block sits. Every position must read the same.
TEST(FromMarkdown, ListItemsAreWholeWherever) {
  struct Shape {
    const char* name;
    std::string markdown;
    Document expected;
  };
  // Each shape has a block that closes on its own line, then a blank line, then "zz" indented to
  // the item's content. If the item ended early, "zz" would land outside the list and the
  // comparison would fail.
  const Shape shapes[] = {
      {"heading first", "- # a\n\n  zz", doc({bullets({item({h(1, "a"), p("zz")})})})},
      {"heading later", "- a\n\n  ## hh\n\n  zz", doc({bullets({item({p("a"), h(2, "hh"), p("zz")})})})},
      {"fenced code", "- ```\n  x\n  ```\n\n  zz", doc({bullets({item({code("x"), p("zz")})})})},
      {"empty fence", "1. ```\n   ```\n\n   zz", doc({ordered(1, {item({code(""), p("zz")})})})},
      {"rule", "- a\n\n  ***\n\n  zz", doc({bullets({item({p("a"), rule(), p("zz")})})})},
      {"task heading", "- [x] a\n\n  # b\n\n  zz", doc({tasks({TaskItem{true, {p("a"), h(1, "b"), p("zz")}}})})},
  };
  for (const Shape& shape : shapes) {
    // A pad of n moves the shape n + 2 bytes along, the two being the line ends that close the
    // leading paragraph. Going up in steps of one leaves no offset out between the smallest and
    // the largest.
    for (std::size_t pad = 0; pad < 260; ++pad) {
      Document expected = shape.expected;
      std::string markdown = shape.markdown;
      // Pad 0 tests the shape at the very start of the input. It must skip this step, as two line
      // ends alone read as no block, while the expected side would gain an empty paragraph.
      if (pad > 0) {
        markdown = std::string(pad, 'p') + "\n\n" + markdown;
        expected.content.insert(expected.content.begin(), p(std::string(pad, 'p')));
      }
      const Document read = from_markdown(markdown);
      // Stops at the first offset that fails, so one fault does not print hundreds of near-equal
      // reports. This also ends the test for the shapes that follow.
      ASSERT_EQ(read, expected) << shape.name << " after " << pad << " bytes";
    }
  }
}

// The deepest nesting of quotes, list items and table cells.
std::size_t nesting(const std::vector<Block>& blocks) {
  std::size_t deepest = 0;
  // Adds one level for the container whose content is passed in, even if that content is empty, so
  // an empty quote counts as 1. Blocks that hold no other blocks add nothing.
  auto inner = [&](const std::vector<Block>& content) { deepest = std::max(deepest, 1 + nesting(content)); };
  for (const Block& block : blocks) {
    if (const auto* q = std::get_if<Blockquote>(&block)) inner(q->content);
    // A list and its item count as one level together, and so do a table, its row and its cell. A
    // list without items adds nothing, since inner runs once per item.
    if (const auto* l = std::get_if<BulletList>(&block))
      for (const auto& it : l->content) inner(it.content);
    if (const auto* l = std::get_if<OrderedList>(&block))
      for (const auto& it : l->content) inner(it.content);
    if (const auto* l = std::get_if<TaskList>(&block))
      for (const auto& it : l->content) inner(it.content);
    if (const auto* tb = std::get_if<Table>(&block))
      for (const auto& r : tb->content)
        for (const auto& cl : r.content) inner(cl.content);
  }
  return deepest;
}

// Joins the piece to itself the given number of times; zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FromMarkdown, HostileNestingIsBounded) {
  struct Hostile {
    const char* name;
    std::string markdown;
    // Left as nullopt where the text is not checked, as for the nested tasks.
    std::optional<std::string> plain_text;  // of the whole document, blocks joined by "\n"
  };
  const int n = 10000;
  const Hostile cases[] = {
      {"quotes", repeat("> ", n) + "a", "a"},
      {"bullets", repeat("- ", n) + "a", "a"},
      {"ordered", repeat("1. ", n) + "a", "a"},
      {"tasks", repeat("- [ ] ", n) + "a", std::nullopt},
      {"quoted bullets", repeat("> - ", n) + "a", "a"},
      {"quote lines", [] {
         // Line i opens i quotes, so each line goes one level deeper than the one before, with
         // about two million markers in all. Every one of the 2000 lines must still turn up in the
         // text, on its own line.
         std::string out;
         for (int i = 1; i <= 2000; ++i) out += repeat(">", i) + " l\n";
         return out;
       }(), repeat("l\n", 1999) + "l"},
      {"items on their own lines", [] {
         std::string out;
         // The indent grows by two, the width of "- ", which makes each item a child of the one
         // before: 100 levels, each with its own number as text.
         for (int i = 0; i < 100; ++i) out += std::string(2 * i, ' ') + "- " + std::to_string(i) + "\n";
         return out;
       }(), [] {
         std::string out;
         // The separator goes before each number but the first, giving "0\n1" and so on up to 99
         // with no line end at the close.
         for (int i = 0; i < 100; ++i) out += (i ? "\n" : "") + std::to_string(i);
         return out;
       }()},
      {"table deep in quotes", repeat("> ", 40) + "| a | b |\n" + repeat("> ", 40) + "| --- | --- |", "a\nb"},
  };
  for (const Hostile& c : cases) {
    const Document read = from_markdown(c.markdown);
    // Only an upper bound, as the inputs differ in how much they nest. The exact limit is pinned
    // by the next test.
    EXPECT_LE(nesting(read.content), compile::max_nesting) << c.name;
    // What markdown reading keeps is a valid document, however deep the input.
    EXPECT_TRUE(read.validate().has_value()) << c.name;
    std::string text;
    for (std::size_t i = 0; i < read.content.size(); ++i) {
      // The separator goes between top-level blocks only. Separators inside a block come from
      // plain_text_into, which adds to the text gathered so far.
      if (i > 0) text += '\n';
      read.content[i].plain_text_into(text);
    }
    if (c.plain_text) {
      // Compared as a flag: the texts are too long to print.
      EXPECT_TRUE(text == *c.plain_text) << c.name << ": " << text.size() << " bytes of text";
    }
  }
}

TEST(FromMarkdown, NestingUpToTheLimitIsKept) {
  const Document read = from_markdown(repeat("> ", compile::max_nesting) + "a");
  // Equality shows that the limit itself is still allowed. The innermost paragraph is no container
  // and does not count, so max_nesting quotes measure exactly max_nesting.
  EXPECT_EQ(nesting(read.content), compile::max_nesting);
}

TEST(FromMarkdown, HostileInlinesFinish) {
  const int n = 10000;
  // Long runs of openers, matched or not, are where a reader that searches back or ahead for each
  // delimiter would take time that grows with the square of the input. The single run of 10000
  // backticks never finds a closing run.
  const std::string cases[] = {
      repeat("*", n) + "a" + repeat("*", n),
      repeat("*a ", n) + "b" + repeat(" a*", n),
      repeat("**_~", n) + "a" + repeat("~_**", n),
      repeat("[", n) + "a" + repeat("](u)", n),
      repeat("![", n) + "a" + repeat("](u)", n),
      repeat("`", n) + "a",
      repeat("<a>", n),
      repeat("&amp;", n),
  };
  for (const std::string& markdown : cases) {
    const Document read = from_markdown(markdown);
    // The exact result is left open on purpose of size; reading must end and keep at least one
    // block.
    EXPECT_FALSE(read.content.empty());
  }
}

}  // namespace
}  // namespace corvane::richtext
