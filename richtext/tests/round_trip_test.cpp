// Markdown written from a canonical document reads back as that document.
#include <gtest/gtest.h>

#include "corvane/richtext/compile.hpp"
#include "corvane/richtext/serialize.hpp"
#include "documents.hpp"
#include "generator.hpp"

namespace corvane::richtext {
namespace {

using namespace testing;

TEST(RoundTrip, CanonicalDocumentsComeBack) {
  int failures = 0;
  for (std::uint64_t seed = 1; seed <= 2000 && failures < 5; ++seed) {
    const Document document = canonical_document(seed);
    if (has_quoted_task_list(document)) continue;
    const std::string markdown = serialize::to_markdown(document);
    const Document back = compile::from_markdown(markdown);
    if (back != document) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << "\n--- markdown\n" << markdown << "\n--- want\n"
                    << describe(document) << "\n--- got\n" << describe(back);
    }
  }
}

TEST(RoundTrip, DenseMarksComeBack) {
  // Delimiters side by side, inside words and between punctuation, where
  // each must open or close exactly as written.
  int failures = 0;
  for (std::uint64_t seed = 1; seed <= 3000 && failures < 5; ++seed) {
    const Document document = dense_marks_document(seed, 1 + seed % 40);
    const std::string markdown = serialize::to_markdown(document);
    const Document back = compile::from_markdown(markdown);
    if (back != document) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << "\n--- markdown\n" << markdown << "\n--- want\n"
                    << describe(document) << "\n--- got\n" << describe(back);
    }
  }
}

TEST(RoundTrip, DocumentDifferencesTheWriterKnows) {
  // What does not come back as it was, and how it comes back instead.
  struct Case {
    const char* name;
    Document written;
    Document read;
  };
  const Case cases[] = {
      {"ids are not kept", doc({p("a")}, {"x"}), doc({p("a")})},
      {"object reference becomes a link", doc({ref("o1")}),
       doc({p({t("object:o1", {Link{"corvane:object/o1"}})})})},
      {"heading levels clamp", doc({h(0, "a"), h(6, "b")}), doc({h(1, "a"), h(3, "b")})},
      {"first row becomes the header, short rows padded",
       doc({Table{{row({cell("a")}), row({cell("b", true), cell("c", true)})}}}),
       doc({Table{{row({cell("a", true), TableCell{true, {p()}}}), row({cell("b"), cell("c")})}}})},
      {"cell blocks become one paragraph", doc({Table{{row({TableCell{true, {p("a"), p("b")}}})}}}),
       doc({table({{"a b"}})})},
      {"adjacent lists of a kind join", doc({bullets({item("a")}), bullets({item("b")})}),
       doc({bullets({item("a"), item("b")})})},
      {"href spaces and parens encoded", doc({p({t("x", {Link{"a b()"}})})}),
       doc({p({t("x", {Link{"a%20b%28%29"}})})})},
      {"line breaks in text become spaces", doc({p("a\nb")}), doc({p("a b")})},
      {"hard break in a heading becomes a space", doc({Heading{1, {t("a"), br(), t("b")}}}), doc({h(1, "a b")})},
      {"marks canonical, neighbours merged",
       doc({p({t("a", {Italic{}, Bold{}, Bold{}}), t("b", {Bold{}, Italic{}})})}),
       doc({p({t("ab", {Bold{}, Italic{}})})})},
      {"white space leaves emphasis", doc({p({t("a "), t(" b ", {Bold{}}), t(" c")})}),
       doc({p({t("a  "), t("b", {Bold{}}), t("  c")})})},
      // A link is a mark like any other here: its text's white space at the
      // edges leaves it, and stays beside it; on white space alone it is
      // not written.
      {"white space leaves a link", doc({p({t("a"), t(" b ", {link("u")}), t("c")})}),
       doc({p({t("a "), t("b", {link("u")}), t(" c")})})},
      {"a link on white space alone", doc({p({t("a"), t(" ", {link("u")}), t("b")})}), doc({p("a b")})},
      {"empty paragraph does not come back", doc({p("a"), p(), p("b")}), doc({p("a"), p("b")})},
      {"a task list in a quote comes back as a bullet list", doc({quote({tasks({task(true, "a")})})}),
       doc({quote({bullets({item("[x] a")})})})},
  };
  for (const Case& c : cases) {
    const Document back = compile::from_markdown(serialize::to_markdown(c.written));
    EXPECT_EQ(back, c.read) << c.name << "\n   got: " << describe(back);
  }
}

TEST(RoundTrip, ShapesThatDidNotComeBack) {
  // Documents whose markdown read back as another document (their blocks
  // cut short, or the blocks after them pulled in or out of a container),
  // each beside the document it now comes back as.
  struct Case {
    const char* name;
    Document written;
    Document read;
  };
  const Case cases[] = {
      // A marker holds nine digits at most; the list came back as a paragraph.
      {"ordered list starting past nine digits", doc({ordered(1'000'000'000, {item("a"), item("b")})}),
       doc({ordered(999'999'999, {item("a"), item("b")})})},
      {"ordered list reaching ten digits", doc({ordered(999'999'999, {item("a"), item("b")}), p("c")}),
       doc({ordered(999'999'999, {item("a"), item("b")}), p("c")})},
      {"ordered list starting at the largest start", doc({ordered(4'294'967'295u, {item("a")})}),
       doc({ordered(999'999'999, {item("a")})})},
      // A line break in a language ended the fence's line: the rest of the
      // language was read as code, and the code after it as blocks of their
      // own. The first word of the language comes back.
      {"language holding a line break", doc({code("x", "a\nb"), p("c")}), doc({code("x", "a"), p("c")})},
      {"language of a carriage return and more", doc({quote({code("x", "\r# b")}), p("c")}),
       doc({quote({code("x", "#")}), p("c")})},
      // A carriage return in code ended the line without the prefix, which
      // ended the quote or the item around the code block.
      {"carriage return in code in a quote", doc({quote({code("a\rb\r\nc")}), p("d")}),
       doc({quote({code("a\nb\nc")}), p("d")})},
      {"carriage return in code in an item", doc({bullets({item({code("a\r- b")}), item("c")})}),
       doc({bullets({item({code("a\n- b")}), item("c")})})},
      // A cell trims the blanks at its edges: a code block's last, or the
      // space before a block after one that wrote nothing.
      {"blank ending a code block in a cell", doc({table({{"a"}}), Table{{row({TableCell{true, {p("a"), code("b ")}}})}}}),
       doc({table({{"a"}}), table({{"a b "}})})},
      {"space after a rule in a cell", doc({Table{{row({TableCell{true, {rule(), p("a")}}})}}}), doc({table({{" a"}})})},
  };
  for (const Case& c : cases) {
    const std::string markdown = serialize::to_markdown(c.written);
    const Document back = compile::from_markdown(markdown);
    EXPECT_EQ(back, c.read) << c.name << "\n--- markdown\n" << markdown << "\n--- got\n" << describe(back);
  }
}

}  // namespace
}  // namespace corvane::richtext
