// UTC instants as fixed-width text "YYYY-MM-DDTHH:MM:SS.mmmZ". Because the
// form runs from the most to the least significant field, comparing two
// timestamps as text orders them in time. Plain value.
#pragma once

#include <chrono>
#include <compare>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/json/json.hpp"

namespace corvane::protocol {

class Timestamp {
 public:
  // The text that stands for a time that cannot be formatted.
  static constexpr std::string_view fallback = "1970-01-01T00:00:00.000Z";

  Timestamp() : text_(fallback) {}
  // Keeps the text unchanged: reading never parses or validates it.
  explicit Timestamp(std::string text) : text_(std::move(text)) {}

  static Timestamp now();
  // The instant in UTC, milliseconds truncated; instants outside the years
  // 0000 to 9999 give the fallback text.
  static Timestamp at(std::chrono::sys_time<std::chrono::nanoseconds> instant);
  // `local` is a wall-clock time at the given offset from UTC.
  static Timestamp at(std::chrono::local_time<std::chrono::nanoseconds> local,
                      std::chrono::minutes utc_offset);
  static Timestamp ago(std::chrono::nanoseconds duration);

  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  std::string text_;
};

std::string debug(const Timestamp& t);

}  // namespace corvane::protocol

// A bare JSON string; its text is kept as read, never parsed.
template <>
struct corvane::json::StringWrapper<corvane::protocol::Timestamp> : std::true_type {};
