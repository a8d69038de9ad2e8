#include "corvane/json/writer.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

namespace corvane::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII but the quote and the backslash.
constexpr auto plain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

void newline_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// The length of the well-formed UTF-8 sequence starting at s[i] (a lead byte >= 0x80),
// or 0 when it is ill-formed; then `bad` is the length of its maximal subpart, the bytes
// that one replacement character stands for.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool fits = i + k < s.size() && byte(i + k) >= (k == 1 ? low : 0x80) &&
                      byte(i + k) <= (k == 1 ? high : 0xbf);
    if (!fits) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// `s` with each maximal subpart of an ill-formed sequence replaced by U+FFFD.
std::string well_formed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence(s, i, bad);
    if (length > 0) {
      out.append(s.data() + i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool is_well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence(s, i, bad);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

// Ill-formed UTF-8 is written as U+FFFD, one for each maximal subpart, so that every
// text written reads back.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t length = utf8_sequence(s, i, bad);
      if (length > 0) {
        i += length;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += bad;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex_digits[c >> 4];
        out += hex_digits[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde-XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  char digits[32];
  std::size_t n = 0;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The value is 0.d1..dn times ten to the k.
  const int k = exponent + 1;
  const int count = static_cast<int>(n);
  if (k > 0 && k <= 21) {
    if (count <= k) {
      out.append(digits, n);
      out.append(static_cast<std::size_t>(k - count), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(k));
      out += '.';
      out.append(digits + k, n - static_cast<std::size_t>(k));
    }
  } else if (k > -5 && k <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    char exp_buf[8];
    auto [exp_end, exp_ec] = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, k - 1);
    (void)exp_ec;
    out.append(exp_buf, exp_end);
  }
}

Writer::Writer(std::string& out, Style style) : out_(&out), style_(style) {}

Writer::Writer(Value& out) : root_(&out) { out = Value(); }

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) *out_ += ',';
  filled_.back() = true;
  if (style_ == Style::pretty) newline_indent(*out_, filled_.size());
}

void Writer::put(Value v) {
  if (open_.empty()) {
    *root_ = std::move(v);
    open_.push_back(root_);
    return;
  }
  Value& top = *open_.back();
  if (top.is_array()) {
    open_.push_back(&top.as_array().emplace_back(std::move(v)));
  } else {
    open_.push_back(&top.as_object().emplace(std::move(pending_key_), std::move(v)));
    pending_key_.clear();
  }
}

// Scalars are put and closed at once; containers stay open until their end call.
void Writer::begin_object() {
  if (root_) {
    put(Object{});
    return;
  }
  before_value();
  *out_ += '{';
  filled_.push_back(false);
}

void Writer::key(std::string_view k) {
  if (root_) {
    assert(!open_.empty() && open_.back()->is_object());
    pending_key_ = is_well_formed(k) ? std::string(k) : well_formed(k);
    return;
  }
  assert(!filled_.empty() && !after_key_);
  if (filled_.back()) *out_ += ',';
  filled_.back() = true;
  if (style_ == Style::pretty) newline_indent(*out_, filled_.size());
  append_quoted(*out_, k);
  *out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  if (root_) {
    open_.pop_back();
    return;
  }
  assert(!filled_.empty() && !after_key_);
  const bool had_members = filled_.back();
  filled_.pop_back();
  if (style_ == Style::pretty && had_members) newline_indent(*out_, filled_.size());
  *out_ += '}';
}

void Writer::begin_array() {
  if (root_) {
    put(Array{});
    return;
  }
  before_value();
  *out_ += '[';
  filled_.push_back(false);
}

void Writer::end_array() {
  if (root_) {
    open_.pop_back();
    return;
  }
  assert(!filled_.empty());
  const bool had_elements = filled_.back();
  filled_.pop_back();
  if (style_ == Style::pretty && had_elements) newline_indent(*out_, filled_.size());
  *out_ += ']';
}

void Writer::null() {
  if (root_) {
    put(Value());
    open_.pop_back();
    return;
  }
  before_value();
  *out_ += "null";
}

void Writer::boolean(bool b) {
  if (root_) {
    put(Value(b));
    open_.pop_back();
    return;
  }
  before_value();
  *out_ += b ? "true" : "false";
}

void Writer::signed_integer(std::int64_t i) {
  if (root_) {
    put(Value(i));
    open_.pop_back();
    return;
  }
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out_->append(buf, end);
}

void Writer::unsigned_integer(std::uint64_t u) {
  if (root_) {
    put(Value(u));
    open_.pop_back();
    return;
  }
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  (void)ec;
  out_->append(buf, end);
}

void Writer::number(double d) {
  if (root_) {
    put(std::isfinite(d) ? Value(d) : Value());
    open_.pop_back();
    return;
  }
  before_value();
  append_double(*out_, d);
}

void Writer::string(std::string_view s) {
  if (root_) {
    put(is_well_formed(s) ? Value(s) : Value(well_formed(s)));
    open_.pop_back();
    return;
  }
  before_value();
  append_quoted(*out_, s);
}

void Writer::value(const Value& v) {
  if (root_) {
    put(v);
    open_.pop_back();
    return;
  }
  value_at(v);
}

// Depth is bounded: values read from text nest below max_depth levels.
void Writer::value_at(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: null(); break;
    case Value::Kind::boolean: boolean(v.as_bool()); break;
    case Value::Kind::integer: signed_integer(v.as_int64()); break;
    case Value::Kind::unsigned_integer: unsigned_integer(v.as_uint64()); break;
    case Value::Kind::floating: number(v.as_double()); break;
    case Value::Kind::string: string(v.as_string()); break;
    case Value::Kind::array:
      begin_array();
      for (const Value& e : v.as_array()) value_at(e);
      end_array();
      break;
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value_at(e);
      }
      end_object();
      break;
  }
}

}  // namespace corvane::json
