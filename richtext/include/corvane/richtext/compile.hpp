// Reading markdown (CommonMark with tables, strikethrough and task lists)
// into a Document. Pure and infallible; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "corvane/richtext/document.hpp"

namespace corvane::richtext::compile {

// How many block quotes, list items and table cells may stand inside one
// another. Deeper markup is read into the innermost container allowed, so
// hostile input cannot build a document too deep to walk, and the JSON form
// of any document read from markdown (four JSON levels per list item) stays
// well inside the JSON kit's nesting limit, with room for the records around
// it.
inline constexpr std::size_t max_nesting = 20;

// Every input gives a document, at least one empty paragraph. The result
// has no block ids of its own.
Document from_markdown(std::string_view markdown);

}  // namespace corvane::richtext::compile
