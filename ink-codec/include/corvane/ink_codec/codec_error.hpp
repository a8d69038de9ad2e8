// Why a stroke could not be encoded or a points blob could not be read.
// A plain value; its `message` is the sentence shown to whoever sent the
// stroke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::ink_codec {

// The largest number of points one stroke may hold.
inline constexpr std::size_t kMaxPoints = 600;

struct CodecError {
  enum class Kind : std::uint8_t {
    Empty,           // no point at all
    OverCap,         // more than kMaxPoints points; `count` says how many
    NotBase64,       // the blob is not canonical base64
    UnknownVersion,  // the layout byte is not 1; `version` holds it
    EndsMidPoint,    // the bytes stop inside a point (or hold nothing)
  };

  Kind kind = Kind::Empty;
  std::size_t count = 0;      // OverCap only
  std::uint8_t version = 0;   // UnknownVersion only

  static CodecError empty() { return {Kind::Empty}; }
  static CodecError over_cap(std::size_t count) { return {Kind::OverCap, count}; }
  static CodecError not_base64() { return {Kind::NotBase64}; }
  static CodecError unknown_version(std::uint8_t version) {
    return {Kind::UnknownVersion, 0, version};
  }
  static CodecError ends_mid_point() { return {Kind::EndsMidPoint}; }

  // The one-sentence, lower-case text of the failure.
  std::string message() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;
};

}  // namespace corvane::ink_codec
