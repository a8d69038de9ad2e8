/*
 * Looks at each byte as unsigned, so that UTF-8 bytes from 0x80 up pass.
 */
#include "corvane/net/header.hpp"

#include <algorithm>

namespace corvane::net {

bool header_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

}  // namespace corvane::net
