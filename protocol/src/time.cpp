#include "corvane/protocol/time.hpp"

#include "corvane/protocol/ids.hpp"

#include <cstdio>

namespace corvane::protocol {
namespace {

using namespace std::chrono;

// Whole-nanosecond instants span the years 1677 to 2262, so every one of them
// has a four-digit year; only arithmetic on them can overflow.
sys_time<nanoseconds> now_ns() { return time_point_cast<nanoseconds>(system_clock::now()); }

}  // namespace

Timestamp Timestamp::at(sys_time<nanoseconds> instant) {
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<milliseconds>(instant - day)};
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                              static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                              static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                              static_cast<int>(clock.minutes().count()),
                              static_cast<int>(clock.seconds().count()),
                              static_cast<int>(clock.subseconds().count()));
  if (n != 24) return Timestamp{};
  return Timestamp(std::string(text, 24));
}

Timestamp Timestamp::at(local_time<nanoseconds> local, minutes utc_offset) {
  nanoseconds::rep offset = 0, utc = 0;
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

std::string debug(const Timestamp& t) { return "Timestamp(" + debug_quoted(t.text()) + ")"; }

}  // namespace corvane::protocol
