/*
 * Checks that editing a JSON text changes only the bytes it must. A text is parsed into a
 * document, its value is copied and changed, and the document then turns the changed value into a
 * new text that follows the old one. Results are compared byte for byte, and reversing an edit
 * must restore what a person or program wrote. Invalid text must be refused, while blank text
 * counts as an empty object.
 */
#include "corvane/adapter_claude/json_text.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvane::adapter_claude {
namespace {

// For texts known to be valid JSON: the result is dereferenced without a check.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// Edits as registration makes them, on texts as people and programs write
// them: what the edit keeps keeps its bytes, and taking out what an edit
// added gives the text back.
TEST(JsonText, RewritesOnlyWhatChanged) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(json::Value&)> edit;
    std::string expected;
  };
  // Adds nested objects and an array at the end of the object, so the layout of several levels
  // shows in the result.
  const auto add_hooks = [](json::Value& v) {
    v.as_object().emplace("hooks", json::Object{{"Stop", json::Array{json::Object{{"command", "x"}}}}});
  };
  // New members take the text's own indent and line ends, such as four spaces with CRLF. The
  // compact text has none to follow, so the new part is indented by two spaces and starts on the
  // same line. Kept numbers stay as spelled: `1.50` does not become `1.5`.
  const std::vector<Case> cases = {
      {"a member added to a program's file",
       "{\n  \"theme\": \"dark\",\n  \"n\": 1.50,\n  \"s\": \"\\u00e9\\/\"\n}", add_hooks,
       "{\n  \"theme\": \"dark\",\n  \"n\": 1.50,\n  \"s\": \"\\u00e9\\/\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n"
       "        \"command\": \"x\"\n      }\n    ]\n  }\n}"},
      {"four spaces and CRLF", "{\r\n    \"a\": 1\r\n}\r\n", add_hooks,
       "{\r\n    \"a\": 1,\r\n    \"hooks\": {\r\n        \"Stop\": [\r\n            {\r\n                \"command\": \"x\"\r\n"
       "            }\r\n        ]\r\n    }\r\n}\r\n"},
      {"compact", "{\"a\":[1,2]}", add_hooks,
       "{\"a\":[1,2],\"hooks\": {\n    \"Stop\": [\n      {\n        \"command\": \"x\"\n      }\n    ]\n  }}"},
      {"the empty object", "{}", add_hooks,
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"command\": \"x\"\n      }\n    ]\n  }\n}"},
      {"a member removed from the middle", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}\n",
       [](json::Value& v) { v.as_object().members().erase(v.as_object().members().begin() + 1); },
       "{\n  \"a\": 1,\n  \"c\": 3\n}\n"},
      {"the last member removed", "{\n  \"a\": 1,\n  \"b\": 2\n}",
       [](json::Value& v) { v.as_object().members().pop_back(); }, "{\n  \"a\": 1\n}"},
      {"the only member removed", "  {\"a\": 1}  \n", [](json::Value& v) { v.as_object().members().clear(); },
       "  {}  \n"},
      {"an element replaced where it stands, its neighbours kept",
       "[\n  {\"k\": 1.0},\n  {\"ours\": \"old\", \"t\": 5},\n  {\"k\": 2e0}\n]",
       [](json::Value& v) { v.as_array()[1].as_object().find("ours")->as_string() = "new"; },
       "[\n  {\"k\": 1.0},\n  {\"ours\": \"new\", \"t\": 5},\n  {\"k\": 2e0}\n]"},
      {"elements dropped and one appended", "[1.0, 2.0, 3.0]",
       [](json::Value& v) {
         auto& a = v.as_array();
         // Moves 2.0 and 3.0 one place to the left. They must still keep their spelling, so
         // comparing elements index by index would not be enough.
         a.erase(a.begin());
         a.push_back("new");
       },
       "[2.0, 3.0, \"new\"]"},
      {"nothing changed", "{ \"a\" :1 }", [](json::Value&) {}, "{ \"a\" :1 }"},
      {"members reordered: the object is written anew", "{\"a\": 1, \"b\": 2}",
       [](json::Value& v) { std::swap(v.as_object().members()[0], v.as_object().members()[1]); },
       "{\n  \"b\": 2,\n  \"a\": 1\n}"},
      {"an empty text", " \n", add_hooks,
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"command\": \"x\"\n      }\n    ]\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    auto document = JsonText::parse(c.text);
    ASSERT_TRUE(document) << c.name;
    // The edit is made on a copy, as the document is still needed with the text the result is
    // built on.
    json::Value value = document->value();
    c.edit(value);
    const std::string edited = document->edited(value);
    EXPECT_EQ(edited, c.expected) << c.name;
    // Reading the result back must give the edited value, whatever its layout.
    EXPECT_EQ(parsed(edited), value) << c.name;
  }
}

TEST(JsonText, TakingBackAnEditGivesTheTextBack) {
  // The texts hold `mcpServers`, `hooks` or neither, so the edit below sometimes adds to an object
  // and sometimes creates it. Tabs, escapes and an absent final line feed must survive as well.
  const std::vector<std::string> texts = {
      "{\n  \"numStartups\": 3,\n  \"cost\": 1.5e-7,\n  \"projects\": {\n    \"/w\": {\n      \"allowedTools\": []\n"
      "    }\n  }\n}",
      "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"o\"\n    }\n  }\n}\n",
      "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"mine\"}]}]},\"env\":{\"A\":\"\\u2028\"}}",
      "{\n\t\"a\": [\n\t\t1\n\t]\n}\n",
      "{\n  \"only\": true\n}",
  };
  for (const std::string& text : texts) {
    auto before = JsonText::parse(text);
    ASSERT_TRUE(before) << text;
    json::Value added = before->value();
    auto& top = added.as_object();
    json::Value* servers = top.find("mcpServers");
    if (servers == nullptr) servers = &top.emplace("mcpServers", json::Object{});
    // Done before `hooks` is added: `servers` points into `top`, and adding a member there may
    // move the others.
    servers->as_object().emplace("corvane", json::Object{{"type", "stdio"}, {"args", json::Array{"mcp"}}});
    json::Value* hooks = top.find("hooks");
    if (hooks == nullptr) hooks = &top.emplace("hooks", json::Object{});
    hooks->as_object().emplace("SessionStart", json::Array{json::Object{{"command", "ours"}}});

    // Parsed anew from the edited text, so taking the edit back cannot lean on anything remembered
    // from the first text.
    auto after = JsonText::parse(before->edited(added));
    ASSERT_TRUE(after) << text;
    EXPECT_EQ(after->value(), added) << text;
    EXPECT_EQ(after->edited(before->value()), text);
  }
}

TEST(JsonText, ReadingRefusesWhatIsNotJson) {
  EXPECT_FALSE(JsonText::parse("{\"a\": }"));
  // A repeated key is refused, not settled by taking one of the two values.
  EXPECT_FALSE(JsonText::parse("{\"a\": 1, \"a\": 2}"));
  const auto blank = JsonText::parse("\n\t ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->value(), json::Value(json::Object{}));
}

}  // namespace
}  // namespace corvane::adapter_claude
