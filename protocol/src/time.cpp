/*
 * Stores a Timestamp in one word, bits_, as either milliseconds since 1970 or a pointer to an
 * owned string, with timed() telling them apart. Text in the exact fixed form becomes milliseconds
 * through millis_of and is rebuilt by text_of; other text is kept byte for byte, so it is written
 * as it was read. Clock readings enter through at(), which works in UTC.
 */
#include "corvane/protocol/time.hpp"

#include "corvane/protocol/ids.hpp"

#include <array>
#include <optional>

namespace corvane::protocol {
namespace {

using namespace std::chrono;

// Whole-nanosecond instants span the years 1677 to 2262, so every one of them
// has a four-digit year; only arithmetic on them can overflow.
sys_time<nanoseconds> now_ns() { return time_point_cast<nanoseconds>(system_clock::now()); }

constexpr std::int64_t kDayMillis = 86'400'000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (Howard Hinnant's algorithms, for the years 0000 to 9999 here).
constexpr std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end. For 1970-01-01, y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  int year;
  unsigned month, day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates towards zero, so negative values are shifted first to round down to the era
  // that contains them.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2)), m, d};
}

// The first and the last millisecond of the years 0000 to 9999.
constexpr std::int64_t kFirst = days_from_civil(0, 1, 1) * kDayMillis;
constexpr std::int64_t kLast = days_from_civil(10000, 1, 1) * kDayMillis - 1;

constexpr bool leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
constexpr unsigned days_in(int y, unsigned m) {
  // February 29 is settled below before the table is used. The month must be 1 to 12, as m - 1 is
  // the index.
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// The milliseconds of a text in the fixed form naming a real instant, else
// none (another text, or a form that would not read back the same).
std::optional<std::int64_t> millis_of(std::string_view t) {
  // The length is checked first because the loop and num index t without bounds checks.
  if (t.size() != Timestamp::kWidth) return std::nullopt;
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i]) return std::nullopt;
  }
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2),
            ms = num(20, 3);
  // The month is tested before days_in uses it as an index. A second of 60 is refused here, so
  // such a text is kept as a string.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || s > 59) {
    return std::nullopt;
  }
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kDayMillis +
         ((h * 60 + mi) * 60 + s) * std::int64_t{1000} + ms;
}

// The fixed form of milliseconds within the years 0000 to 9999.
std::array<char, Timestamp::kWidth> text_of(std::int64_t millis) {
  // Rounds down for times before 1970: -1 ms gives day -1 and a rest of 86,399,999, which is
  // 23:59:59.999 on 1969-12-31.
  const std::int64_t days = (millis >= 0 ? millis : millis - (kDayMillis - 1)) / kDayMillis;
  std::int64_t rest = millis - days * kDayMillis;
  const Civil date = civil_from_days(days);
  std::array<char, Timestamp::kWidth> out;
  const auto put = [&](std::size_t at, std::size_t n, std::int64_t v) {
    // Digits are filled from the right, which pads with zeros: 5 in two places becomes 05.
    for (std::size_t i = at + n; i-- > at;) {
      out[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(0, 4, date.year);
  out[4] = '-';
  put(5, 2, date.month);
  out[7] = '-';
  put(8, 2, date.day);
  out[10] = 'T';
  put(11, 2, rest / 3'600'000);
  rest %= 3'600'000;
  out[13] = ':';
  put(14, 2, rest / 60'000);
  rest %= 60'000;
  out[16] = ':';
  put(17, 2, rest / 1000);
  out[19] = '.';
  put(20, 3, rest % 1000);
  out[23] = 'Z';
  return out;
}

}  // namespace

Timestamp::Timestamp(std::string_view text) {
  if (const auto millis = millis_of(text)) {
    bits_ = of_millis(*millis);
  } else {
    bits_ = reinterpret_cast<std::uint64_t>(new std::string(text));
  }
}

Timestamp::Timestamp(const Timestamp& other)
    : bits_(other.timed() ? other.bits_ : reinterpret_cast<std::uint64_t>(new std::string(other.held()))) {}

Timestamp& Timestamp::operator=(const Timestamp& other) {
  // Copying into a temporary first leaves this value untouched if the allocation throws. The
  // temporary must reach the move assignment; this overload would call itself.
  if (this != &other) *this = Timestamp(other);
  return *this;
}

Timestamp::~Timestamp() {
  if (!timed()) delete reinterpret_cast<std::string*>(bits_);
}

Timestamp Timestamp::at(sys_time<nanoseconds> instant) {
  // floor rounds to the earlier millisecond on both sides of 1970, so -1 ns becomes -1 ms rather
  // than 0.
  const std::int64_t millis = floor<milliseconds>(instant).time_since_epoch().count();
  Timestamp t;
  if (millis >= kFirst && millis <= kLast) t.bits_ = of_millis(millis);
  return t;
}

Timestamp Timestamp::at(local_time<nanoseconds> local, minutes utc_offset) {
  nanoseconds::rep offset = 0, utc = 0;
  // UTC is local time minus the offset: 12:00 at +120 minutes is 10:00. The product must come
  // first because the subtraction uses it, and an overflow in either gives a default Timestamp.
  if (__builtin_mul_overflow(utc_offset.count(), nanoseconds::rep{60'000'000'000}, &offset) ||
      __builtin_sub_overflow(local.time_since_epoch().count(), offset, &utc))
    return Timestamp{};
  return at(sys_time<nanoseconds>{nanoseconds{utc}});
}

Timestamp Timestamp::now() { return at(now_ns()); }

Timestamp Timestamp::ago(nanoseconds duration) {
  nanoseconds::rep earlier = 0;
  if (__builtin_sub_overflow(now_ns().time_since_epoch().count(), duration.count(), &earlier))
    return Timestamp{};
  return at(sys_time<nanoseconds>{nanoseconds{earlier}});
}

std::string Timestamp::text() const {
  if (!timed()) return held();
  const auto fixed = text_of(millis());
  return std::string(fixed.data(), fixed.size());
}

void Timestamp::append_to(std::string& out) const {
  if (!timed()) {
    out += held();
    return;
  }
  const auto fixed = text_of(millis());
  out.append(fixed.data(), fixed.size());
}

bool operator==(const Timestamp& a, const Timestamp& b) noexcept {
  // Two held texts have different pointers even when equal, so bits_ decides only when at least
  // one side is timed.
  if (a.timed() || b.timed()) return a.bits_ == b.bits_;
  return a.held() == b.held();
}

std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) noexcept {
  // Within the years 0000 to 9999 the fixed form's text order is its time
  // order; a held text is compared by its bytes.
  if (a.timed() && b.timed()) return a.millis() <=> b.millis();
  return a.text().compare(b.text()) <=> 0;
}

std::string debug(const Timestamp& t) { return "Timestamp(" + debug_quoted(t.text()) + ")"; }

}  // namespace corvane::protocol

void corvane::json::Codec<corvane::protocol::Timestamp>::write(Writer& w, const corvane::protocol::Timestamp& v) {
  if (!v.timed()) {
    w.string(v.held());
    return;
  }
  const auto fixed = corvane::protocol::text_of(v.millis());
  w.string(std::string_view(fixed.data(), fixed.size()));
}

corvane::json::Result<corvane::protocol::Timestamp> corvane::json::Codec<corvane::protocol::Timestamp>::read(
    Node v, ReadContext) {
  if (!v.is_string()) return std::unexpected(error::invalid_type(v, "a string"));
  // Any string is accepted, even one that is no time; the constructor then keeps it as text.
  return corvane::protocol::Timestamp(v.as_string());
}
