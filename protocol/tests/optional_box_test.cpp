#include "corvane/protocol/optional_box.hpp"

#include <gtest/gtest.h>

#include "corvane/json/record.hpp"
#include "corvane/protocol/intent.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::protocol {
namespace {

struct Paper {
  OptionalText fill;
  OptionalText origin;
  friend bool operator==(const Paper&, const Paper&) = default;
};

}  // namespace
}  // namespace corvane::protocol

template <>
struct corvane::json::Record<corvane::protocol::Paper> {
  using T = corvane::protocol::Paper;
  static constexpr std::string_view name = "Paper";
  static constexpr auto members = Table{
      optional("fill", &T::fill),
      nullable("origin", &T::origin),
  };
};

namespace corvane::protocol {
namespace {

// Absent, empty and present texts (a long one on the heap whatever the
// string's own room) stay apart, keep every byte through copies, moves and
// assignments, and agree with the std::optional they stand for.
TEST(OptionalText, AbsentEmptyAndPresentAreKept) {
  const std::vector<std::optional<std::string>> cases{
      std::nullopt, std::string(), std::string("light_yellow"), std::string(100, 'x') + std::string(1, '\0') + "y"};
  for (const auto& expected : cases) {
    const OptionalText text(expected);
    const std::string name = expected ? "\"" + expected->substr(0, 20) + "\"" : "absent";
    EXPECT_EQ(text.has_value(), expected.has_value()) << name;
    EXPECT_EQ(std::optional<std::string>(text), expected) << name;
    EXPECT_EQ(text.value_or("none"), expected.value_or("none")) << name;
    EXPECT_TRUE(text == expected) << name;
    EXPECT_EQ(text == std::nullopt, !expected) << name;
    if (expected) {
      EXPECT_EQ(*text, *expected);
      EXPECT_EQ(text->size(), expected->size());
      EXPECT_EQ(text.value(), *expected);
    } else {
      EXPECT_THROW((void)text.value(), std::bad_optional_access);
    }

    OptionalText copy = text;
    EXPECT_EQ(copy, text) << name;
    if (expected) {
      EXPECT_NE(&*copy, &*text) << "a copy holds a text of its own";
    }
    OptionalText moved = std::move(copy);
    EXPECT_EQ(moved, text) << name;
    EXPECT_FALSE(copy.has_value()) << "a moved-from text is absent";
    copy = moved;
    moved = "other";
    EXPECT_EQ(copy, text) << name;
    copy = copy;  // NOLINT: assigning to itself keeps the text
    EXPECT_EQ(copy, text) << name;
    copy = std::nullopt;
    EXPECT_FALSE(copy) << name;
    copy.emplace("again");
    EXPECT_EQ(copy, "again");

    for (const auto& other : cases) {
      EXPECT_EQ(text == OptionalText(other), expected == other) << name;
    }
  }
  EXPECT_NE(OptionalText(""), OptionalText()) << "an empty text is not an absent one";
  EXPECT_EQ(sizeof(OptionalText), sizeof(void*));
}

// Optional members leave an absent text out and nullable ones write null;
// both read a missing key or null as absent and keep an empty text.
TEST(OptionalText, JsonMembersAndBareForm) {
  const struct {
    std::string text;
    Paper paper;
    std::string written;
  } cases[] = {
      {R"({})", {}, R"({"origin":null})"},
      {R"({"fill":null,"origin":null})", {}, R"({"origin":null})"},
      {R"({"fill":"","origin":""})", {"", ""}, R"({"fill":"","origin":""})"},
      {R"({"origin":"vscode","fill":"light_yellow"})", {"light_yellow", "vscode"},
       R"({"fill":"light_yellow","origin":"vscode"})"},
      {R"({"fill":"caf\u00e9 \"x\""})", {"caf\xc3\xa9 \"x\"", std::nullopt}, R"({"fill":"café \"x\"","origin":null})"},
  };
  for (const auto& c : cases) {
    const auto read = json::from_text<Paper>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(*read, c.paper) << c.text;
    EXPECT_EQ(json::to_text(*read), c.written) << c.text;
    EXPECT_EQ(json::from_text<Paper>(json::to_text(*read)), *read) << c.text;
  }
  const auto wrong = json::from_text<Paper>(R"({"fill":5})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected a string");

  EXPECT_EQ(json::to_text(OptionalText()), "null");
  EXPECT_EQ(json::to_text(OptionalText("a")), R"("a")");
  EXPECT_EQ(json::from_text<OptionalText>("null"), OptionalText());
  EXPECT_EQ(json::from_text<OptionalText>(R"("")"), OptionalText(""));
}

// A boxed record: a copy holds a value of its own, which changes apart from
// the original; equality is by value; an object reference without its file
// leaves the key out and one with it reads back equal.
TEST(OptionalBox, RecordsAreCopiedAndReadByValue) {
  const FileRef readme{"docs/README.md", "Install"};
  OptionalBox<FileRef> box = readme;
  OptionalBox<FileRef> copy = box;
  copy->anchor = std::nullopt;
  EXPECT_EQ(box->anchor, "Install");
  EXPECT_NE(box, copy);
  EXPECT_EQ(box, readme);
  EXPECT_EQ(box, std::optional<FileRef>(readme));
  EXPECT_EQ(OptionalBox<FileRef>(std::optional<FileRef>()), std::nullopt);
  EXPECT_EQ(std::optional<FileRef>(box), readme);
  copy = std::move(box);
  EXPECT_FALSE(box.has_value());
  EXPECT_EQ(copy->path, "docs/README.md");

  const ObjectRef plain{.id = ObjectId("obj_1"), .kind = ObjectKind("text"), .label = "L", .file = std::nullopt};
  const ObjectRef viewing{.id = ObjectId("obj_2"), .kind = ObjectKind("file"), .label = "R", .file = readme};
  const std::string plain_text = json::to_text(plain);
  EXPECT_EQ(plain_text.find("\"file\""), std::string::npos) << plain_text;
  EXPECT_EQ(json::from_text<ObjectRef>(plain_text), plain);
  const std::string viewing_text = json::to_text(viewing);
  EXPECT_NE(viewing_text.find(R"("file":{"path":"docs/README.md","anchor":"Install"})"), std::string::npos)
      << viewing_text;
  EXPECT_EQ(json::from_text<ObjectRef>(viewing_text), viewing);
  EXPECT_EQ(json::from_text<ObjectRef>(R"({"id":"obj_1","kind":"text","label":"L","file":null})"), plain);
}

}  // namespace
}  // namespace corvane::protocol
