#include "formats.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include <libdeflate.h>
#include <zlib.h>

#include "corvane/json/json.hpp"

namespace corvane::core {

namespace {

// Texts are packed once per 10,000 log positions, off the host lock: the
// default level buys a smaller file for little time.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;

// Deflate makes at most about 1,032 bytes of every byte it packed.
constexpr std::size_t kMostInflation = 1040;

}  // namespace

std::string pack(std::string_view text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string packed(size, '\0');
  const int done = compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                             reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), kLevel);
  if (done != Z_OK) throw std::runtime_error(std::string("could not deflate: ") + zError(done));
  packed.resize(size);
  return packed;
}

std::expected<std::string, std::string> unpack(std::string_view bytes) {
  // One decompressor a thread, kept for its next text: stores that open side
  // by side each inflate their checkpoint on their own thread.
  thread_local const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!inflater) return std::unexpected(std::string("could not start inflating"));
  // The text inflates whole into room never filled in beforehand, and only
  // what inflated is touched. A checkpoint's text inflates about twelvefold:
  // mostly the first room takes it; else the room doubles and the text
  // inflates anew, at most up to what deflate can make of these bytes. The
  // padding the JSON kit reads behind a text is made with the room.
  const std::size_t most = bytes.size() * kMostInflation + 64;
  std::string text;
  libdeflate_result result = LIBDEFLATE_INSUFFICIENT_SPACE;
  for (std::size_t room = std::min(most, bytes.size() * 16 + 64);; room = std::min(most, room * 2)) {
    std::size_t used = 0;
    std::size_t read = 0;
    text.resize_and_overwrite(room + json::text_padding, [&](char* out, std::size_t) {
      result = libdeflate_zlib_decompress_ex(inflater.get(), bytes.data(), bytes.size(), out, room, &read, &used);
      return result == LIBDEFLATE_SUCCESS ? used : 0;
    });
    if (result == LIBDEFLATE_SUCCESS && read != bytes.size()) {
      return std::unexpected(std::string("the packed text does not inflate: bytes follow its end"));
    }
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE || room == most) break;
  }
  if (result != LIBDEFLATE_SUCCESS) {
    return std::unexpected(std::string("the packed text does not inflate: its bytes are damaged or cut short"));
  }
  text.reserve(text.size() + json::text_padding);
  return text;
}

}  // namespace corvane::core
