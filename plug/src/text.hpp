// Text from the outside world (a link as pasted, host and folder names):
// bytes made into valid UTF-8, and trimmed. Internal to the plug; pure
// functions.
#pragma once

#include <string_view>

#include "corvane/file/unicode_text.hpp"

namespace corvane::plug::text {

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart: the file kit's.
using file::unicode_text::lossy_utf8;

// Without ASCII white space at either end.
using file::unicode_text::trim_ascii_white_space;

}  // namespace corvane::plug::text
