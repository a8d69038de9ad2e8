// Writing a Document as CommonMark-style markdown. The writer is total and
// deterministic: every document gives a string and equal documents give equal
// strings. Text is escaped so that it reads back as the same text, emphasis is
// opened in a fixed rank order, and white space is moved out of emphasised
// runs. Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/richtext/document.hpp"

namespace corvane::richtext::serialize {

// The whole document; no line break at the end. An empty document, or one
// holding only an empty paragraph, gives the empty string.
std::string to_markdown(const Document& document);

// Writes `blocks` separated by blank lines. `prefix` starts every
// continuation line ("> " in a quote, spaces in a list item); the first line's
// prefix has already been written by the caller.
void blocks(std::span<const Block> blocks, std::string& out, std::string_view prefix);

// Writes the inlines of one paragraph, heading or table cell.
void inlines(std::span<const Inline> inlines, std::string& out, std::string_view prefix,
             bool at_line_start);

// Backslash-escapes what would otherwise read as markup; with
// `at_line_start` also what would start a block.
std::string escape(std::string_view text, bool at_line_start);

// Sorted by rank (stable, so links keep their order), repeats removed.
std::vector<Mark> canonical(std::span<const Mark> marks);

// Link 0, bold 1, italic 2, strike 3, code 4: lower ranks open outermost.
std::uint8_t rank(const Mark& mark);

// A link closes with its href, spaces and parentheses percent-encoded.
void close(const Mark& mark, std::string& out);

// Closes `open` newest first and leaves it empty.
void close_all(std::vector<Mark>& open, std::string& out);

// The text of one table cell, with its pipes escaped.
std::string cell_text(const TableCell& cell);

// The longest run of consecutive backticks in `text` (0 when none).
std::size_t code_span(std::string_view text);

// Moves white space at the edges of emphasised texts out of the marks it
// does not share with its neighbours, splitting texts where needed; white
// space as the reader sees it beside an emphasis delimiter (a vertical tab
// is none). Expects canonical marks; texts with a code mark are never split.
std::vector<Inline> expel_edge_whitespace(std::vector<Inline> inlines);

}  // namespace corvane::richtext::serialize
