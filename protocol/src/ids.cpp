#include "corvane/protocol/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace corvane::protocol {
namespace {

// Random bytes from the operating system's secure generator, buffered per
// thread so that minting does not call into it for every character.
class ThreadEntropy {
 public:
  std::uint8_t next() {
    if (used_ == buffer_.size()) refill();
    return buffer_[used_++];
  }

 private:
  void refill() {
    if (RAND_bytes(buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
      std::fputs("the secure random generator failed\n", stderr);
      std::abort();
    }
    used_ = 0;
  }
  std::array<std::uint8_t, 256> buffer_{};
  std::size_t used_ = buffer_.size();
};

}  // namespace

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
