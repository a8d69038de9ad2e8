// UTF-8 checks, lossy decoding and Unicode White_Space trimming of texts that
// come from files: section anchors, transcripts, skill descriptions. Pure
// functions on plain values, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/json/utf8.hpp"

namespace corvane::file::unicode_text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
// The JSON kit's, which every text written passes through.
using json::is_valid_utf8;

// The bytes with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (as Unicode recommends). The
// JSON kit's, as above.
using json::lossy_utf8;

// Whether the character has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The number of bytes of White_Space characters at the start, or at the end.
// Bytes that are not valid UTF-8 count as other characters.
std::size_t leading_white_space(std::string_view text);
std::size_t trailing_white_space(std::string_view text);

// `text` without White_Space at either end, at its start, or at its end.
// Bytes that are not valid UTF-8 count as other characters and stay.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// `text` without ASCII white space (space, tab, line feed, carriage return,
// form feed, vertical tab) at either end: for the words of programs and
// protocols, where other spaces belong to the text.
std::string_view trim_ascii_white_space(std::string_view text);

// `text` with every run of White_Space replaced by one space and none left at
// either end.
std::string collapse_white_space(std::string_view text);

}  // namespace corvane::file::unicode_text
