// Bytes from the outside world (paths) made into valid UTF-8. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace corvane::host::text {

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace corvane::host::text
