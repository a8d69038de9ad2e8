/*
 * Builds the kit's errors and their wording. The makers in `error` put a key, a word or a found
 * value into one sentence, and `describe` words a found value alike for a `Value` and a `Node`. As
 * an error passes outward, each `inside` call puts one step in front of its path, and `located`
 * joins message and path into one text.
 */
#include "corvane/json/error.hpp"

#include <string>

#include "corvane/json/document.hpp"
#include "corvane/json/value.hpp"
#include "corvane/json/writer.hpp"

namespace corvane::json {

Error Error::inside(std::string_view key) && {
  // A JSON Pointer step: "~" and "/" in a key are escaped as "~0" and "~1".
  std::string step = "/";
  // One pass over the key, so the "~" an escape brings in is not escaped again: "a/b" becomes
  // "/a~1b", never "/a~01b".
  for (char c : key) {
    if (c == '~') {
      step += "~0";
    } else if (c == '/') {
      step += "~1";
    } else {
      step += c;
    }
  }
  // Steps go in front because the innermost is added first: `inside(2)`, then `inside("items")`,
  // gives "/items/2".
  path.insert(0, step);
  return std::move(*this);
}

Error Error::inside(std::size_t index) && {
  path.insert(0, "/" + std::to_string(index));
  return std::move(*this);
}

// An empty path means no step was added, so the message stands alone.
std::string Error::located() const { return path.empty() ? message : message + " (at " + path + ")"; }

}  // namespace corvane::json

namespace corvane::json::error {

namespace {

Error sentence(std::string text) { return Error{std::move(text)}; }

std::string backticked(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

}  // namespace

Error missing_field(std::string_view key) {
  return sentence("missing field " + backticked(key));
}

Error duplicate_field(std::string_view key) {
  return sentence("duplicate field " + backticked(key));
}

Error unknown_variant(std::string_view word, std::span<const std::string_view> names) {
  std::string text = "unknown variant " + backticked(word) + ", expected ";
  switch (names.size()) {
    case 0:
      text += "there are no variants";
      break;
    case 1:
      text += backticked(names[0]);
      break;
    case 2:
      text += backticked(names[0]) + " or " + backticked(names[1]);
      break;
    // Three names or more are listed with commas alone: "one of `a`, `b`, `c`".
    default:
      text += "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += backticked(names[i]);
      }
  }
  return sentence(std::move(text));
}

namespace {

// Both kinds of value read alike; strings differ only in how they are held.
template <class V>
std::string described(const V& found) {
  switch (found.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::integer:
      return "integer `" + std::to_string(found.as_int64()) + "`";
    case Value::Kind::unsigned_integer:
      return "integer `" + std::to_string(found.as_uint64()) + "`";
    case Value::Kind::floating: {
      std::string text = "floating point `";
      // Keeps a float apart from an integer in the message: 1.0 reads "floating point `1.0`",
      // while 1 reads "integer `1`".
      append_double(text, found.as_double());
      text += '`';
      return text;
    }
    case Value::Kind::string: {
      std::string text = "string ";
      // Quoted and escaped as JSON, so ill-formed bytes in the found string come out as U+FFFD.
      append_quoted(text, found.as_string());
      return text;
    }
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return "null";
}

}  // namespace

std::string describe(const Value& found) { return described(found); }
std::string describe(Node found) { return described(found); }

Error invalid_type(const Value& found, std::string_view expected) {
  std::string text = "invalid type: " + describe(found) + ", expected ";
  text += expected;
  return sentence(std::move(text));
}

Error invalid_type(Node found, std::string_view expected) {
  std::string text = "invalid type: " + describe(found) + ", expected ";
  text += expected;
  return sentence(std::move(text));
}

Error invalid_integer(std::int64_t n, std::string_view expected) {
  std::string text = "invalid value: integer `" + std::to_string(n) + "`, expected ";
  text += expected;
  return sentence(std::move(text));
}

// Separate from the signed overload so that values above the signed range print as they are:
// 18446744073709551615, not -1.
Error invalid_integer(std::uint64_t n, std::string_view expected) {
  std::string text = "invalid value: integer `" + std::to_string(n) + "`, expected ";
  text += expected;
  return sentence(std::move(text));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  std::string text = "invalid length " + std::to_string(n) + ", expected ";
  text += expected;
  return sentence(std::move(text));
}

Error no_untagged_match(std::string_view name) {
  std::string text = "data did not match any variant of untagged enum ";
  text += name;
  return sentence(std::move(text));
}

Error nul_in_name() { return sentence("a path or an identifier holds a NUL character"); }

// Compares the message alone, so the error is still recognized after `inside` has added steps to
// its path.
bool is_nul_in_name(const Error& e) { return e.message == nul_in_name().message; }

}  // namespace corvane::json::error
