// Counting a JSON text's outermost array without laying the text out: for a
// reader that must refuse a long array before it holds it whole. Stateless;
// safe on any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "corvane/json/error.hpp"

namespace corvane::json {

// Reads `text` by the same rules as `parse`, failing as it fails, but holds none
// of it (only the keys of the objects open at one time, to find one given
// twice): how many entries the outermost array holds, 0 when the text is no
// array.
Result<std::size_t> outer_array_size(std::string_view text);

}  // namespace corvane::json
