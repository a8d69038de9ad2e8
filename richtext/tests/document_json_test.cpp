/*
 * Checks the JSON form of documents and text edits in both directions. Written forms are compared
 * as exact text and then read back to the same value. Further tables hold input that the writer
 * does not produce but the reader accepts, and input it must refuse, with the error message where
 * that is fixed. The last test joins the markdown reader to the JSON code: it builds a document at
 * the nesting limit, measures how deep its JSON goes and reads it back.
 */
#include <gtest/gtest.h>

#include "corvane/json/json.hpp"
#include "corvane/richtext/compile.hpp"
#include "corvane/richtext/document.hpp"
#include "documents.hpp"

namespace corvane::richtext {
namespace {

using namespace testing;

TEST(DocumentJson, WrittenForms) {
  struct Case {
    const char* name;
    Document document;
    std::string json;
  };
  // The comparison is by text, so key order and left-out keys are part of the format: block_ids
  // and language appear only when set, while marks are written even when empty. The heading of
  // level 7 shows that JSON keeps the number as it is, unlike markdown reading, which stops at
  // three.
  const Case cases[] = {
      {"empty document", Document::empty(), R"({"content":[{"type":"paragraph","content":[]}]})"},
      {"no blocks", Document{}, R"({"content":[]})"},
      {"ids when present", doc({rule()}, {"r"}), R"({"content":[{"type":"rule"}],"block_ids":["r"]})"},
      {"text marks always written",
       doc({p({t("a"), br(), t("b", {Bold{}, link("u")})})}),
       R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"a","marks":[]},{"type":"hard_break"},)"
       R"({"type":"text","text":"b","marks":[{"type":"bold"},{"type":"link","href":"u"}]}]}]})"},
      {"every block",
       doc({ref("o1"), Heading{7, {}}, bullets({item("a")}), ordered(1, {}), tasks({TaskItem{false, {}}}),
            quote({}), code("x"), code("y", "js"), Table{{row({cell("h", true)})}}}),
       R"({"content":[{"type":"object_reference","target":"o1"},{"type":"heading","level":7,"content":[]},)"
       R"({"type":"bullet_list","content":[{"content":[{"type":"paragraph","content":[{"type":"text","text":"a","marks":[]}]}]}]},)"
       R"({"type":"ordered_list","start":1,"content":[]},)"
       R"({"type":"task_list","content":[{"checked":false,"content":[]}]},)"
       R"({"type":"blockquote","content":[]},)"
       R"({"type":"code_block","text":"x"},{"type":"code_block","language":"js","text":"y"},)"
       R"({"type":"table","content":[{"content":[{"header":true,"content":[{"type":"paragraph","content":[{"type":"text","text":"h","marks":[]}]}]}]}]}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_text(c.document), c.json) << c.name;
    const auto back = json::from_text<Document>(c.json);
    // Must be an ASSERT, because the next line takes the value out of back, which is not allowed
    // when reading failed. The error message is only asked for on failure, when there is one.
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, c.document) << c.name;
  }
}

TEST(DocumentJson, EditForms) {
  struct Case {
    TextEdit edit;
    std::string json;
  };
  // Edits are told apart by the key "edit", so a put can carry a block whose own tag is "type"
  // without a clash.
  const Case cases[] = {
      {Put{"x", rule()}, R"({"edit":"put","id":"x","block":{"type":"rule"}})"},
      {Remove{"x"}, R"({"edit":"remove","id":"x"})"},
      {Order{{"b", "a"}}, R"({"edit":"order","ids":["b","a"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_text(c.edit), c.json);
    const auto back = json::from_text<TextEdit>(c.json);
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error().message;
    EXPECT_EQ(*back, c.edit) << c.json;
  }
}

TEST(DocumentJson, Reading) {
  struct Case {
    const char* name;
    std::string json;
    Document expected;
  };
  // These inputs are read only and not written back, since the writer would give a different text
  // for them. A left-out start reads as 1, and left-out checked and header flags as false. In the
  // row with the tag last, content arrives before the type is known, so the reader cannot count on
  // seeing the tag first.
  const Case cases[] = {
      {"empty object", "{}", Document{}},
      {"defaults fill in",
       R"({"content":[{"type":"paragraph"},{"type":"ordered_list","content":[]},)"
       R"({"type":"task_list","content":[{"content":[]}]}]})",
       doc({p(), ordered(1, {}), tasks({TaskItem{false, {}}})})},
      {"tag anywhere, unknown keys ignored",
       R"({"extra":1,"content":[{"content":[],"type":"paragraph","more":true}]})", doc({p()})},
      {"null language is absent", R"({"content":[{"type":"code_block","language":null,"text":""}]})",
       doc({code("")})},
      {"missing marks read as none", R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]})",
       doc({p("a")})},
      {"cell header defaults to false",
       R"({"content":[{"type":"table","content":[{"content":[{"content":[]}]}]}]})",
       doc({Table{{row({TableCell{false, {}}})}}})},
  };
  for (const Case& c : cases) {
    const auto read = json::from_text<Document>(c.json);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

TEST(DocumentJson, ReadingFailures) {
  struct Case {
    const char* name;
    std::string json;
    // An empty string means that only the failure is checked and the wording is left open.
    std::string error;
  };
  // Content may be left out of a paragraph but not of a list. The numeric rows sit one step
  // outside their ranges: 256 for a level and -1 for a start. Wrong shapes are tried at the top
  // and inside a quote, as the failure must come out from nested blocks too.
  const Case cases[] = {
      {"unknown block tag", R"({"content":[{"type":"picture"}]})",
       "unknown variant `picture`, expected one of `object_reference`, `paragraph`, `heading`, `bullet_list`, "
       "`ordered_list`, `task_list`, `blockquote`, `code_block`, `rule`, `table`"},
      {"unknown mark", R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"a","marks":[{"type":"underline"}]}]}]})",
       "unknown variant `underline`, expected one of `bold`, `italic`, `strike`, `code`, `link`"},
      {"missing tag", R"({"content":[{"content":[]}]})", "missing field `type`"},
      {"missing level", R"({"content":[{"type":"heading"}]})", "missing field `level`"},
      {"missing list items", R"({"content":[{"type":"bullet_list"}]})", "missing field `content`"},
      {"missing text", R"({"content":[{"type":"paragraph","content":[{"type":"text"}]}]})", "missing field `text`"},
      {"missing href", R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"a","marks":[{"type":"link"}]}]}]})",
       "missing field `href`"},
      {"key given twice", R"({"content":[],"content":[]})", ""},
      {"level out of range", R"({"content":[{"type":"heading","level":256}]})", ""},
      {"start out of range", R"({"content":[{"type":"ordered_list","start":-1,"content":[]}]})", ""},
      {"block not an object", R"({"content":["paragraph"]})", ""},
      {"numeric tag", R"({"content":[{"type":1}]})", ""},
      {"numeric tag deep inside", R"({"content":[{"type":"blockquote","content":[{"type":1}]}]})", ""},
      {"block as an array", R"({"content":[{"type":"blockquote","content":[["paragraph",[]]]}]})", ""},
      {"quotes nested deeper than markdown reads", [] {
         std::string text = R"({"type":"paragraph","content":[]})";
         // Runs max_nesting + 1 times because of the <=, which is one quote too many: with the 20
         // levels named in the message, 21 quotes. The paragraph in the middle adds no level.
         for (std::size_t i = 0; i <= max_nesting; ++i) text = R"({"type":"blockquote","content":[)" + text + "]}";
         return R"({"content":[)" + text + "]}";
       }(),
       "quotes, lists and tables nest at most 20 levels deep in a document"},
      {"a table in a table cell",
       R"({"content":[{"type":"table","content":[{"content":[{"content":[{"type":"table","content":[]}]}]}]}]})",
       "a table cell holds no table; tables do not nest"},
  };
  for (const Case& c : cases) {
    const auto read = json::from_text<Document>(c.json);
    ASSERT_FALSE(read.has_value()) << c.name;
    // Runs after the ASSERT above, so there is an error to look at.
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
  // Edits stand outside the table because its loop reads each row as a Document.
  const auto edit = json::from_text<TextEdit>(R"({"edit":"move","id":"x"})");
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().message, "unknown variant `move`, expected one of `put`, `remove`, `order`");
  // A put without its block is refused and does not fall back to some default block.
  EXPECT_FALSE(json::from_text<TextEdit>(R"({"edit":"put","id":"x"})").has_value());
}

// The deepest document markdown can give still travels as JSON, with room
// left for the records that carry it.
TEST(DocumentJson, DeepestMarkdownDocumentFitsTheJsonLimit) {
  std::string markdown;
  // Writes max_nesting - 1 items, each indented two more than the last and so nested in it. With a
  // limit of 20 that is 19 items, and the table below takes the last level.
  for (std::size_t i = 0; i + 1 < compile::max_nesting; ++i) markdown += std::string(2 * i, ' ') + "- x\n";
  const std::string indent(2 * (compile::max_nesting - 1), ' ');
  // The cell text carries marks because they go deepest in JSON: below the text come the array of
  // marks and an object for each mark.
  markdown += indent + "| [**a**](u) |\n" + indent + "| --- |\n";
  const Document document = compile::from_markdown(markdown);
  const std::string text = json::to_text(document);
  int depth = 0, deepest = 0;
  // Brackets and braces inside strings are text and must not change the depth.
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not end the string too
      // early.
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    // The depth is raised before it is compared, so the outermost object counts as 1.
    if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    if (c == '}' || c == ']') --depth;
  }
  EXPECT_LE(deepest, json::max_depth - 30);
  // The count above is this test's own, so the real reader has to accept the text as well and give
  // back the same document.
  const auto back = json::from_text<Document>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, document);
}

}  // namespace
}  // namespace corvane::richtext
