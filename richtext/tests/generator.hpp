// Random documents in canonical form: documents that the markdown writer and
// reader carry through unchanged. Deterministic for a seed on every platform.
#pragma once

#include <cstdint>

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
