/*
 * Pins the JSON forms of the file, directory, match and git views, in both directions for most of
 * them. Each written form is a full literal, so a reordered, added or dropped key shows up as a
 * text mismatch. The views treat absent values differently: a file view writes null where a
 * directory entry leaves the key out. Refusals are checked by their whole sentence, including the
 * list of accepted words where a word is unknown.
 */
#include "corvane/protocol/views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::protocol {
namespace views_test {

using json::from_text;
using json::to_text;

// A value, the exact text it is written as, and that the text reads back equal.
template <class T>
void expect_form(const T& value, const std::string& text, const std::string& name) {
  EXPECT_EQ(to_text(value), text) << name;
  auto back = from_text<T>(text);
  // Must stay fatal: the next line dereferences the result, which holds no value when reading
  // failed.
  ASSERT_TRUE(back.has_value()) << name << ": " << back.error().message;
  EXPECT_EQ(*back, value) << name;
}

// transfer_test.cpp has a helper of the same name and signature with a different body; the
// separate namespaces keep the two definitions from clashing if both files are linked into one
// program.
template <class T>
void expect_refused(const std::string& text, const std::string& sentence,
                    const std::string& name) {
  auto read = from_text<T>(text);
  ASSERT_FALSE(read.has_value()) << name;
  EXPECT_EQ(read.error().message, sentence) << name;
}

TEST(FileView, WrittenForms) {
  // In the raw string \n is a backslash and an n, the JSON escape, while in the value it is a real
  // newline. The comparison therefore also checks that the writer escapes it.
  expect_form(FileView{FileStatus::ok, "# Notes\n", "ab12", FileMedia::markdown, std::nullopt},
              R"({"status":"ok","text":"# Notes\n","hash":"ab12","media_type":"markdown","language":null})",
              "markdown without language");
  expect_form(FileView{FileStatus::ok, "fun main() {}", "cd34", FileMedia::code, "kotlin"},
              R"({"status":"ok","text":"fun main() {}","hash":"cd34","media_type":"code","language":"kotlin"})",
              "code with language");
  expect_form(FileView{FileStatus::anchor_not_found, "", "", FileMedia::unrendered, std::nullopt},
              R"({"status":"anchor_not_found","text":"","hash":"","media_type":"unrendered","language":null})",
              "anchor not found");
  // A view without content still carries all five keys: text and hash are empty strings, and only
  // the language is null.
  expect_form(FileView{FileStatus::not_found, "", "", FileMedia::code, std::nullopt},
              R"({"status":"not_found","text":"","hash":"","media_type":"code","language":null})",
              "not found");
  expect_form(FileView{FileStatus::unreadable, "", "", FileMedia::code, std::nullopt},
              R"({"status":"unreadable","text":"","hash":"","media_type":"code","language":null})",
              "unreadable");
}

// Reading is looser than writing: a missing language equals a null one, key order is free, and an
// unknown key is skipped even when it holds an array. All three texts must therefore give the same
// value.
TEST(FileView, Reading) {
  const FileView plain{FileStatus::ok, "x", "h", FileMedia::code, std::nullopt};
  struct Case {
    std::string name, text;
  };
  for (const Case& c : std::vector<Case>{
           {"language missing", R"({"status":"ok","text":"x","hash":"h","media_type":"code"})"},
           {"language null",
            R"({"status":"ok","text":"x","hash":"h","media_type":"code","language":null})"},
           {"keys in another order, unknown key",
            R"({"media_type":"code","extra":[1],"hash":"h","text":"x","status":"ok"})"},
       }) {
    auto read = from_text<FileView>(c.text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, plain) << c.name;
  }
  expect_refused<FileView>(R"({"status":"ok","text":"x","media_type":"code"})",
                           "missing field `hash`", "hash missing");
  // The sentence lists the accepted statuses in order, so adding, renaming or reordering one
  // changes this text too.
  expect_refused<FileView>(R"({"status":"gone","text":"x","hash":"h","media_type":"code"})",
                           "unknown variant `gone`, expected one of `ok`, `not_found`, "
                           "`anchor_not_found`, `unreadable`",
                           "unknown status");
  // The first hash alone would be valid; the refusal comes from the repetition, whatever the
  // values.
  expect_refused<FileView>(
      R"({"status":"ok","text":"x","hash":"h","hash":"i","media_type":"code"})",
      "duplicate field `hash`", "hash twice");
}

TEST(DirectoryListing, WrittenForms) {
  // "media" is omitted for the directory, unlike the null language of a file view. Entries keep
  // the order given, so lib stays first and README.md last although an ascending sort would put
  // README.md first.
  expect_form(DirectoryListing{"src",
                               {{"lib", true, std::nullopt},
                                {"main.cpp", false, FileMedia::code},
                                {"README.md", false, FileMedia::markdown}}},
              R"({"path":"src","entries":[{"name":"lib","directory":true},)"
              R"({"name":"main.cpp","directory":false,"media":"code"},)"
              R"({"name":"README.md","directory":false,"media":"markdown"}]})",
              "directory without media, files with media");
  expect_form(DirectoryListing{"empty", {}}, R"({"path":"empty","entries":[]})", "empty");
  // A fault inside an entry surfaces as the bare sentence, without the entry's position or the
  // name of the list.
  expect_refused<DirectoryListing>(R"({"path":"p","entries":[{"name":"a"}]})",
                                   "missing field `directory`", "entry without directory");
}

// Checks writing only; an empty result keeps "paths" as [] instead of dropping the key.
TEST(FileMatches, WrittenWithBothKeys) {
  EXPECT_EQ(to_text(FileMatches{"/w", {}}), R"({"folder":"/w","paths":[]})");
  EXPECT_EQ(to_text(FileMatches{"/w", {"a.md", "b/c.md"}}),
            R"({"folder":"/w","paths":["a.md","b/c.md"]})");
}

TEST(GitWord, WrittenForms) {
  // With nothing changed, "files" is an empty object, not an empty list, because it maps paths to
  // letters.
  expect_form(GitWord{"main", 0, 0, {}},
              R"({"branch":"main","added":0,"removed":0,"files":{}})", "no changed files");
  GitWord word{"HEAD", 12, 3, {}};
  // Inserted out of order: written in ascending key order.
  word.files.emplace("zeta.txt", GitLetter::untracked);
  // Key order is by character code, so the capital A (65) sorts before the small a (97): Alpha.md
  // comes ahead of a.cpp, though zeta.txt was inserted first.
  word.files.emplace("Alpha.md", GitLetter::added);
  word.files.emplace("b/old.rs", GitLetter::renamed);
  word.files.emplace("a.cpp", GitLetter::modified);
  word.files.emplace("gone.h", GitLetter::deleted);
  expect_form(word,
              R"({"branch":"HEAD","added":12,"removed":3,"files":{"Alpha.md":"A","a.cpp":"M",)"
              R"("b/old.rs":"R","gone.h":"D","zeta.txt":"U"}})",
              "every letter, key order");
}

TEST(GitWord, LettersAreUpperCaseOnly) {
  // Letters are matched exactly, without case folding: "M" reads as modified, "m" is unknown.
  expect_refused<GitWord>(R"({"branch":"main","added":0,"removed":0,"files":{"a":"m"}})",
                          "unknown variant `m`, expected one of `M`, `U`, `D`, `A`, `R`",
                          "lower-case m");
  expect_refused<GitWord>(R"({"branch":"main","added":0,"removed":0,"files":{"a":"X"}})",
                          "unknown variant `X`, expected one of `M`, `U`, `D`, `A`, `R`",
                          "unknown letter");
  // The line counts are unsigned 32-bit, and the sentence names that type, where the page position
  // in transfer_test.cpp says u64.
  expect_refused<GitWord>(R"({"branch":"main","added":-1,"removed":0,"files":{}})",
                          "invalid value: integer `-1`, expected u32", "negative count");
  expect_refused<GitWord>(R"({"branch":"main","added":0,"files":{}})",
                          "missing field `removed`", "removed missing");
}

}  // namespace views_test
}  // namespace corvane::protocol
