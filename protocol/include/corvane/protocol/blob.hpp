// The kind word of an object's content, and a reference to a stored blob.
// Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "corvane/json/json.hpp"

namespace corvane::protocol {

// Names what kind of content an object holds ("text", "canvas", ...). Any
// text is accepted.
class ObjectKind {
 public:
  ObjectKind() = default;
  explicit ObjectKind(std::string word) : word_(std::move(word)) {}
  const std::string& text() const noexcept { return word_; }
  friend bool operator==(const ObjectKind&, const ObjectKind&) = default;
  friend auto operator<=>(const ObjectKind&, const ObjectKind&) = default;

 private:
  std::string word_;
};

// One blob of the blob store, named by its content hash.
struct BlobRef {
  std::string hash;
  std::string media_type;
  std::uint64_t size = 0;
  friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

}  // namespace corvane::protocol

template <>
struct corvane::json::StringWrapper<corvane::protocol::ObjectKind> : std::true_type {};

template <>
struct corvane::json::Record<corvane::protocol::BlobRef> {
  using T = corvane::protocol::BlobRef;
  static constexpr std::string_view name = "BlobRef";
  static constexpr auto members = Table{
      required("hash", &T::hash),
      required("media_type", &T::media_type),
      required("size", &T::size),
  };
};
