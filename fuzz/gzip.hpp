// Bytes compressed as one gzip member, with zlib, for the archive target and
// its seeds.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace corvane::fuzz {

inline std::string gzip(std::string_view bytes) {
  z_stream z{};
  // The 16 added to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fprintf(stderr, "zlib does not start\n");
    std::abort();
  }
  // Asked after the init, the bound covers the wrapper too, which lets a single deflate call with
  // Z_FINISH reach the end of the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ended = deflate(&z, Z_FINISH);
  // Cuts the buffer from the bound to the bytes really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (ended != Z_STREAM_END) {
    std::fprintf(stderr, "zlib does not compress %zu bytes\n", bytes.size());
    std::abort();
  }
  return out;
}

}  // namespace corvane::fuzz
