/*
 * Escapes the control characters of a message's payload, then lets a spdlog pattern formatter put
 * time, level and target before it and a line feed after it. Because the escaping comes first and
 * touches the payload alone, the line feed the pattern formatter adds stays a real one.
 */
#include "corvane/log/line.hpp"

#include <algorithm>

#include <spdlog/pattern_formatter.h>

namespace corvane::log {

namespace {

// Takes an unsigned char because plain char may be signed: a UTF-8 byte such as 0xe9 would then be
// negative and count as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The pattern's own formatter, given each message with its payload escaped.
class LineFormatter final : public spdlog::formatter {
 public:
  LineFormatter()
      : pattern_(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %5l %n: %v",
                                                             spdlog::pattern_time_type::utc)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const auto control = [](char c) { return is_control(static_cast<unsigned char>(c)); };
    if (std::none_of(payload.begin(), payload.end(), control)) {
      pattern_->format(msg, dest);
      return;
    }
    const std::string safe = escaped(payload);
    spdlog::details::log_msg copy = msg;
    // The message only views its text, so `safe` must live until the format call has returned.
    copy.payload = spdlog::string_view_t(safe.data(), safe.size());
    pattern_->format(copy, dest);
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  std::unique_ptr<spdlog::pattern_formatter> pattern_;
};

}  // namespace

std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_control(byte)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // The high four bits come first: 0x1b gives "1", then "b".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::unique_ptr<spdlog::formatter> line_formatter() { return std::make_unique<LineFormatter>(); }

}  // namespace corvane::log
