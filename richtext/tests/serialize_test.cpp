/*
 * Pins the exact markdown written for documents built by hand, then tests the helpers behind the
 * writer on their own. The block, list, table and inline tests are tables of cases that go through
 * check(), which compares whole strings. The test of long backtick runs also reads its output
 * back, because there the choice of fence depends on what the reader accepts. The helper tests
 * call escape, canonical, rank, code_span, expel_edge_whitespace and cell_text directly, so a
 * failure there points at one step and not at the whole writer. The last test is about nesting
 * depth.
 */
#include "corvane/richtext/serialize.hpp"

#include <gtest/gtest.h>

#include "corvane/richtext/compile.hpp"
#include "documents.hpp"

namespace corvane::richtext {
namespace serialize_test {

using namespace testing;
using serialize::to_markdown;

// Typed as Mark so that they can stand in one braced list beside link(...), which needs an href
// and so has no constant.
const Mark bold = Bold{}, italic = Italic{}, strike = Strike{}, code_mark = Code{};

// The tables fill this by position, so the order of the fields matters. The expected markdown has
// no line break at its end.
struct Case {
  const char* name;
  Document document;
  std::string markdown;
};

// EXPECT_EQ does not stop the test, so one run shows all the rows that fail, each by its name.
void check(const Case& c) { EXPECT_EQ(to_markdown(c.document), c.markdown) << c.name; }

// A fence is one backtick longer than the longest run in the code, but at least three: "a ``` b"
// gets four, while "``" keeps three. A line break is written before the closing fence whatever the
// code ends with, so "x\n" shows an empty line there and keeps its own break.
TEST(ToMarkdown, Blocks) {
  // Between two blocks of a quote the blank line is a bare ">", but a blank line of code inside a
  // quote keeps the full prefix "> ". Heading levels are clamped to 1 to 3, so 5 writes three
  // signs and 0 writes one.
  const Case cases[] = {
      {"no blocks", Document{}, ""},
      {"only an empty paragraph", Document::empty(), ""},
      {"paragraphs", doc({p("a"), p("b")}), "a\n\nb"},
      {"paragraphs in a quote", doc({quote({p("a"), p("b")})}), "> a\n>\n> b"},
      {"quote in a quote", doc({quote({p("a"), quote({p("b")})})}), "> a\n>\n> > b"},
      {"heading", doc({h(2, "T")}), "## T"},
      {"heading level 5 writes three", doc({h(5, "T")}), "### T"},
      {"heading level 0 writes one", doc({h(0, "T")}), "# T"},
      {"heading hard break is a space", doc({Heading{1, {t("a"), br(), t("b")}}}), "# a b"},
      {"heading text not escaped at front", doc({h(1, "# x")}), "# # x"},
      {"rule", doc({rule()}), "---"},
      {"object reference", doc({ref("obj_1")}), "[object:obj_1](corvane:object/obj_1)"},
      {"code with language", doc({code("let a = 1;\nlet b = 2;", "js")}), "```js\nlet a = 1;\nlet b = 2;\n```"},
      {"code holding three backticks", doc({code("a ``` b")}), "````\na ``` b\n````"},
      {"code holding two backticks", doc({code("``")}), "```\n``\n```"},
      {"empty code", doc({code("")}), "```\n\n```"},
      {"code ending in a line break", doc({code("x\n")}), "```\nx\n\n```"},
      {"code in a quote", doc({quote({code("a\n\nb")})}), "> ```\n> a\n> \n> b\n> ```"},
      // Blocks that write nothing do not read back: their blank lines are
      // left out with them, and neighbours they stood between are written
      // as they read back.
      {"an empty paragraph between two", doc({p("a"), p(), p("b")}), "a\n\nb"},
      {"an empty paragraph first", doc({p(), p("b")}), "b"},
      {"a paragraph of an empty text and a hard break", doc({Paragraph{{t(""), br()}}, p("b")}), "b"},
      {"a table without rows and a list without items", doc({Table{}, BulletList{}, p("b")}), "b"},
      {"an empty paragraph between two lists", doc({bullets({item("a")}), p(), bullets({item("b")})}), "- a\n- b"},
      {"an empty paragraph in an item of a tight list", doc({bullets({item({p(), p("a")}), item("b")})}),
       "- a\n- b"},
      // What the reader makes of an HTML block, written back as it stands so
      // that its line breaks survive; any other text starting with "<" is
      // escaped.
      {"an HTML block's text", doc({p("<!-- YAML\nadded: v1.0\n-->")}), "<!-- YAML\nadded: v1.0\n-->"},
      {"an HTML block's text in a quote", doc({quote({p("<div>\nx\n</div>")})}), "> <div>\n> x\n> </div>"},
      {"an HTML block's text in an item", doc({bullets({item("<div>\nx\n</div>"), item("b")})}),
       "- <div>\n  x\n  </div>\n- b"},
      {"a comment left open is no block of its own", doc({p("<!-- a\nb"), p("c")}), "\\<!-- a b\n\nc"},
      {"a text starting with a space and a tag", doc({p(" <div>")}), "&#32;\\<div>"},
      // Escaped, it would read back as the one line, an HTML block's text.
      {"a tag over two lines that is a block's text on one", doc({p("<b\n__>")}), "<b __>"},
      {"an HTML block's text in a task item", doc({tasks({task(false, "<div>\nx\n</div>")})}),
       "- [ ] \n  <div>\n  x\n  </div>"},
  };
  for (const Case& c : cases) check(c);
}

// An item with two blocks makes its whole list loose, with blank lines between all items. In the
// nested case this touches only the outer list: the inner items have one block each and stay
// together. Two lists in an item that are written as one count as one block, so the list around
// them stays tight.
TEST(ToMarkdown, Lists) {
  // Later lines of an item are indented by the width of its marker: three columns after "9. " and
  // four after "10. ". A task item indents by two, the width of "- " without the box. When lists
  // open on one line the bullet changes at each level, as in "- * - a", and the next inner item
  // sits four columns in, under two markers of two.
  const Case cases[] = {
      {"tight bullets", doc({bullets({item("a"), item("b")})}), "- a\n- b"},
      {"loose bullets", doc({bullets({item({p("a"), p("c")}), item("b")})}), "- a\n\n  c\n\n- b"},
      {"ordered from nine", doc({ordered(9, {item({p("a"), p("c")}), item({p("b"), p("d")})})}),
       "9. a\n\n   c\n\n10. b\n\n    d"},
      // A marker holds nine digits at most.
      {"ordered at the top of the range", doc({ordered(4294967295U, {item("a"), item("b")})}),
       "999999999. a\n999999999. b"},
      {"ordered reaching ten digits", doc({ordered(999999998, {item("a"), item("b"), item("c")})}),
       "999999998. a\n999999999. b\n999999999. c"},
      {"tasks", doc({tasks({task(false, "a"), task(true, "b")})}), "- [ ] a\n- [x] b"},
      {"task continuation", doc({tasks({TaskItem{true, {p("a"), p("b")}}})}), "- [x] a\n\n  b"},
      {"empty item is its marker", doc({bullets({item(std::vector<Block>{}), item("b")})}), "- \n- b"},
      {"nested list", doc({bullets({item({p("a"), bullets({item("b"), item("c")})})})}), "- a\n\n  - b\n  - c"},
      {"list in a quote", doc({quote({bullets({item({p("a"), p("b")}), item("c")})})}),
       "> - a\n>\n>   b\n>\n> - c"},
      {"hard break in an item", doc({bullets({item({p({t("a"), br(), t("b")})})})}), "- a\\\n  b"},
      {"quote in an item", doc({ordered(1, {item({quote({p("a"), p("b")})})})}), "1. > a\n   >\n   > b"},
      {"bullets alternate on a marker's line", doc({bullets({item({bullets({item({bullets({item("a"), item("b")})})})})})}),
       "- * - a\n    - b"},
      {"an item's lists written as one stay tight",
       doc({ordered(0, {item("a"), item({bullets({item("b")}), bullets({item("c")})})})}), "0. a\n1. - b\n   - c"},
  };
  for (const Case& c : cases) check(c);
}

// The first row is written as the header whatever its flags say, with the row of dashes after it
// even when no other row follows. A table with rows has at least one column, so an empty first row
// still gives one empty cell.
TEST(ToMarkdown, Tables) {
  // A cell is a single line: its blocks lose their own syntax and are joined by spaces, and a line
  // break becomes a space. In the case ending in a rule, the rule writes nothing but the space
  // before it remains, as &#32; because a plain space at the edge would be trimmed. Pipes are
  // escaped even in code, since a table row is split into cells before its code spans are read.
  const Case cases[] = {
      {"short row", doc({Table{{row({cell("x"), cell("y")}), row({cell("1")})}}}),
       "| x | y |\n| --- | --- |\n| 1 |  |"},
      {"header flags ignored", doc({Table{{row({cell("a", false)}), row({cell("b", true)})}}}),
       "| a |\n| --- |\n| b |"},
      {"no rows", doc({Table{}}), ""},
      {"empty first row has one column", doc({Table{{row({})}}}), "|  |\n| --- |"},
      {"pipe escaped", doc({Table{{row({cell("a|b")})}}}), "| a\\|b |\n| --- |"},
      {"pipe in code escaped", doc({Table{{row({TableCell{false, {p({t("a|b", {code_mark})})}}})}}}),
       "| `a\\|b` |\n| --- |"},
      {"cell blocks joined by a space",
       doc({Table{{row({TableCell{false, {p("a"), h(2, "b"), code("c\nd"), rule()}}})}}}),
       "| a b c d&#32; |\n| --- |"},
      {"other blocks escaped", doc({Table{{row({TableCell{false, {code("*x*|y")}}})}}}), "| \\*x\\*\\|y |\n| --- |"},
      {"hard break in a cell", doc({Table{{row({TableCell{false, {p({t("a"), br(), t("b")})}}})}}}),
       "| a b |\n| --- |"},
      {"table in a quote", doc({quote({table({{"a"}, {"b"}})})}), "> | a |\n> | --- |\n> | b |"},
  };
  for (const Case& c : cases) check(c);
}

// When the older of two marks ends first, the newer must be closed with it and opened again. For
// bold a, bold italic b and italic c, that gives "**a*b*" and "**" for the bold, then "_c_": an
// underscore, because another asterisk would lengthen the run of three. If the marks start
// together, the longer one opens outside, as in "***a**b*".
TEST(ToMarkdown, Inlines) {
  // A "*" after punctuation cannot close in front of a letter, so the letter is written as a
  // reference: "b" becomes &#98;, whose "&" counts as punctuation. An opener between a letter and
  // punctuation has the same need, hence &#97; for "a". Code that starts with a space or a
  // backtick is padded with one space at both ends, which the reader takes off again.
  const Case cases[] = {
      {"pipe in a paragraph", doc({p("a|b")}), "a|b"},
      {"heading-like text", doc({p("# not a heading")}), "\\# not a heading"},
      {"list-like text", doc({p("1. not a list")}), "1\\. not a list"},
      {"front kept after a bold run", doc({p({t("a", {bold}), t("# b")})}), "**a**# b"},
      {"front escaped after a hard break", doc({p({t("a"), br(), t("- b")})}), "a\\\n\\- b"},
      {"front not escaped inside marks", doc({p({t("- b", {bold})})}), "**- b**"},
      {"bold space moves out", doc({p({t("hello ", {bold}), t("world")})}), "**hello** world"},
      {"leading space moves out", doc({p({t("a"), t(" x", {bold})})}), "a **x**"},
      {"rank order", doc({p({t("t", {italic, bold, link("u")})})}), "[***t***](u)"},
      {"strike", doc({p({t("x", {strike})})}), "~~x~~"},
      {"carriage returns", doc({p({t("a\rb"), t("c\rd", {code_mark})})}), "a&#13;b`c d`"},
      {"marks stay open across texts", doc({p({t("a", {bold}), t("b", {bold, italic}), t("c", {bold})})}),
       "**a*b*c**"},
      {"the mark that reaches further opens outside", doc({p({t("a", {bold, italic}), t("b", {italic})})}),
       "***a**b*"},
      {"a closed mark closes the newer ones, reopened apart",
       doc({p({t("a", {bold}), t("b", {bold, italic}), t("c", {italic})})}), "**a*b***_c_"},
      {"white space stays in a strike reopened after a link",
       doc({p({t("x", {link("u")}), t("y", {link("u"), strike}), t(" z", {strike})})}), "[x~~y~~](u)~~&#32;z~~"},
      {"white space stays in marks reopened inside longer ones",
       doc({p({t("a", {bold}), t("b", {bold, italic}), t(" c", {italic})})}), "**a*b***_&#32;c_"},
      {"nothing opens inside code", doc({p({t("|", {code_mark}), t("``", {italic, code_mark})})}),
       "`|`*``` `` ```*"},
      {"a break before an empty text at the end", doc({p({t("a"), br(), t("", {link("u")})})}), "a"},
      {"repeated marks count once", doc({p({t("a", {bold, bold})})}), "**a**"},
      {"bold around strikes", doc({p({t("x", {bold, strike}), t("y", {bold}), t("z", {bold, strike})})}),
       "**~~x~~y~~z~~**"},
      {"a closer after punctuation before a word", doc({p({t("a.", {italic}), t("b")})}), "*a.*&#98;"},
      {"an opener after a word before punctuation", doc({p({t("a"), t(".b", {italic})})}), "&#97;*.b*"},
      {"an underscore beside a reference", doc({p({t(".", {italic}), t("b_c"), t("d_e"), t(".", {italic})})}),
       "*.*&#98;\\_cd\\_&#101;*.*"},
      {"equal texts merge", doc({p({t("a", {bold}), t("b", {bold})})}), "**ab**"},
      {"empty texts dropped", doc({p({t("a", {bold}), t("", {}), t("b", {bold})})}), "**ab**"},
      {"code with a backtick", doc({p({t("a`b", {code_mark})})}), "``a`b``"},
      {"code starting with a backtick", doc({p({t("`a", {code_mark})})}), "`` `a ``"},
      {"code starting with a space", doc({p({t(" a", {code_mark})})}), "`  a `"},
      {"code not escaped", doc({p({t("*a*", {code_mark})})}), "`*a*`"},
      {"code never split", doc({p({t(" a ", {bold, code_mark})})}), "**`  a  `**"},
      {"line break in code is a space", doc({p({t("a\nb", {code_mark})})}), "`a b`"},
      {"line break in text is a space", doc({p("a\nb")}), "a b"},
      {"href spaces and parens", doc({p({t("x", {link("a b)")})})}), "[x](a%20b%29)"},
      {"href opening paren too", doc({p({t("x", {link("w/Foo_(bar)")})})}), "[x](w/Foo_%28bar%29)"},
      {"two links in a row", doc({p({t("a", {link("u")}), t("b", {link("v")})})}), "[a](u)[b](v)"},
      {"hard break closes marks", doc({p({t("a", {bold}), br(), t("b", {bold})})}), "**a**\\\n**b**"},
      {"escapes inside marks", doc({p({t("*", {bold})})}), "**\\***"},
  };
  for (const Case& c : cases) check(c);
}

// The reader opens no code span with a fence of more than 80 backticks: a
// code text with a run of 80 gets the shortest fence none of its runs has,
// and one with runs of every length up to 80 is written as plain text.
// Each reads back as written.
TEST(ToMarkdown, CodeSpansAroundLongBacktickRuns) {
  const auto ticks = [](std::size_t n) { return std::string(n, '`'); };
  std::string every_length, every_length_escaped;
  // The "x" after each run keeps it from joining the next. Runs of 1 to 80 make 3240 backticks,
  // and in the escaped form each has a backslash of its own.
  for (std::size_t n = 1; n <= 80; ++n) {
    every_length += ticks(n) + "x";
    for (std::size_t k = 0; k < n; ++k) every_length_escaped += "\\`";
    every_length_escaped += "x";
  }
  // The document read back is a field of its own because the last case loses its code mark and
  // comes back as plain text.
  struct LongCase {
    const char* name;
    std::string text;
    std::string markdown;
    Document read;
  };
  // A run of 79 takes the longest fence allowed, 80. With a run of 80, one more would be too long,
  // so the fence drops to the shortest free length: one backtick, or two where a single one is in
  // the text.
  const LongCase cases[] = {
      {"a run of 79", "x" + ticks(79) + "y", ticks(80) + "x" + ticks(79) + "y" + ticks(80),
       doc({p({t("x" + ticks(79) + "y", {code_mark})})})},
      {"a run of 80", "x" + ticks(80) + "y", "`x" + ticks(80) + "y`", doc({p({t("x" + ticks(80) + "y", {code_mark})})})},
      {"runs of 1 and 80", "x`y" + ticks(80) + "z", "``x`y" + ticks(80) + "z``",
       doc({p({t("x`y" + ticks(80) + "z", {code_mark})})})},
      {"runs of every length to 80", every_length, every_length_escaped, doc({p(every_length)})},
  };
  for (const LongCase& c : cases) {
    const std::string written = to_markdown(doc({p({t(c.text, {code_mark})})}));
    EXPECT_EQ(written, c.markdown) << c.name;
    // Matching the expected string is not enough here: a fence beyond the reader's limit could
    // look right and still not read as code.
    EXPECT_EQ(compile::from_markdown(written), c.read) << c.name;
  }
}

// An underscore is left alone only between two word characters, where it cannot open or close
// emphasis, and letters and digits outside ASCII count as such. An "&" is escaped only if a
// complete reference follows, so "&amp;" is but "&amp" is not.
TEST(Escape, Characters) {
  struct EscapeCase {
    std::string text;
    bool at_line_start;
    std::string escaped;
  };
  // The signs that open blocks matter only at the start of a line, so "# x" appears with both
  // flags. In "12. x" the backslash goes before the dot, because markdown does not treat a
  // backslash before a digit as an escape.
  const EscapeCase cases[] = {
      {"*<[\\]~`", false, "\\*\\<\\[\\\\\\]\\~\\`"},
      {"#+-=>!|.)", false, "#+-=>!|.)"},
      {"snake_case", false, "snake_case"},
      {"_x", false, "\\_x"},
      {"x_", false, "x\\_"},
      {"a _ b", false, "a \\_ b"},
      {"\u00e9_\u00e9", false, "\u00e9_\u00e9"},      // letters outside ASCII
      {"\u0663_\u0664", false, "\u0663_\u0664"},      // Arabic-Indic digits
      {"\u00bd_x", false, "\u00bd_x"},                // other number
      {"a_\u2014", false, "a\\_\u2014"},              // a dash is no word character
      {"a & b", false, "a & b"},
      {"&amp;", false, "\\&amp;"},
      {"&#123;", false, "\\&#123;"},
      {"&;", false, "&;"},
      {"&amp", false, "&amp"},
      {"&a b;", false, "&a b;"},
      {"a\rb", false, "a&#13;b"},
      {"# x", true, "\\# x"},
      {"+ x", true, "\\+ x"},
      {"- x", true, "\\- x"},
      {"= x", true, "\\= x"},
      {"> x", true, "\\> x"},
      {"12. x", true, "12\\. x"},
      {"3) x", true, "3\\) x"},
      {"12 x", true, "12 x"},
      {"x. y", true, "x. y"},
      {"# x", false, "# x"},
      {"*x", true, "\\*x"},
      {"", true, ""},
      {std::string("a\xff_b", 4), false, std::string("a\xff\\_b", 5)},  // malformed bytes pass through
  };
  for (const EscapeCase& c : cases) {
    // The flag is printed with the text because the same text can occur with both flags.
    EXPECT_EQ(serialize::escape(c.text, c.at_line_start), c.escaped) << c.text << " / " << c.at_line_start;
  }
}

TEST(Serialize, CanonicalAndRank) {
  // Marks are ordered by rank, while the links "b" and "a", equal in rank, keep the order they
  // were given in. The two italics stood apart in the input and still become one.
  EXPECT_EQ(serialize::canonical(std::vector<Mark>{code_mark, italic, link("b"), bold, link("a"), italic}),
            (std::vector<Mark>{link("b"), link("a"), bold, italic, code_mark}));
  // Equal links are dropped only when side by side: of a, a, b, a the second goes and the last
  // stays, since "b" stands between.
  EXPECT_EQ(serialize::canonical(std::vector<Mark>{link("a"), link("a"), link("b"), link("a")}),
            (std::vector<Mark>{link("a"), link("b"), link("a")}));
  // The generators add marks in this same order, so a change of ranks has to be made there too.
  EXPECT_EQ(serialize::rank(link("x")), 0);
  EXPECT_EQ(serialize::rank(bold), 1);
  EXPECT_EQ(serialize::rank(italic), 2);
  EXPECT_EQ(serialize::rank(strike), 3);
  EXPECT_EQ(serialize::rank(code_mark), 4);
  // The runs here are two, one and three long. The result is not a fence width for this text, as a
  // fence of three would be closed by the last run.
  EXPECT_EQ(serialize::code_span("a``b`c```"), 3U);
  EXPECT_EQ(serialize::code_span("abc"), 0U);
}

// White space at the edge of a text keeps just the marks that the neighbour across that edge also
// has. With "a " in bold and italic before "b" in bold, the space becomes a text of its own in
// bold. An end of the list or a hard break counts as a neighbour without marks.
TEST(Serialize, ExpelEdgeWhitespace) {
  struct ExpelCase {
    const char* name;
    std::vector<Inline> in;
    std::vector<Inline> out;
  };
  // The split pieces stay separate entries even when their marks equal the neighbour's, as merging
  // is no part of this step. A text of white space alone keeps the marks common to both sides, and
  // code is left whole because its spaces are content.
  const ExpelCase cases[] = {
      {"trailing space leaves", {t("a ", {bold}), t("b")}, {t("a", {bold}), t(" ", {}), t("b")}},
      {"leading space leaves", {t("a"), t(" b", {bold})}, {t("a"), t(" ", {}), t("b", {bold})}},
      {"space shared with the neighbour stays", {t("a ", {bold}), t("b", {bold, italic})},
       {t("a ", {bold}), t("b", {bold, italic})}},
      {"only the unshared mark leaves", {t("a ", {bold, italic}), t("b", {bold})},
       {t("a", {bold, italic}), t(" ", {bold}), t("b", {bold})}},
      {"white-space-only text keeps common marks", {t("a", {bold}), t(" ", {bold, italic}), t("b", {bold})},
       {t("a", {bold}), t(" ", {bold}), t("b", {bold})}},
      {"white-space-only text alone loses marks", {t("  ", {bold})}, {t("  ", {})}},
      {"both edges", {t(" a ", {bold})}, {t(" ", {}), t("a", {bold}), t(" ", {})}},
      {"code is never split", {t(" a ", {code_mark})}, {t(" a ", {code_mark})}},
      {"hard break is no neighbour", {t("a ", {bold}), br(), t("b", {bold})},
       {t("a", {bold}), t(" ", {}), br(), t("b", {bold})}},
      {"unicode white space", {t("a\u00a0", {italic}), t("b")}, {t("a", {italic}), t("\u00a0", {}), t("b")}},
      {"plain text untouched", {t(" a ")}, {t(" a ")}},
  };
  for (const ExpelCase& c : cases) {
    // The streamed message is evaluated only on failure, so the second call normally does not run.
    EXPECT_EQ(serialize::expel_edge_whitespace(c.in), c.out)
        << c.name << ": got " << describe(serialize::expel_edge_whitespace(c.in));
  }
}

TEST(Serialize, CellText) {
  // The quote contributes its text without the ">" prefix, after one joining space, and the pipes
  // of both blocks are escaped.
  EXPECT_EQ(serialize::cell_text(TableCell{false, {p({t("a|b", {bold})}), quote({p("c|d")})}}),
            "**a\\|b** c\\|d");
  EXPECT_EQ(serialize::cell_text(TableCell{false, {}}), "");
}

// Writing with one call per level could exhaust the stack at this depth, so the writer has to keep
// its own record of open containers.
TEST(ToMarkdown, DeepDocumentIsWrittenWithoutRecursion) {
  constexpr int depth = 100000;
  Block inner = p("x");
  for (int i = 0; i < depth; ++i) {
    Blockquote wrapper;
    // Each level is moved into the next. A copy here would duplicate all the levels built so far
    // on every turn.
    wrapper.content.push_back(std::move(inner));
    inner = Block(std::move(wrapper));
  }
  Document document;
  document.content.push_back(std::move(inner));
  const std::string markdown = to_markdown(document);
  // Each quote adds the two characters "> " to the one line and the text adds "x", which makes
  // 200001.
  EXPECT_EQ(markdown.size(), 2U * depth + 1);
  // Takes the quotes apart from the outside in, one level a turn, so that no destructor is left
  // with the whole nest to go through.
  Block current = std::move(document.content[0]);
  while (auto* q = std::get_if<Blockquote>(&current)) {
    if (q->content.empty()) break;
    // The child is moved out to `next` first because it lives inside `current`: assigning it
    // directly would replace the quote that still owns it.
    Block next = std::move(q->content[0]);
    current = std::move(next);
  }
}

}  // namespace serialize_test
}  // namespace corvane::richtext
