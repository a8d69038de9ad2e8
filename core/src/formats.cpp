#include "formats.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <zlib.h>

#include "corvane/json/json.hpp"

namespace corvane::core {

namespace {

// Texts are packed once per 10,000 log positions, off the host lock: the
// default level buys a smaller file for little time.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;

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
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::unexpected(std::string("could not start inflating"));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string text;
  std::size_t used = 0;
  std::size_t room = 0;
  int status = Z_OK;
  for (;;) {
    // The room is never filled in beforehand: the text holds only what
    // inflated, and what of the room it does not fill is never touched. A
    // checkpoint's text inflates about twelvefold: mostly the first room
    // takes it whole; else the room doubles, and what inflated so far is
    // copied over. The padding the JSON kit reads behind a text is made
    // with the room.
    if (used == room) room = std::max<std::size_t>(room * 2, bytes.size() * 16 + 64);
    text.resize_and_overwrite(room + json::text_padding, [&](char* out, std::size_t) {
      stream.next_out = reinterpret_cast<Bytef*>(out + used);
      stream.avail_out = static_cast<uInt>(std::min<std::size_t>(room - used, std::numeric_limits<uInt>::max()));
      status = inflate(&stream, Z_NO_FLUSH);
      used = static_cast<std::size_t>(reinterpret_cast<char*>(stream.next_out) - out);
      return used;
    });
    if (status == Z_STREAM_END) break;
    // Full: room is made and it goes on. Anything else is damage, or bytes
    // that end before the stream does.
    if (status == Z_OK || (status == Z_BUF_ERROR && stream.avail_out == 0)) continue;
    break;
  }
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  const std::string why = stream.msg != nullptr ? stream.msg : "the packed text ends early";
  inflateEnd(&stream);
  if (!whole) return std::unexpected("the packed text does not inflate: " + why);
  text.reserve(used + json::text_padding);
  return text;
}

}  // namespace corvane::core
