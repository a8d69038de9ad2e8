#include "corvane/protocol/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::protocol {
namespace {

// Random bytes from the operating system's secure generator, buffered per
// thread so that minting does not call into it for every character. Asked
// directly rather than through a library's generator, whose first use reads
// its configuration and sets up every algorithm it has: most of what a
// short-lived hook process spent minting its one batch id.
class ThreadEntropy {
 public:
  std::uint8_t next() {
    if (used_ == buffer_.size()) refill();
    return buffer_[used_++];
  }

 private:
  void refill() {
    std::size_t filled = 0;
    while (filled < buffer_.size()) {
      const ssize_t got = ::getrandom(buffer_.data() + filled, buffer_.size() - filled, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        std::fputs("the secure random generator failed\n", stderr);
        std::abort();
      }
      filled += static_cast<std::size_t>(got);
    }
    used_ = 0;
  }
  std::array<std::uint8_t, 256> buffer_{};
  std::size_t used_ = buffer_.size();
};

}  // namespace

IdText::IdText(std::string_view text) : bytes_{} {
  if (text.size() < 16) {
    std::memcpy(bytes_.data(), text.data(), text.size());
    bytes_[kTag] = static_cast<char>(text.size());
    return;
  }
  hold_copy(text);
}

void IdText::hold_copy(std::string_view text) {
  char* heap = new char[text.size()];
  std::memcpy(heap, text.data(), text.size());
  const std::uint64_t size = text.size();
  std::memcpy(bytes_.data(), &heap, sizeof heap);
  std::memcpy(bytes_.data() + 8, &size, 7);  // sizes below 2^56
  bytes_[kTag] = kOnHeap;
}

std::string_view IdText::heap_view() const noexcept {
  const char* heap = nullptr;
  std::uint64_t size = 0;
  std::memcpy(&heap, bytes_.data(), sizeof heap);
  std::memcpy(&size, bytes_.data() + 8, 7);
  return {heap, static_cast<std::size_t>(size)};
}

void IdText::release() noexcept { delete[] heap_view().data(); }

bool IdText::equal_texts(const IdText& a, const IdText& b) noexcept { return a.view() == b.view(); }

std::strong_ordering IdText::order_of_texts(const IdText& a, const IdText& b) noexcept {
  return a.view().compare(b.view()) <=> 0;
}

std::string random_suffix() {
  thread_local ThreadEntropy entropy;
  // Rejection sampling: 231 = 7 * 33 is the largest multiple of 33 below 256,
  // so every accepted byte maps to each letter with the same probability.
  constexpr std::uint8_t limit = 7 * id_alphabet.size();
  std::string suffix;
  suffix.reserve(8);
  while (suffix.size() < 8) {
    const std::uint8_t byte = entropy.next();
    if (byte < limit) suffix.push_back(id_alphabet[byte % id_alphabet.size()]);
  }
  return suffix;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane::protocol
