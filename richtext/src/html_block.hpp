// Whether a text would be read back whole as the source of an HTML block.
// Internal to the component; shared by the reader, which knows the parser,
// and the writer, which writes such a text as it stands. Pure and thread-safe.
#pragma once

#include <string_view>

namespace corvane::richtext::compile {

// True when `text` starts with "<" and, written at the start of a line with
// a blank line and another block after it, is read as one HTML block whose
// source is `text` exactly, line breaks included, and the block after it as
// a block of its own.
bool reads_as_html_block(std::string_view text);

}  // namespace corvane::richtext::compile
