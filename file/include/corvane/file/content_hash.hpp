// Content hashes: the lowercase hexadecimal SHA-256 of some bytes, by which
// blobs, file views and quoted sections are named. `hash` is pure and safe
// from any thread; a `ContentHasher` belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct SHA256state_st;

namespace corvane::file {

// 64 lowercase hexadecimal characters.
std::string hash(std::string_view bytes);
std::string hash(std::span<const std::uint8_t> bytes);

// The same digest fed piece by piece, for contents too large to hold at once.
// Move-only: it owns a digest context; a moved-from hasher may only be
// assigned to or destroyed.
class ContentHasher {
 public:
  ContentHasher();
  ContentHasher(ContentHasher&&) noexcept;
  ContentHasher& operator=(ContentHasher&&) noexcept;
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;
  ~ContentHasher();

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);

  // The hash of everything fed since construction or the last `finish`;
  // the hasher then starts over with no bytes.
  std::string finish();

 private:
  struct ContextDeleter {
    void operator()(SHA256state_st* context) const noexcept;
  };
  std::unique_ptr<SHA256state_st, ContextDeleter> context_;
};

// Reads `in` to its end in chunks and hashes what it read. Absent when the
// stream does not reach its end: it was already failed (a file that did not
// open) or a read went wrong.
std::optional<std::string> hash_stream(std::istream& in);

}  // namespace corvane::file
