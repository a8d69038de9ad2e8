// Short constructors for documents in tests, and a compact description of a
// document for failure messages.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "corvane/richtext/document.hpp"

namespace corvane::richtext::testing {

// Marks are kept in the order given, and the expected values in the tests rely on that order.
inline Inline t(std::string text, std::vector<Mark> marks = {}) { return Text{std::move(text), std::move(marks)}; }
inline Inline br() { return HardBreak{}; }
inline Mark link(std::string href) { return Link{std::move(href)}; }

// Called without arguments, this gives a paragraph with no inlines at all.
inline Block p(std::vector<Inline> content = {}) { return Paragraph{std::move(content)}; }
// Holds one text even when the string is empty, so p("") is built differently from p().
inline Block p(std::string text) { return Paragraph{{t(std::move(text))}}; }
// The level is passed on unchecked, which lets a test build a level 7 heading.
inline Block h(std::uint8_t level, std::string text) { return Heading{level, {t(std::move(text))}}; }
inline Block quote(std::vector<Block> content) { return Blockquote{std::move(content)}; }
// The text comes first here because the language is optional, while CodeBlock itself takes the
// language first.
inline Block code(std::string text, std::optional<std::string> language = std::nullopt) {
  return CodeBlock{std::move(language), std::move(text)};
}
inline Block rule() { return Rule{}; }
inline Block ref(std::string target) { return ObjectReference{std::move(target)}; }

// An item without blocks has to be written with an explicit empty std::vector<Block>, because
// item({}) would fit both overloads.
inline ListItem item(std::vector<Block> content) { return ListItem{std::move(content)}; }
inline ListItem item(std::string text) { return ListItem{{p(std::move(text))}}; }
inline Block bullets(std::vector<ListItem> items) { return BulletList{std::move(items)}; }
inline Block ordered(std::uint32_t start, std::vector<ListItem> items) { return OrderedList{start, std::move(items)}; }
// Covers the common item with one paragraph; tests that need other blocks in a task build TaskItem
// directly.
inline TaskItem task(bool checked, std::string text) { return TaskItem{checked, {p(std::move(text))}}; }
inline Block tasks(std::vector<TaskItem> items) { return TaskList{std::move(items)}; }

// Plain by default; the table helper below sets the flag for its first row.
inline TableCell cell(std::string text, bool header = false) { return TableCell{header, {p(std::move(text))}}; }
inline TableRow row(std::vector<TableCell> cells) { return TableRow{std::move(cells)}; }
// A table whose first row is the header row, as the reader gives it.
inline Block table(std::vector<std::vector<std::string>> rows) {
  // Rows keep the length they are given: {{"a", "b"}, {"c"}} makes a row of two cells and a row of
  // one, with no padding.
  Table result;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    TableRow built;
    // The rows were taken by value, so their strings can be moved into the cells.
    for (auto& text : rows[r]) built.content.push_back(cell(std::move(text), r == 0));
    result.content.push_back(std::move(built));
  }
  return result;
}

// Leaving out the ids gives a document with generated ones. Nothing is checked here, so tests can
// also build documents whose ids do not match their blocks.
inline Document doc(std::vector<Block> content, std::vector<std::string> ids = {}) {
  return Document{std::move(content), std::move(ids)};
}

// These overloads work together: the one for a document describes its blocks, and those describe
// their inlines.
std::string describe(const Document& document);
std::string describe(const Block& block);
std::string describe(const std::vector<Inline>& inlines);

}  // namespace corvane::richtext::testing

namespace corvane::richtext {
// Readable values in test failure messages.
inline void PrintTo(const Document& document, std::ostream* out) { *out << testing::describe(document); }
// Google Test finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the types and not in testing with the other helpers.
inline void PrintTo(const Block& block, std::ostream* out) { *out << testing::describe(block); }
}  // namespace corvane::richtext
