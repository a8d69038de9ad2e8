// The shape limits of a document's blocks, checked when a document is read
// from JSON and when it is validated. Kept apart from the rest of the
// document rules so that markdown reading and the document model share one
// depth without sharing code.
#pragma once

#include <expected>
#include <vector>

#include "corvane/richtext/document.hpp"

namespace corvane::richtext {

// Blocks nest at most `max_nesting` deep (each block quote, list item, task
// item and table cell counting one level) and no table stands inside a
// table cell. Walks without recursion.
std::expected<void, DocumentError> check_nesting(const std::vector<Block>& blocks);

}  // namespace corvane::richtext
