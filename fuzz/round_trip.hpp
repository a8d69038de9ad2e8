// The property the fuzz targets of outside messages share: whatever text
// arrives, a value read from it is written as a text that reads back as the
// same value, and that value is written the same way again. A text that is
// not read is refused with an error value, which is all that is asked of it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/json/json.hpp"

namespace corvane::fuzz {

[[noreturn]] inline void report(const char* kind, const char* what, std::string_view text, const std::string& one,
                                const std::string& other) {
  std::fprintf(stderr, "%s: %s\n--- input\n%.*s\n--- one\n%s\n--- other\n%s\n", kind, what,
               static_cast<int>(text.size()), text.data(), one.c_str(), other.c_str());
  std::abort();
}

// `read(text)` gives an expected value whose error has a `message`; `write`
// gives the value's text.
template <class Read, class Write>
void round_trip(const char* kind, std::string_view text, Read read, Write write) {
  const auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  const auto again = read(written);
  if (!again) report(kind, "a value written does not read back", text, written, again.error().message);
  if (!(*again == *first)) report(kind, "a value written reads back as another", text, written, write(*again));
  if (write(*again) != written) report(kind, "a value written is written otherwise again", text, written, write(*again));
}

// The same through the JSON kit's reading and writing of `T`.
template <class T>
void round_trip(const char* kind, std::string_view text) {
  round_trip(kind, text, [](std::string_view t) { return json::from_text<T>(t); },
             [](const T& value) { return json::to_text(value); });
}

}  // namespace corvane::fuzz
