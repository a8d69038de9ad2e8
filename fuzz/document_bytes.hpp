// Documents as bytes, for the markdown_document fuzz target: every string of
// bytes builds a valid document, and a document is written as the bytes that
// build it, so that the tests' generated documents seed the target.
//
// A sequence of blocks is a kind byte per block, its parts after it, up to a
// kind 0 or the end of the bytes. Kinds (the byte modulo 16): 1 paragraph
// (inlines), 2 heading (a level byte, inlines), 3 code block (a byte whose
// low bit says a language string follows, the language, the text string),
// 4 rule, 5 table (a row count byte, per row a cell count byte, per cell a
// header byte and its blocks), 6 quote (blocks), 7 bullet list and 9 task
// list (an item count byte, per item a checked byte for a task and its
// blocks), 8 ordered list (the start, four bytes from the lowest, then as a
// bullet list), 10 object reference (a string, its letters and digits made
// an id; kept at the top level only), and 0 the end; other kinds are
// paragraphs. Counts are taken modulo 8.
//
// Inlines are items up to a 0 or the end: 1 is a hard break, any other byte
// a text whose marks are its bits after subtracting 2 (1 bold, 2 italic,
// 4 strike, 8 code, 16 a link whose href string follows, 32 the marks in
// reverse order, 64 the first mark twice), then the text string. A string
// is its length (seven bits a byte, lowest first, the high bit set on all
// but the last) and its bytes, ill-formed UTF-8 and NUL read as U+FFFD.
//
// Blocks nest at most `max_depth` deep; deeper containers are not built.
// Tables are not built inside table cells, and task lists not inside
// quotes, which the markdown reader cannot give back (task markers are not
// seen there).
#pragma once

#include <string>
#include <string_view>

#include "corvane/richtext/document.hpp"

namespace corvane::fuzz {

inline constexpr int max_document_depth = 8;

richtext::Document document_from_bytes(std::string_view bytes);

// The bytes that build `document`, for documents that the bytes can build:
// marks in canonical order, at most one link on a text, at most 7 items in
// a list, rows in a table and cells in a row.
std::string document_bytes(const richtext::Document& document);

}  // namespace corvane::fuzz
