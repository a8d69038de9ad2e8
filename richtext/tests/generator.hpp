// Random documents in canonical form: documents that the markdown writer and
// reader carry through unchanged. Deterministic for a seed on every platform.
#pragma once

#include <cstdint>
#include <string>

#include "corvane/richtext/document.hpp"

namespace corvane::richtext::testing {

// A document of a few top-level blocks, nested at most `depth` containers
// deep. What it never builds, because markdown cannot give it back as it was:
// object references, empty paragraphs, hard breaks in headings and cells,
// heading levels above 3, cells holding anything but one paragraph, rows of
// different lengths or header flags off the first row, two adjacent lists
// that markdown would join, texts with white space at the edges of their
// marks or of their paragraph, and texts with line breaks.
Document canonical_document(std::uint64_t seed, int depth = 3);

// Whether a task list stands anywhere inside a block quote. The markdown
// reader sees no task marker inside a quote ("> - [x] a" is a bullet item
// whose text starts with "[x]"), so such documents do not come back whole.
bool has_quoted_task_list(const Document& document);

}  // namespace corvane::richtext::testing

namespace corvane::richtext::testing {

// A document such as an agent may build directly: texts, marks, hrefs and
// code languages drawn from pieces that markdown treats specially (white
// space at line edges, "#", "!", backticks, asterisks, tildes, "<", "&",
// backslashes, NUL, ill-formed UTF-8 is not among them: documents hold
// UTF-8). Deterministic for a seed.
Document awkward_document(std::uint64_t seed);

// Markdown text made of pieces that start or end blocks and spans, for
// reading: random, but deterministic for a seed. May hold NUL and
// ill-formed UTF-8.
std::string awkward_markdown(std::uint64_t seed);

// One paragraph of `texts` short texts without white space (words and
// punctuation), each under a random set of marks in canonical order, mostly
// bold, italic and strike, so that delimiters stand side by side, inside
// words and between punctuation; no two neighbours share their marks.
// Deterministic for a seed.
Document dense_marks_document(std::uint64_t seed, std::size_t texts);

}  // namespace corvane::richtext::testing
