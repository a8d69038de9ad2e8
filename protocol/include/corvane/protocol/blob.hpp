// The kind word of an object's content, and a reference to a stored blob.
// Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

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
