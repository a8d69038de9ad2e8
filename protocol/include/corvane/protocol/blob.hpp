// The kind word of an object's content, and a reference to a stored blob.
// Plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <utility>

#include "corvane/json/json.hpp"

namespace corvane::protocol {

// Names what kind of content an object holds ("text", "canvas", ...). Any
// text is accepted. One pointer: the kind words of content are shared by
// every kind that holds one; any other word is a copy of its own.
class ObjectKind {
 public:
  ObjectKind() noexcept;
  explicit ObjectKind(std::string word);
  ObjectKind(const ObjectKind& other) : word_(other.owned() ? own(other.text()) : other.word_) {}
  ObjectKind(ObjectKind&& other) noexcept : word_(std::exchange(other.word_, ObjectKind().word_)) {}
  ObjectKind& operator=(ObjectKind other) noexcept {
    std::swap(word_, other.word_);
    return *this;
  }
  ~ObjectKind() {
    if (owned()) delete &text();
  }

  const std::string& text() const noexcept {
    return *reinterpret_cast<const std::string*>(word_ & ~std::uintptr_t{1});
  }
  friend bool operator==(const ObjectKind& a, const ObjectKind& b) noexcept {
    return a.word_ == b.word_ || a.text() == b.text();
  }
  friend std::strong_ordering operator<=>(const ObjectKind& a, const ObjectKind& b) noexcept {
    return a.text().compare(b.text()) <=> 0;
  }

 private:
  friend class ObjectContent;
  // A shared word's address, or an own copy's with the lowest bit set.
  bool owned() const noexcept { return (word_ & 1u) != 0; }
  static std::uintptr_t own(const std::string& word) {
    return reinterpret_cast<std::uintptr_t>(new std::string(word)) | 1u;
  }
  std::uintptr_t word_;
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
