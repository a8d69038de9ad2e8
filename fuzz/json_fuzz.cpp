// Fuzz target: reading JSON. Whatever bytes arrive, the fast tokenizer and
// the strict reader read them alike (the same value, or the same sentence),
// a text read where it stands reads as its copy does and is left as it was,
// and a value read is written as a text that reads back as the same value
// and is written the same way again. Counting the outermost array without
// holding the text agrees with reading it: the same sentence, or the number
// of entries of the array read (0 for any other value).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/json/counting.hpp"
#include "corvane/json/json.hpp"

namespace {

namespace json = corvane::json;

[[noreturn]] void report(const char* what, std::string_view text, const std::string& one, const std::string& other) {
  std::fprintf(stderr, "json: %s\n--- input\n%.*s\n--- one\n%s\n--- other\n%s\n", what, static_cast<int>(text.size()),
               text.data(), one.c_str(), other.c_str());
  std::abort();
}

// What a reading gave, as text: the value written, or its sentence.
template <class Read>
std::string outcome(const Read& read) {
  if (!read) return "error: " + read.error().message;
  return json::write(json::Value(*read));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Document fast_doc;
  const std::string fast = outcome(json::parse(text, fast_doc));
  json::Document strict_doc;
  const std::string strict = outcome(json::detail::parse_strict(text, strict_doc));
  if (fast != strict) report("the fast tokenizer and the strict reader differ", text, fast, strict);

  std::string held(text);
  json::Document in_place_doc;
  const std::string in_place = outcome(json::parse_in_place(held, in_place_doc));
  if (in_place != fast) report("a text read where it stands reads otherwise", text, in_place, fast);
  if (held != text) report("a text read where it stands was changed", text, held, std::string(text));

  const auto value = json::parse(text);
  if (outcome(value) != fast) report("a value read reads otherwise than a document", text, outcome(value), fast);

  const auto counted = json::outer_array_size(text);
  const std::string count = counted ? std::to_string(*counted) : "error: " + counted.error().message;
  const std::string entries = !value ? "error: " + value.error().message
                              : value->is_array() ? std::to_string(value->as_array().size())
                                                  : "0";
  if (count != entries) report("counting the outer array disagrees with reading it", text, count, entries);

  if (!value) return 0;
  const std::string written = json::write(*value);
  const auto again = json::parse(written);
  if (!again) report("a value written does not read back", text, written, again.error().message);
  if (!(*again == *value)) report("a value written reads back as another", text, written, json::write(*again));
  if (json::write(*again) != written) report("a value written is written otherwise again", text, written, json::write(*again));
  return 0;
}
