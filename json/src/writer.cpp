#include "corvane/json/writer.hpp"

#include "corvane/json/packed.hpp"
#include "corvane/json/parse.hpp"
#include "corvane/json/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace corvane::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII but the quote and the backslash.
constexpr auto plain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

// Copies the bytes from `p` on that can be written as they are (not a control character,
// the quote, the backslash or a byte of a multi-byte sequence) to `to`, up to `last`;
// returns where the run ends in both. Eight bytes are tested and stored at a time, so `to`
// needs 8 bytes of room past the run. A byte is flagged when it is below 0x20, equal to
// '"' or '\\', or has its high bit set; a borrow only ever flags bytes above a truly
// flagged one.
std::pair<const char*, char*> copy_plain_run(const char* p, const char* last, char* to) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t high = 0x8080808080808080u;
  while (last - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    std::memcpy(to, &x, sizeof x);
    const std::uint64_t quote = x ^ (ones * '"');
    const std::uint64_t backslash = x ^ (ones * '\\');
    const std::uint64_t flagged = ((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) |
                                  ((backslash - ones) & ~backslash) | x;
    const std::uint64_t found = flagged & high;
    if (found != 0) {
      std::size_t plain_bytes;
      if constexpr (std::endian::native == std::endian::little) {
        plain_bytes = static_cast<std::size_t>(std::countr_zero(found) >> 3);
      } else {
        plain_bytes = static_cast<std::size_t>(std::countl_zero(found) >> 3);
      }
      return {p + plain_bytes, to + plain_bytes};
    }
    p += 8;
    to += 8;
  }
  while (p < last && plain[static_cast<unsigned char>(*p)]) *to++ = *p++;
  return {p, to};
}

// Writes the shortest text that reads back as `d` and stays a float at `to` (32 bytes of
// room), returning its end.
char* write_double(char* to, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(to, "null", 4);
    return to + 4;
  }
  // An integral value below 2^53 is its integer's digits: doubles that close are at most
  // one apart, so no shorter digits read back as it.
  if (std::fabs(d) < 9007199254740992.0) {
    const auto i = static_cast<std::int64_t>(d);
    if (static_cast<double>(i) == d) {
      if (i == 0 && std::signbit(d)) *to++ = '-';
      to = std::to_chars(to, to + 24, i).ptr;
      std::memcpy(to, ".0", 2);
      return to + 2;
    }
  }
  // Shortest round-trip digits in scientific form: "-d.ddde-XX".
  char buf[32];
  const char* const sci_end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    *to++ = '-';
    ++p;
  }
  char digits[24];
  std::size_t n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // past 'e'
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, sci_end, exponent);
  // The value is 0.d1..dn times ten to the k.
  const int k = exponent + 1;
  const int count = static_cast<int>(n);
  if (k > 0 && k <= 21) {
    if (count <= k) {
      std::memcpy(to, digits, n);
      to += n;
      std::memset(to, '0', static_cast<std::size_t>(k - count));
      to += k - count;
      std::memcpy(to, ".0", 2);
      return to + 2;
    }
    std::memcpy(to, digits, static_cast<std::size_t>(k));
    to += k;
    *to++ = '.';
    std::memcpy(to, digits + k, n - static_cast<std::size_t>(k));
    return to + (n - static_cast<std::size_t>(k));
  }
  if (k > -5 && k <= 0) {
    *to++ = '0';
    *to++ = '.';
    std::memset(to, '0', static_cast<std::size_t>(-k));
    to += -k;
    std::memcpy(to, digits, n);
    return to + n;
  }
  *to++ = digits[0];
  if (n > 1) {
    *to++ = '.';
    std::memcpy(to, digits + 1, n - 1);
    to += n - 1;
  }
  *to++ = 'e';
  return std::to_chars(to, to + 8, k - 1).ptr;
}

// Output buffers lent to writers: a bounded one per thread (per nesting level), and for a
// text that outgrows it, the process's spare.
//
// What a thread's buffer keeps between writings; a larger text moves to the spare.
constexpr std::size_t kept_output = std::size_t(256) << 10;
// The spare is kept for texts up to this size, so that writing large texts one after
// another (checkpoints) does not map fresh memory each time.
constexpr std::size_t spare_output = std::size_t(64) << 20;

// The buffers of this thread: the first `used` are lent out.
struct BufferPool {
  std::vector<std::unique_ptr<std::string>> buffers;
  std::size_t used = 0;
};

BufferPool& buffer_pool() {
  thread_local BufferPool pool;
  return pool;
}

struct SpareText {
  std::mutex mutex;
  std::string text;
};

SpareText& spare_text_buffer() {
  static SpareText spare;
  return spare;
}

std::string* lend_buffer() {
  BufferPool& pool = buffer_pool();
  if (pool.used == pool.buffers.size()) pool.buffers.push_back(std::make_unique<std::string>());
  return pool.buffers[pool.used++].get();
}

// Takes back the last buffer lent: one grown past what a thread keeps goes to the spare
// when it is the larger, else is freed.
void return_buffer(std::string& buffer) {
  if (buffer.capacity() > kept_output) {
    if (buffer.capacity() <= spare_output) {
      SpareText& spare = spare_text_buffer();
      const std::lock_guard lock(spare.mutex);
      if (buffer.capacity() > spare.text.capacity()) spare.text.swap(buffer);
    }
    std::string().swap(buffer);  // freed here, outside the lock
  }
  --buffer_pool().used;
}

// Sets the size of `buffer` to `size`, or more when its capacity allows, keeping its bytes.
void resize_buffer(std::string& buffer, std::size_t size) {
  const auto keep = [](char*, std::size_t n) { return n; };
  buffer.resize_and_overwrite(size, keep);
  buffer.resize_and_overwrite(buffer.capacity(), keep);
}

}  // namespace

std::size_t detail::scratch_writer_bytes() {
  std::size_t bytes = 0;
  for (const auto& buffer : buffer_pool().buffers) bytes += buffer->capacity();
  return bytes;
}

std::size_t detail::spare_writer_bytes() {
  SpareText& spare = spare_text_buffer();
  const std::lock_guard lock(spare.mutex);
  // Beyond what an empty string holds in place.
  return spare.text.capacity() - std::string().capacity();
}

void detail::release_spare_writer() {
  std::string text;
  SpareText& spare = spare_text_buffer();
  const std::lock_guard lock(spare.mutex);
  text.swap(spare.text);
}

void append_quoted(std::string& out, std::string_view s) {
  Writer w(out);
  w.string(s);
}

void append_double(std::string& out, double d) {
  char buf[32];
  out.append(buf, write_double(buf, d));
}

Writer::Writer(std::string& out, Style style) : out_(&out), style_(style), buffer_(lend_buffer()) {
  at_ = buffer_->data();
  end_ = at_ + buffer_->size();
}

Writer::Writer(std::vector<Piece>& pieces, Style style) : pieces_(&pieces), style_(style), buffer_(&piece_) {
  at_ = end_ = piece_.data();
}

Writer::Writer(Value& out) : root_(&out) { out = Value(); }

Writer::~Writer() {
  try {
    finish();
  } catch (...) {
    // The target could not take the text; the buffer went back all the same.
  }
}

void Writer::finish() {
  if (buffer_ == nullptr) return;
  std::string& buffer = *std::exchange(buffer_, nullptr);
  const auto used = static_cast<std::size_t>(at_ - buffer.data());
  at_ = end_ = nullptr;
  if (pieces_ != nullptr) {
    buffer.resize(used);
    if (used > 0) pieces_->emplace_back(std::move(buffer));
    return;
  }
  struct GiveBack {
    std::string& buffer;
    ~GiveBack() { return_buffer(buffer); }
  } give_back{buffer};
  // A large text goes to an empty target as it stands rather than as a copy:
  // its bytes are not held twice, and what was the spare leaves with it, to
  // be freed with the text (a large greeting for a lagging client is then
  // not kept for the whole process's life).
  if (out_->empty() && buffer.capacity() > kept_output) {
    buffer.resize(used);
    out_->swap(buffer);
    return;
  }
  out_->append(buffer.data(), used);
}

void Writer::grow(std::size_t n) {
  const std::size_t used = static_cast<std::size_t>(at_ - buffer_->data());
  if (pieces_ != nullptr) {
    // The piece is full: it goes as it stands, and the text goes on in a new one.
    piece_.resize(used);
    if (used > 0) pieces_->emplace_back(std::move(piece_));
    piece_ = std::string();
    resize_buffer(piece_, std::max(n, next_piece_));
    next_piece_ = std::min(kPiece, 2 * next_piece_);
    at_ = piece_.data();
    end_ = at_ + piece_.size();
    return;
  }
  const std::size_t size = std::max({used + n, 2 * buffer_->size(), std::size_t(1024)});
  if (size > kept_output && buffer_->capacity() <= kept_output) {
    // A large text: continue in the process's spare, unless another writer holds it.
    std::string large;
    {
      SpareText& spare = spare_text_buffer();
      const std::lock_guard lock(spare.mutex);
      large.swap(spare.text);
    }
    resize_buffer(large, size);
    std::memcpy(large.data(), buffer_->data(), used);
    buffer_->swap(large);
  } else {
    resize_buffer(*buffer_, size);
  }
  at_ = buffer_->data() + used;
  end_ = buffer_->data() + buffer_->size();
}

void Writer::newline_indent() {
  char* to = room(1 + 2 * depth_);
  *to++ = '\n';
  std::memset(to, ' ', 2 * depth_);
  at_ = to + 2 * depth_;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (filled_) put_char(',');
  filled_ = true;
  if (style_ == Style::pretty) newline_indent();
}

// Ill-formed UTF-8 is written as U+FFFD, one for each maximal subpart, so that every
// text written reads back. Runs of bytes written as they are are copied as they are
// tested; room is kept for the rest of the string as it is (and the 8 bytes a run may
// store past its end), and made again where a byte grows.
void Writer::quoted(std::string_view s) {
  constexpr std::size_t slack = 8;
  const char* p = s.data();
  const char* const last = p + s.size();
  char* to = room(s.size() + 2 + slack);
  *to++ = '"';
  for (;;) {
    std::tie(p, to) = copy_plain_run(p, last, to);
    if (p == last) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const Utf8Extent sequence = utf8_extent_at(s, static_cast<std::size_t>(p - s.data()));
      if (sequence.valid) {
        std::memcpy(to, p, sequence.length);
        to += sequence.length;
        p += sequence.length;
        continue;
      }
      p += sequence.length;
      at_ = to;
      to = room(kReplacementCharacter.size() + static_cast<std::size_t>(last - p) + 1 + slack);
      std::memcpy(to, kReplacementCharacter.data(), kReplacementCharacter.size());
      to += kReplacementCharacter.size();
      continue;
    }
    ++p;
    at_ = to;
    to = room(6 + static_cast<std::size_t>(last - p) + 1 + slack);
    *to++ = '\\';
    switch (c) {
      case '"': *to++ = '"'; break;
      case '\\': *to++ = '\\'; break;
      case '\n': *to++ = 'n'; break;
      case '\r': *to++ = 'r'; break;
      case '\t': *to++ = 't'; break;
      case '\b': *to++ = 'b'; break;
      case '\f': *to++ = 'f'; break;
      default:
        std::memcpy(to, "u00", 3);
        to[3] = hex_digits[c >> 4];
        to[4] = hex_digits[c & 0xf];
        to += 5;
    }
  }
  *to++ = '"';
  at_ = to;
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
  open('{');
}

void Writer::key(std::string_view k) {
  if (root_) {
    assert(!open_.empty() && open_.back()->is_object());
    pending_key_ = is_valid_utf8(k) ? std::string(k) : lossy_utf8(k);
    return;
  }
  assert(depth_ > 0 && !after_key_);
  if (filled_) put_char(',');
  filled_ = true;
  if (style_ == Style::pretty) newline_indent();
  quoted(k);
  char* to = room(2);
  *to++ = ':';
  if (style_ == Style::pretty) *to++ = ' ';
  at_ = to;
  after_key_ = true;
}

void Writer::end_object() {
  if (root_) {
    open_.pop_back();
    return;
  }
  assert(depth_ > 0 && !after_key_);
  close('}');
}

void Writer::begin_array() {
  if (root_) {
    put(Array{});
    return;
  }
  open('[');
}

void Writer::end_array() {
  if (root_) {
    open_.pop_back();
    return;
  }
  assert(depth_ > 0);
  close(']');
}

void Writer::null() {
  if (root_) {
    put(Value());
    open_.pop_back();
    return;
  }
  before_value();
  std::memcpy(room(4), "null", 4);
  at_ += 4;
}

void Writer::boolean(bool b) {
  if (root_) {
    put(Value(b));
    open_.pop_back();
    return;
  }
  before_value();
  std::memcpy(room(5), b ? "true" : "false", 5);
  at_ += b ? 4 : 5;
}

void Writer::signed_integer(std::int64_t i) {
  if (root_) {
    put(Value(i));
    open_.pop_back();
    return;
  }
  before_value();
  char* to = room(24);
  at_ = std::to_chars(to, end_, i).ptr;
}

void Writer::unsigned_integer(std::uint64_t u) {
  if (root_) {
    put(Value(u));
    open_.pop_back();
    return;
  }
  before_value();
  char* to = room(24);
  at_ = std::to_chars(to, end_, u).ptr;
}

void Writer::number(double d) {
  if (root_) {
    put(std::isfinite(d) ? Value(d) : Value());
    open_.pop_back();
    return;
  }
  before_value();
  at_ = write_double(room(32), d);
}

void Writer::string(std::string_view s) {
  if (root_) {
    put(is_valid_utf8(s) ? Value(s) : Value(lossy_utf8(s)));
    open_.pop_back();
    return;
  }
  before_value();
  quoted(s);
}

void Writer::value(const Value& v) {
  if (root_) {
    put(v);
    open_.pop_back();
    return;
  }
  value_at(v);
}

void Writer::raw(std::string_view text) {
  if (root_) {
    auto read = parse(text);
    put(read ? std::move(*read) : Value());
    open_.pop_back();
    return;
  }
  before_value();
  std::memcpy(room(text.size()), text.data(), text.size());
  at_ += text.size();
}

void Writer::raw(const std::shared_ptr<const std::string>& text) {
  if (pieces_ == nullptr || text->size() < kKeptPiece) {
    raw(std::string_view(*text));
    return;
  }
  before_value();
  // What was written before it ends its piece, and the text follows as it stands.
  const auto used = static_cast<std::size_t>(at_ - piece_.data());
  piece_.resize(used);
  if (used > 0) pieces_->emplace_back(std::move(piece_));
  piece_ = std::string();
  at_ = end_ = piece_.data();
  pieces_->emplace_back(text);
  next_piece_ = std::size_t(256);
}

void Writer::raw(const Packed& text) {
  if (pieces_ == nullptr || text.size() < kKeptPiece) {
    if (root_) {
      raw(std::string_view(text.text()));
      return;
    }
    before_value();
    char* out = room(text.size());
    for (const Packed::Block& block : text.blocks()) {
      Packed::inflate(block, out);
      out += block.size;
    }
    at_ = out;
    return;
  }
  before_value();
  const auto used = static_cast<std::size_t>(at_ - piece_.data());
  piece_.resize(used);
  if (used > 0) pieces_->emplace_back(std::move(piece_));
  piece_ = std::string();
  at_ = end_ = piece_.data();
  pieces_->emplace_back(std::make_shared<const Packed>(text));
  next_piece_ = std::size_t(256);
}

std::size_t Piece::size() const noexcept { return packed_ ? packed_->size() : view().size(); }

void Piece::append_to(std::string& out) const {
  if (!packed_) {
    out += view();
    return;
  }
  const std::size_t size = out.size() + packed_->size();
  out.resize_and_overwrite(size, [&](char* text, std::size_t) {
    char* to = text + (size - packed_->size());
    for (const Packed::Block& block : packed_->blocks()) {
      Packed::inflate(block, to);
      to += block.size;
    }
    return size;
  });
}

void Writer::open(char bracket) {
  before_value();
  put_char(bracket);
  if (depth_ >= 64) deep_filled_.push_back(outer_filled_ >> 63 != 0);
  outer_filled_ = (outer_filled_ << 1) | (filled_ ? 1u : 0u);
  filled_ = false;
  ++depth_;
}

void Writer::close(char bracket) {
  const bool had_elements = filled_;
  filled_ = (outer_filled_ & 1u) != 0;
  outer_filled_ >>= 1;
  --depth_;
  if (depth_ >= 64) {
    outer_filled_ |= std::uint64_t{deep_filled_.back()} << 63;
    deep_filled_.pop_back();
  }
  if (style_ == Style::pretty && had_elements) newline_indent();
  put_char(bracket);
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
