// UTF-8 checks and Unicode White_Space trimming for the section finder.
// Internal to the file helpers.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::file::unicode_text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The number of bytes of Unicode White_Space characters at the start.
std::size_t leading_white_space(std::string_view text);

// `text` without Unicode White_Space at either end. Bytes that are not valid
// UTF-8 count as other characters and stay.
std::string_view trim_white_space(std::string_view text);

}  // namespace corvane::file::unicode_text
