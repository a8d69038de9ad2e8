// `Writer`: streams JSON text straight into one std::string, compact or pretty
// (two-space indent), or builds a `Value` with the same calls. Codecs write through it;
// hand-written codecs call begin_object/key/.../end_object and the writer places commas,
// colons and indentation. The target string or value must outlive the writer.
// Not copyable; one writer per thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/value.hpp"

namespace corvane::json {

enum class Style { compact, pretty };

class Writer {
 public:
  // Writes text into `out` (appending).
  explicit Writer(std::string& out, Style style = Style::compact);
  // Builds one value into `out` (replacing it).
  explicit Writer(Value& out);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  // The key of the next member; must be followed by exactly one value.
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool b);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void integer(I i) {
    if constexpr (std::is_signed_v<I>) {
      signed_integer(static_cast<std::int64_t>(i));
    } else {
      unsigned_integer(static_cast<std::uint64_t>(i));
    }
  }
  // Non-finite numbers are written as null.
  void number(double d);
  void string(std::string_view s);
  void value(const Value& v);

 private:
  void signed_integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void before_value();
  void put(Value v);
  void value_at(const Value& v);

  std::string* out_ = nullptr;
  Style style_ = Style::compact;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> filled_;
  bool after_key_ = false;

  // Value-building mode.
  Value* root_ = nullptr;
  std::vector<Value*> open_;
  std::string pending_key_;
};

// Appends `s` as a JSON string literal (quotes included), escaped minimally. Ill-formed
// UTF-8 is written as U+FFFD, one for each maximal subpart, so every text written reads
// back; strings and keys put into a `Value` are repaired the same way.
void append_quoted(std::string& out, std::string_view s);
// Appends the shortest text that reads back as `d` and stays a float: "1.0", "0.25",
// "1e21", "1.5e-7". Non-finite values append "null".
void append_double(std::string& out, double d);

}  // namespace corvane::json
