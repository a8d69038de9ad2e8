// Text from the outside world (git's output, file names): bytes made into
// valid UTF-8, trimmed, lowered. Internal to the folder facts; pure functions.
#pragma once

#include <string>
#include <string_view>

#include "corvane/file/unicode_text.hpp"

namespace corvane::folder::text {

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart: the file kit's.
using file::unicode_text::lossy_utf8;

// Without ASCII white space at either end.
using file::unicode_text::trim_ascii_white_space;

// Full Unicode lower case of valid UTF-8 text; ASCII text takes a fast path.
std::string to_lower(std::string_view text);

}  // namespace corvane::folder::text
