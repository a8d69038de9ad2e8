// UTC instants as fixed-width text "YYYY-MM-DDTHH:MM:SS.mmmZ". Because the
// form runs from the most to the least significant field, comparing two
// timestamps as text orders them in time. Plain value.
//
// Held in eight bytes: a text in that form naming a real instant of the
// years 0000 to 9999 as its milliseconds since the epoch; any other text,
// kept exactly as read, on the heap. A text and its time convert both ways,
// so the two forms never hold the same text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/json/json.hpp"

namespace corvane::protocol {
class Timestamp;
}  // namespace corvane::protocol

template <>
struct corvane::json::Codec<corvane::protocol::Timestamp>;

namespace corvane::protocol {

class Timestamp {
 public:
  // The text that stands for a time that cannot be formatted.
  static constexpr std::string_view fallback = "1970-01-01T00:00:00.000Z";
  // The length of a text in the fixed form.
  static constexpr std::size_t kWidth = 24;

  Timestamp() noexcept : bits_(of_millis(0)) {}
  // Keeps the text unchanged: reading never refuses or alters it.
  explicit Timestamp(std::string_view text);
  Timestamp(const Timestamp& other);
  Timestamp(Timestamp&& other) noexcept : bits_(std::exchange(other.bits_, of_millis(0))) {}
  Timestamp& operator=(const Timestamp& other);
  Timestamp& operator=(Timestamp&& other) noexcept {
    std::swap(bits_, other.bits_);
    return *this;
  }
  ~Timestamp();

  static Timestamp now();
  // The instant in UTC, milliseconds truncated; instants outside the years
  // 0000 to 9999 give the fallback text.
  static Timestamp at(std::chrono::sys_time<std::chrono::nanoseconds> instant);
  // `local` is a wall-clock time at the given offset from UTC.
  static Timestamp at(std::chrono::local_time<std::chrono::nanoseconds> local,
                      std::chrono::minutes utc_offset);
  static Timestamp ago(std::chrono::nanoseconds duration);

  std::string text() const;
  // Appends the text to `out`.
  void append_to(std::string& out) const;

  friend bool operator==(const Timestamp& a, const Timestamp& b) noexcept;
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) noexcept;

 private:
  friend struct json::Codec<Timestamp>;

  // Milliseconds m are held as 2m + 1 (an odd word); a pointer to the heap's
  // std::string, always even, as it stands.
  static constexpr std::uint64_t of_millis(std::int64_t millis) noexcept {
    return (static_cast<std::uint64_t>(millis) << 1) | 1u;
  }
  bool timed() const noexcept { return (bits_ & 1u) != 0; }
  std::int64_t millis() const noexcept { return static_cast<std::int64_t>(bits_) >> 1; }
  const std::string& held() const noexcept { return *reinterpret_cast<const std::string*>(bits_); }

  std::uint64_t bits_;
};

std::string debug(const Timestamp& t);

}  // namespace corvane::protocol

// A bare JSON string; its text is kept as read, never refused.
template <>
struct corvane::json::Codec<corvane::protocol::Timestamp> {
  static void write(Writer& w, const corvane::protocol::Timestamp& v);
  static Result<corvane::protocol::Timestamp> read(Node v, ReadContext);
};
