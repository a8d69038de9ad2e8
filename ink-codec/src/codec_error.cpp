/*
 * Turns a CodecError into its text, where count feeds the OverCap message and version the
 * UnknownVersion one.
 */
#include "corvane/ink_codec/codec_error.hpp"

namespace corvane::ink_codec {

std::string CodecError::message() const {
  switch (kind) {
    case Kind::Empty:
      // Leaves the switch for the return at the end, which a kind outside the listed cases would
      // reach too.
      break;
    case Kind::OverCap:
      return std::to_string(count) + " points is over the cap of " + std::to_string(kMaxPoints) +
             "; a longer gesture splits into records";
    case Kind::NotBase64:
      return "the points blob is not base64";
    case Kind::UnknownVersion:
      return "unknown points layout version " + std::to_string(unsigned{version});
    case Kind::EndsMidPoint:
      return "the points blob ends mid-point";
  }
  return "a stroke record holds at least one point";
}

}  // namespace corvane::ink_codec
