// The header of a WebSocket frame as this server writes one past the
// WebSocket layer: unmasked, final, text. Private to the files that speak to
// canvas clients.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::host::server {

// The header of one unmasked final text frame of `size` bytes; answers its length.
inline std::size_t frame_head(std::array<unsigned char, 10>& head, std::size_t size) {
  head[0] = 0x81;
  if (size < 126) {
    head[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    head[1] = 126;
    head[2] = static_cast<unsigned char>(size >> 8);
    head[3] = static_cast<unsigned char>(size);
    return 4;
  }
  head[1] = 127;
  for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(std::uint64_t{size} >> (56 - 8 * i));
  return 10;
}

}  // namespace corvane::host::server
