#include "corvane/json/parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <simdjson.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cstring>
#include <cmath>
#include <memory>
#include <mutex>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "corvane/json/counting.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json {

namespace {

namespace bj = boost::json;

// Objects up to this many keys are checked for duplicates by a linear scan; larger ones
// get a hash index so that reading stays linear.
constexpr std::size_t linear_key_limit = 16;

// Scratch kept between calls up to this many stack slots; beyond it, given back.
constexpr std::size_t kept_slots = 1 << 14;

// Open-addressing set of the keys of one large object. Keys are named by their position
// on the builder's stack, which survives the stack growing. Each slot holds the key's
// hash (high half) and position + 1.
class KeyIndex {
 public:
  void clear() {
    if (slots_.size() > 1024) {
      std::vector<std::uint64_t>(64, 0).swap(slots_);
    } else {
      std::fill(slots_.begin(), slots_.end(), 0);
    }
    count_ = 0;
  }

  // Adds the key at position i, `key_at(i)` giving the key text at a position; false
  // when an equal key is already in.
  template <class KeyAt>
  bool insert(const KeyAt& key_at, std::size_t i) {
    if ((count_ + 1) * 2 > slots_.size()) grow(key_at);
    const std::string_view key = key_at(i);
    const std::uint64_t h = hash(key);
    for (std::size_t at = h & mask();; at = (at + 1) & mask()) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = (h & ~low_half) | (i + 1);
        ++count_;
        return true;
      }
      if ((slot & ~low_half) == (h & ~low_half) && key_at((slot & low_half) - 1) == key) {
        return false;
      }
    }
  }

  std::size_t capacity_bytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

 private:
  static constexpr std::uint64_t low_half = 0xffffffffu;
  static std::uint64_t hash(std::string_view k) { return std::hash<std::string_view>{}(k); }
  std::size_t mask() const { return slots_.size() - 1; }
  template <class KeyAt>
  void grow(const KeyAt& key_at) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
    for (const std::uint64_t slot : old) {
      if (slot == 0) continue;
      const std::uint64_t h = hash(key_at((slot & low_half) - 1));
      std::size_t at = h & mask();
      while (slots_[at] != 0) at = (at + 1) & mask();
      slots_[at] = slot;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

std::string parse_failure(const bj::error_code& ec) {
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  return ec.message();
}

constexpr std::string_view out_of_range = "number out of range";

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// The double a number's text means, read again from its text: the tokenizer's own
// conversion is not always correctly rounded, and every float must read back exactly as
// written. `pieces` holds what came of the number before its last piece `s`, and is left
// empty. Beyond the largest double is infinite, and refused by the caller; below the
// smallest reads as zero.
double exact_double(double d, bj::string_view s, std::string& pieces) {
  std::string_view digits(s.data(), s.size());
  if (!pieces.empty()) {
    pieces.append(s.data(), s.size());
    digits = pieces;
  }
  double exact = d;
  const char* last = digits.data() + digits.size();
  auto [end, errc] = std::from_chars(digits.data(), last, exact);
  if (errc == std::errc::result_out_of_range) {
    exact = std::fabs(d) >= 1.0 ? std::numeric_limits<double>::infinity() : std::copysign(0.0, d);
  } else if (errc != std::errc() || end != last) {
    exact = d;
  }
  pieces.clear();
  return exact;
}

bj::parse_options options() {
  bj::parse_options o;
  // Boost counts the containers it may still open; the one at max_depth is refused.
  o.max_depth = max_depth - 1;
  return o;
}


}  // namespace

// Lays a text out in a Document as the tokenizer reads it. The pending elements of open
// containers sit on one stack of cells (an object's keys and values alternately); when a
// container closes, its cells are copied to the document in one go. Strings and keys go
// straight into the document's text buffer, pieces included: nothing is staged.
class DocumentBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Starts a new reading into `doc`, keeping the builder's own capacity.
  void start(Document& doc, std::size_t text_size) {
    doc_ = &doc;
    doc.prepare(text_size, text_size);
    stack_.clear();
    frames_.clear();
    indexes_used_ = 0;
    digits_.clear();
    in_pieces_ = false;
    done_ = false;
    failure_.clear();
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    frames_.push_back(Frame{stack_.size(), -1});
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    close(Value::Kind::array, n);
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    frames_.push_back(Frame{stack_.size(), -1});
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    if (frames_.back().index >= 0) --indexes_used_;
    close(Value::Kind::object, n);
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_piece(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    deliver(text_cell(s));
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_piece(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    stack_.push_back(text_cell(s));
    if (!key_is_new()) {
      failure_ = duplicate_field(key_at(stack_.size() - 1));
      ec = bj::error::syntax;
      return false;
    }
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    digits_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    digits_.clear();
    detail::Cell cell;
    cell.kind = Value::Kind::integer;
    cell.integer = i;
    deliver(cell);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    digits_.clear();
    detail::Cell cell;
    cell.kind = Value::Kind::unsigned_integer;
    cell.unsigned_integer = u;
    deliver(cell);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    const double exact = exact_double(d, s, digits_);
    if (!std::isfinite(exact)) {
      failure_ = out_of_range;
      ec = bj::error::syntax;
      return false;
    }
    detail::Cell cell;
    cell.kind = Value::Kind::floating;
    cell.floating = exact;
    deliver(cell);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    detail::Cell cell;
    cell.kind = Value::Kind::boolean;
    cell.boolean = b;
    deliver(cell);
    return true;
  }
  bool on_null(bj::error_code&) {
    deliver(detail::Cell{});
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  const std::string& failure() const { return failure_; }
  bool done() const { return done_ && frames_.empty(); }

  std::size_t capacity_bytes() const {
    std::size_t bytes = stack_.capacity() * sizeof(detail::Cell) + digits_.capacity();
    for (const KeyIndex& index : indexes_) bytes += index.capacity_bytes();
    return bytes;
  }

  // Gives back what a large text made grow.
  void trim() {
    if (stack_.capacity() > kept_slots) std::vector<detail::Cell>().swap(stack_);
    if (indexes_.size() > 4) indexes_.resize(4);
    for (KeyIndex& index : indexes_) index.clear();
    if (digits_.capacity() > kept_slots) std::string().swap(digits_);
  }

 private:
  struct Frame {
    std::size_t start;  // the container's first cell on the stack
    int index;          // its key index in indexes_, or -1
  };

  void close(Value::Kind kind, std::size_t n) {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    detail::Cells& cells = doc_->cells_;
    detail::Cell cell;
    cell.kind = kind;
    cell.size = static_cast<std::uint32_t>(n);
    cell.at = cells.size();
    cells.insert(cells.end(), stack_.begin() + static_cast<std::ptrdiff_t>(start), stack_.end());
    stack_.resize(start);
    deliver(cell);
  }

  void deliver(const detail::Cell& cell) {
    if (frames_.empty()) {
      doc_->root_ = cell;
      done_ = true;
    } else {
      stack_.push_back(cell);
    }
  }

  void text_piece(bj::string_view s) {
    if (!in_pieces_) {
      piece_start_ = doc_->text_.size();
      in_pieces_ = true;
    }
    doc_->text_.append(s.data(), s.size());
  }
  detail::Cell text_cell(bj::string_view last) {
    if (!in_pieces_) piece_start_ = doc_->text_.size();
    in_pieces_ = false;
    doc_->text_.append(last.data(), last.size());
    detail::Cell cell;
    cell.kind = Value::Kind::string;
    cell.at = piece_start_;
    cell.size = static_cast<std::uint32_t>(doc_->text_.size() - piece_start_);
    return cell;
  }

  std::string_view key_at(std::size_t i) const {
    const detail::Cell& c = stack_[i];
    return {doc_->text_.data() + c.at, c.size};
  }

  // The newest key (last on the stack) against the other keys of its object; the keys
  // of an object stand at every other cell from its start.
  bool key_is_new() {
    Frame& frame = frames_.back();
    const std::size_t newest = stack_.size() - 1;
    const auto key = [this](std::size_t i) { return key_at(i); };
    if (frame.index >= 0) return indexes_[static_cast<std::size_t>(frame.index)].insert(key, newest);
    const std::string_view text = key_at(newest);
    for (std::size_t i = frame.start; i < newest; i += 2) {
      if (key_at(i) == text) return false;
    }
    if ((newest - frame.start) / 2 + 1 >= linear_key_limit) {
      if (indexes_used_ == indexes_.size()) indexes_.emplace_back();
      KeyIndex& index = indexes_[indexes_used_];
      index.clear();
      frame.index = static_cast<int>(indexes_used_++);
      for (std::size_t i = frame.start; i <= newest; i += 2) index.insert(key, i);
    }
    return true;
  }

  Document* doc_ = nullptr;
  std::vector<detail::Cell> stack_;
  std::vector<Frame> frames_;
  std::vector<KeyIndex> indexes_;  // a stack: one per open large object
  std::size_t indexes_used_ = 0;
  std::string digits_;  // a number handed over in pieces
  std::size_t piece_start_ = 0;
  bool in_pieces_ = false;
  bool done_ = false;
  std::string failure_;
};


namespace {

// Reads a text by the strict reader's rules and keeps nothing of it but what those rules
// need: the keys of the objects open at one time, to find a key given twice. At the end
// it knows how many entries the outermost array held.
class EntryCounter {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    frames_.push_back(Frame{keys_.size(), text_.size(), -1});
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    close(n, true);
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    frames_.push_back(Frame{keys_.size(), text_.size(), -1});
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    if (frames_.back().index >= 0) --indexes_used_;
    close(n, false);
    return true;
  }

  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return scalar(); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!in_pieces_) piece_start_ = text_.size();
    in_pieces_ = true;
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!in_pieces_) piece_start_ = text_.size();
    in_pieces_ = false;
    text_.append(s.data(), s.size());
    keys_.push_back(Key{piece_start_, text_.size() - piece_start_});
    if (!key_is_new()) {
      failure_ = duplicate_field(key_at(keys_.size() - 1));
      ec = bj::error::syntax;
      return false;
    }
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    digits_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) {
    digits_.clear();
    return scalar();
  }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) {
    digits_.clear();
    return scalar();
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    if (!std::isfinite(exact_double(d, s, digits_))) {
      failure_ = out_of_range;
      ec = bj::error::syntax;
      return false;
    }
    return scalar();
  }
  bool on_bool(bool, bj::error_code&) { return scalar(); }
  bool on_null(bj::error_code&) { return scalar(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  const std::string& failure() const { return failure_; }
  bool done() const { return done_ && frames_.empty(); }
  std::size_t entries() const { return entries_; }

 private:
  struct Frame {
    std::size_t keys;  // the container's first key in keys_
    std::size_t text;  // where its keys' text starts in text_
    int index;         // its key index in indexes_, or -1
  };
  struct Key {
    std::size_t at;
    std::size_t size;
  };

  bool scalar() {
    if (frames_.empty()) done_ = true;
    return true;
  }

  void close(std::size_t n, bool array) {
    keys_.resize(frames_.back().keys);
    text_.resize(frames_.back().text);
    frames_.pop_back();
    if (frames_.empty()) {
      done_ = true;
      entries_ = array ? n : 0;
    }
  }

  std::string_view key_at(std::size_t i) const { return {text_.data() + keys_[i].at, keys_[i].size}; }

  // The newest key against the other keys of its object, as the document builder checks.
  bool key_is_new() {
    Frame& frame = frames_.back();
    const std::size_t newest = keys_.size() - 1;
    const auto key = [this](std::size_t i) { return key_at(i); };
    if (frame.index >= 0) return indexes_[static_cast<std::size_t>(frame.index)].insert(key, newest);
    const std::string_view text = key_at(newest);
    for (std::size_t i = frame.keys; i < newest; ++i) {
      if (key_at(i) == text) return false;
    }
    if (newest - frame.keys + 1 >= linear_key_limit) {
      if (indexes_used_ == indexes_.size()) indexes_.emplace_back();
      KeyIndex& index = indexes_[indexes_used_];
      index.clear();
      frame.index = static_cast<int>(indexes_used_++);
      for (std::size_t i = frame.keys; i <= newest; ++i) index.insert(key, i);
    }
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<Key> keys_;          // the keys of the open objects
  std::string text_;               // their text
  std::vector<KeyIndex> indexes_;  // a stack: one per open large object
  std::size_t indexes_used_ = 0;
  std::string digits_;  // a number handed over in pieces
  std::size_t piece_start_ = 0;
  bool in_pieces_ = false;
  bool done_ = false;
  std::size_t entries_ = 0;
  std::string failure_;
};

}  // namespace

namespace {

// The fast path uses simdjson's first stage only: it finds where every token of a text
// starts, having checked the text's encoding, that its strings close and that they hold no
// raw control characters. The reader below does the rest (the grammar, strings, numbers,
// the strict rules) and lays the document out as it goes.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3, "check the first stage's interface");

using simdjson::internal::dom_parser_implementation;

// Bytes readable behind a token before the reader copies it out (strings are scanned in
// blocks, and unescaped in blocks of up to this size).
constexpr std::size_t token_slack = simdjson::SIMDJSON_PADDING;

// Texts up to this size, unpadded, are copied behind padding before they are read; larger
// ones are read where they stand, their last tokens copied out one by one.
constexpr std::size_t copied_text_size = std::size_t(4) << 10;

// simdjson's first stage, sized for texts up to its capacity.
struct Tokenizer {
  std::unique_ptr<dom_parser_implementation> stage;
  std::size_t capacity = 0;

  bool make_room(std::size_t size) {
    size = std::max(size, simdjson::dom::MINIMAL_DOCUMENT_CAPACITY);
    if (capacity >= size) return true;
    if (!stage) {
      if (simdjson::get_active_implementation()->create_dom_parser_implementation(size, max_depth, stage)) {
        stage.reset();
        return false;
      }
    } else if (stage->set_capacity(size)) {
      stage.reset();
      capacity = 0;
      return false;
    }
    capacity = size;
    return true;
  }
};

// Characters by what they may be to the reader.
enum CharClass : std::uint8_t { other = 0, space = 1, digit = 2 };

constexpr std::array<std::uint8_t, 256> char_classes = [] {
  std::array<std::uint8_t, 256> classes{};
  for (const char c : {' ', '\t', '\n', '\r'}) classes[static_cast<std::uint8_t>(c)] = space;
  for (char c = '0'; c <= '9'; ++c) classes[static_cast<std::uint8_t>(c)] = digit;
  return classes;
}();

inline bool is_space(std::uint8_t c) { return char_classes[c] == space; }
inline bool is_digit(std::uint8_t c) { return char_classes[c] == digit; }

}  // namespace

// Lays out a document from the token starts simdjson's first stage found, checking what
// that stage leaves to its caller: the grammar, escapes, numbers, no key twice in one
// object, nesting below max_depth. Numbers it cannot hold exactly (integers past 64 bits,
// floats out of range) it refuses, as it does every malformed text; the caller then reads
// the text the strict way, which decides.
//
// Like DocumentBuilder, it keeps the pending elements of open containers on a stack of
// cells and copies a container's cells to the document in one go when it closes. Strings
// are unescaped straight into the document's text buffer.
class TokenReader {
 public:
  // Reads `text` with `tokenizer` and lays it out in `doc`; false when the text is refused.
  // A text followed by SIMDJSON_PADDING readable bytes is read where it is (`padded`).
  bool read(Tokenizer& tokenizer, std::string_view text, bool padded, Document& doc) {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max() - token_slack) return false;
    if (!tokenizer.make_room(text.size())) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (!padded && text.size() <= copied_text_size) {
      copied_.assign(text.data(), text.size());
      copied_.append(token_slack, '\0');
      bytes = reinterpret_cast<const std::uint8_t*>(copied_.data());
      padded = true;
    }
    dom_parser_implementation& stage = *tokenizer.stage;
    if (stage.stage1(bytes, text.size(), simdjson::stage1_mode::regular)) return false;
    // The token starts are followed by the text's size (simdjson's stage writes it too).
    stage.structural_indexes[stage.n_structural_indexes] = static_cast<std::uint32_t>(text.size());
    // Unescaped strings are never longer than their text; the room behind takes the blocks
    // written past a string's end.
    const std::size_t text_bytes = text.size() + 2 * token_slack;
    doc.prepare(text.size(), text_bytes);
    doc.text_.resize(text_bytes);
    // Every cell but the root's is followed by a token of its own (a key by its colon, a
    // value by its comma or closing bracket): half the tokens, and one, are enough.
    doc.cells_.resize(stage.n_structural_indexes / 2 + 1);
    const Text source{bytes, text.size(), padded};
    return lay_out(source, stage, stage.structural_indexes.get(), stage.n_structural_indexes, doc);
  }

  std::size_t capacity_bytes() const {
    std::size_t bytes = stack_.capacity() * sizeof(detail::Cell) + copied_.capacity() + tail_.capacity();
    for (const KeyIndex& index : indexes_) bytes += index.capacity_bytes();
    return bytes;
  }

  // Gives back what a large text made grow.
  void trim() {
    if (stack_.capacity() > kept_slots) detail::Cells().swap(stack_);
    if (indexes_.size() > 4) indexes_.resize(4);
    for (KeyIndex& index : indexes_) index.clear();
    if (tail_.capacity() > kept_slots) std::string().swap(tail_);
  }

 private:
  // The text read, and whether SIMDJSON_PADDING readable bytes follow it.
  struct Text {
    const std::uint8_t* bytes;
    std::size_t size;
    bool padded;
  };

  // An open container.
  struct Frame {
    std::size_t start;  // its first cell on the stack
    bool object;
    int index;           // its key index in indexes_, or -1
    std::uint64_t seen;  // an object's keys so far: a bit per key print's hash
  };

  // The token at `at`, up to the next token's start `until`, where the reader may read
  // token_slack bytes past it: in the text, or else in a copy followed by zeros.
  const std::uint8_t* token(const Text& text, std::uint32_t at, std::uint32_t until) {
    if (text.padded || until + token_slack <= text.size) [[likely]] return text.bytes + at;
    return tail(text, at, until);
  }
  [[gnu::noinline]] const std::uint8_t* tail(const Text& text, std::uint32_t at, std::uint32_t until) {
    tail_.assign(reinterpret_cast<const char*>(text.bytes) + at, until - at);
    tail_.append(token_slack, '\0');
    return reinterpret_cast<const std::uint8_t*>(tail_.data());
  }

  // Unescapes the string whose opening quote is at `src` to `dst`; the end of the bytes
  // written, or null when an escape is wrong. Blocks without a backslash are copied here;
  // from the first backslash on, simdjson's own unescaping takes over. `print` gets the
  // string's first eight bytes (and what follows them when it is shorter).
  static std::uint8_t* unescape(const dom_parser_implementation& stage, const std::uint8_t* src,
                                std::uint8_t* dst, std::uint64_t& print) {
    ++src;
#if defined(__SSE2__)
    std::uint8_t* const first = dst;
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    print = static_cast<std::uint64_t>(_mm_cvtsi128_si64(block));
    for (;;) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), block);
      const auto quotes = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, quote)));
      const auto backslashes = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, backslash)));
      // A quote before any backslash ends the string.
      if (((backslashes - 1) & quotes) != 0) return dst + std::countr_zero(quotes);
      if (backslashes != 0) break;
      src += 16;
      dst += 16;
      block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    }
    // The print is read again when the first block held an escape.
    std::uint8_t* const end = stage.parse_string(src, dst);
    if (end != nullptr && first == dst) std::memcpy(&print, dst, sizeof print);
    return end;
#else
    std::uint8_t* const end = stage.parse_string(src, dst);
    if (end != nullptr) std::memcpy(&print, dst, sizeof print);
    return end;
#endif
  }

  // The number token from `first`, in JSON's grammar, followed by spaces or the next token
  // (at `limit`).
  static bool number_cell(const std::uint8_t* first, const std::uint8_t* limit, detail::Cell& cell) {
    cell.size = 0;
    const std::uint8_t* p = first;
    const bool negative = *p == '-';
    p += negative;
    // The digits, the point left out, as one number (exact up to nineteen of them).
    const std::uint8_t* const digits = p;
    std::uint64_t significand = 0;
    if (*p == '0') {
      ++p;
    } else {
      while (is_digit(*p)) significand = significand * 10 + (*p++ - '0');
      if (p == digits) return false;
    }
    const auto integer_digits = static_cast<std::size_t>(p - digits);
    std::size_t fraction_digits = 0;
    bool floating = false;
    if (*p == '.') {
      const std::uint8_t* const fraction = ++p;
      while (is_digit(*p)) significand = significand * 10 + (*p++ - '0');
      fraction_digits = static_cast<std::size_t>(p - fraction);
      if (fraction_digits == 0) return false;
      floating = true;
    }
    std::int64_t exponent = 0;
    if ((*p | 0x20) == 'e') {
      ++p;
      const bool below_one = *p == '-';
      p += *p == '+' || *p == '-';
      const std::uint8_t* const exponent_digits = p;
      while (is_digit(*p)) {
        if (exponent < 1'000'000) exponent = exponent * 10 + (*p - '0');
        ++p;
      }
      if (p == exponent_digits) return false;
      // An exponent of a million or more makes zero, an overflow or an underflow; the
      // strict reader, which counts exponents only up to 32 bits, decides such texts.
      if (exponent >= 1'000'000) return false;
      if (below_one) exponent = -exponent;
      floating = true;
    }
    if (p != limit && !is_space(*p)) return false;
    if (floating) {
      return float_cell(first, p, negative, significand, integer_digits + fraction_digits,
                        exponent - static_cast<std::int64_t>(fraction_digits), cell);
    }
    if (integer_digits >= 20) {
      // Twenty digits may run past 64 bits: the first nineteen cannot.
      if (integer_digits > 20) return false;
      std::uint64_t head = 0;
      for (std::size_t i = 0; i < 19; ++i) head = head * 10 + (digits[i] - '0');
      const unsigned last = digits[19] - '0';
      if (head > (std::numeric_limits<std::uint64_t>::max() - last) / 10) return false;
      significand = head * 10 + last;
    }
    constexpr auto int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
      if (significand > int64_max + 1) return false;
      cell.kind = Value::Kind::integer;
      cell.integer = static_cast<std::int64_t>(0 - significand);
    } else if (significand > int64_max) {
      cell.kind = Value::Kind::unsigned_integer;
      cell.unsigned_integer = significand;
    } else {
      cell.kind = Value::Kind::integer;
      cell.integer = static_cast<std::int64_t>(significand);
    }
    return true;
  }

  // The float written from `first` to `last`: `significand` (of `count` digits) times ten
  // to the `exponent`. When the significand and the power of ten are both exact doubles,
  // one multiplication or division rounds the value correctly; others are converted from
  // their text.
  static bool float_cell(const std::uint8_t* first, const std::uint8_t* last, bool negative,
                         std::uint64_t significand, std::size_t count, std::int64_t exponent, detail::Cell& cell) {
    static_assert(FLT_EVAL_METHOD == 0, "doubles are computed in double precision");
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    cell.kind = Value::Kind::floating;
    if (count <= 19 && significand <= (std::uint64_t(1) << 53) && exponent >= -22 && exponent <= 22) {
      double value = static_cast<double>(significand);
      value = exponent < 0 ? value / powers[-exponent] : value * powers[exponent];
      cell.floating = negative ? -value : value;
      return true;
    }
    const auto* const end = reinterpret_cast<const char*>(last);
    const auto [stop, errc] = std::from_chars(reinterpret_cast<const char*>(first), end, cell.floating);
    return errc == std::errc() && stop == end && std::isfinite(cell.floating);
  }

  // `true`, `false` or `null` from `first`, followed by spaces or the next token (at
  // `limit`).
  static bool literal_cell(const std::uint8_t* first, const std::uint8_t* limit, detail::Cell& cell) {
    const auto ends = [&](std::string_view word) {
      const std::uint8_t* const end = first + word.size();
      return std::memcmp(first, word.data(), word.size()) == 0 && (end == limit || is_space(*end));
    };
    cell.size = 0;
    cell.at = 0;
    switch (*first) {
      case 't':
        cell.kind = Value::Kind::boolean;
        cell.boolean = true;
        return ends("true");
      case 'f':
        cell.kind = Value::Kind::boolean;
        cell.boolean = false;
        return ends("false");
      default:
        cell.kind = Value::Kind::null;
        return ends("null");
    }
  }

  // Doubles the stack; its new first cell.
  [[gnu::noinline]] detail::Cell* grow() {
    stack_.resize(std::max<std::size_t>(64, 2 * stack_.size()));
    return stack_.data();
  }

  // The bytes of a key's print that belong to it, by its size.
  static constexpr std::uint64_t key_masks[9] = {
      0, 0xff, 0xffff, 0xffffff, 0xffffffff, 0xffffffffff, 0xffffffffffff, 0xffffffffffffff, ~std::uint64_t(0)};

  // The key on the stack at `newest` against the keys before it in its object, when its
  // print's bit was seen before or the object has many keys. Keys stand at every other
  // cell from the object's start.
  [[gnu::noinline]] bool key_is_new(Frame& frame, std::size_t newest, const std::uint8_t* strings) {
    const detail::Cell* const stack = stack_.data();
    const auto key = [&](std::size_t i) {
      return std::string_view(reinterpret_cast<const char*>(strings) + stack[i].at, stack[i].size);
    };
    if (frame.index >= 0) return indexes_[static_cast<std::size_t>(frame.index)].insert(key, newest);
    const std::string_view text = key(newest);
    for (std::size_t i = frame.start; i < newest; i += 2) {
      if (key(i) == text) return false;
    }
    if ((newest - frame.start) / 2 + 1 >= linear_key_limit) {
      if (indexes_used_ == indexes_.size()) indexes_.emplace_back();
      KeyIndex& keys = indexes_[indexes_used_];
      keys.clear();
      frame.index = static_cast<int>(indexes_used_++);
      for (std::size_t i = frame.start; i <= newest; i += 2) keys.insert(key, i);
    }
    return true;
  }

  // Walks the tokens: `starts` holds where each of the `count` tokens starts, followed by
  // the text's size. The walk's state stays in locals, which the cells it writes cannot
  // alias.
  bool lay_out(const Text& source, const dom_parser_implementation& stage, const std::uint32_t* starts,
               std::uint32_t count, Document& doc) {
    const std::uint8_t* const text = source.bytes;
    auto* const strings = reinterpret_cast<std::uint8_t*>(doc.text_.data());
    std::uint8_t* out = strings;  // where the next string goes
    detail::Cell* stack = stack_.data();
    std::size_t stack_room = stack_.size();
    std::size_t top = 0;
    detail::Cell* const cells = doc.cells_.data();
    const std::size_t cells_room = doc.cells_.size();
    std::size_t cells_used = 0;
    detail::Cell root;
    indexes_used_ = 0;
    // frames_[0] stands for the root's place; max_depth - 1 containers may be open. Whether
    // the open container is an object, and its key bits, stay in `object` and `seen`, kept
    // in its frame while another is open.
    Frame* frame = frames_;
    frame->object = false;
    Frame* const deepest = frames_ + (max_depth - 1);
    bool object = false;
    std::uint64_t seen = 0;
    std::uint32_t k = 0;

    // The cell the next value goes to: the root's, or the next one on the stack. Cells are
    // written field by field where they stay: a cell built aside and copied whole would be
    // read back before its fields' writes are done.
    const auto slot = [&]() -> detail::Cell& {
      if (frame == frames_) return root;
      if (top == stack_room) [[unlikely]] {
        stack = grow();
        stack_room = stack_.size();
      }
      return stack[top];
    };
    const auto string_cell = [&](std::uint32_t at, std::uint32_t until, detail::Cell& cell, std::uint64_t& print) {
      std::uint8_t* const end = unescape(stage, token(source, at, until), out, print);
      if (end == nullptr) return false;
      cell.kind = Value::Kind::string;
      cell.size = static_cast<std::uint32_t>(end - out);
      cell.at = static_cast<std::uint64_t>(out - strings);
      out = end;
      return true;
    };

  value:
    if (k >= count) return false;
    {
      const std::uint32_t at = starts[k++];
      const std::uint8_t c = text[at];
      detail::Cell& cell = slot();
      if (c == '"') {
        std::uint64_t print;
        if (!string_cell(at, starts[k], cell, print)) return false;
      } else if (c == '{' || c == '[') {
        if (frame == deepest || k >= count) return false;
        frame->seen = seen;
        ++frame;
        frame->start = top;
        frame->object = object = c == '{';
        frame->index = -1;
        seen = 0;
        // ']' and '}' follow '[' and '{' by two.
        if (text[starts[k]] == c + 2) {
          ++k;
          goto close;
        }
        if (object) goto key;
        goto value;
      } else if (c == '-' || is_digit(c)) {
        const std::uint8_t* const first = token(source, at, starts[k]);
        if (!number_cell(first, first + (starts[k] - at), cell)) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        const std::uint8_t* const first = token(source, at, starts[k]);
        if (!literal_cell(first, first + (starts[k] - at), cell)) return false;
      } else {
        return false;
      }
    }
    if (frame == frames_) goto done;
    ++top;

  next:
    if (k >= count) return false;
    {
      const std::uint8_t c = text[starts[k++]];
      if (c == ',') {
        if (object) goto key;
        goto value;
      }
      if (c != (object ? '}' : ']')) return false;
    }

  close:
    {
      const std::size_t first = frame->start;
      const std::size_t n = top - first;
      if (n > cells_room - cells_used) return false;
      for (std::size_t i = 0; i < n; ++i) std::memcpy(static_cast<void*>(cells + cells_used + i), stack + first + i, sizeof(detail::Cell));
      const bool closed_object = object;
      top = first;
      if (frame->index >= 0) --indexes_used_;
      --frame;
      seen = frame->seen;
      object = frame->object;
      detail::Cell& cell = slot();
      cell.kind = closed_object ? Value::Kind::object : Value::Kind::array;
      cell.size = static_cast<std::uint32_t>(closed_object ? n / 2 : n);
      cell.at = cells_used;
      cells_used += n;
    }
    if (frame == frames_) goto done;
    ++top;
    goto next;

  key:
    if (k + 1 >= count) return false;
    {
      const std::uint32_t at = starts[k++];
      if (text[at] != '"') return false;
      detail::Cell& cell = slot();
      std::uint64_t print;
      if (!string_cell(at, starts[k], cell, print)) return false;
      // A key's print is its first eight bytes: with its size, the whole of a short key.
      // Most keys are new: the print's bit tells so without a comparison.
      print &= key_masks[std::min<std::uint32_t>(cell.size, 8)];
      const std::uint64_t bit = std::uint64_t(1) << ((print * 0x9e3779b97f4a7c15u) >> 58);
      if ((((seen & bit) != 0) | (top - frame->start >= 2 * (linear_key_limit - 1))) &&
          !key_is_new(*frame, top, strings)) {
        return false;
      }
      seen |= bit;
      ++top;
      if (text[starts[k++]] != ':') return false;
    }
    goto value;

  done:
    if (k != count) return false;
    doc.cells_.resize(cells_used);
    doc.text_.resize(static_cast<std::size_t>(out - strings));
    doc.root_ = root;
    return true;
  }

  Frame frames_[max_depth];
  detail::Cells stack_;            // the pending cells of open containers
  std::vector<KeyIndex> indexes_;  // a stack: one per open large object
  std::size_t indexes_used_ = 0;
  std::string copied_;  // a small text behind padding
  std::string tail_;    // a token near a text's end, behind padding
};
namespace {

// simdjson's first stage keeps 4 bytes per byte of the largest text it read (where the
// tokens start).
std::size_t capacity_bytes(const Tokenizer& tokenizer) { return tokenizer.capacity * 4; }

// Texts up to this size are tokenized with the calling thread's own tokenizer, kept for
// its next call. A larger text borrows the process's spare tokenizer, which is kept for
// texts up to spare_tokenizer_text; fresh memory for simdjson's state would cost more than
// the reading.
constexpr std::size_t thread_text_size = std::size_t(64) << 10;
constexpr std::size_t spare_tokenizer_text = std::size_t(64) << 20;

struct SpareTokenizer {
  std::mutex mutex;
  std::unique_ptr<Tokenizer> tokenizer;
};

SpareTokenizer& spare_tokenizer() {
  static SpareTokenizer spare;
  return spare;
}

// The spare, or a new tokenizer when another thread holds it.
std::unique_ptr<Tokenizer> borrow_tokenizer() {
  std::unique_ptr<Tokenizer> borrowed;
  {
    SpareTokenizer& spare = spare_tokenizer();
    const std::lock_guard lock(spare.mutex);
    borrowed.swap(spare.tokenizer);
  }
  if (!borrowed) borrowed = std::make_unique<Tokenizer>();
  return borrowed;
}

// Keeps the larger of the spare and `borrowed` within the bound; the other is freed here,
// outside the lock.
void give_back(std::unique_ptr<Tokenizer> borrowed) {
  if (borrowed->capacity > spare_tokenizer_text) return;
  SpareTokenizer& spare = spare_tokenizer();
  const std::lock_guard lock(spare.mutex);
  if (!spare.tokenizer || spare.tokenizer->capacity < borrowed->capacity) {
    spare.tokenizer.swap(borrowed);
  }
}

// What a thread keeps from one reading to the next.
struct ThreadReader {
  bj::basic_parser<DocumentBuilder> strict{options()};
  Tokenizer tokenizer;
  TokenReader reader;
  detail::ReadCounts counts;
};

ThreadReader& thread_reader() {
  thread_local ThreadReader reader;
  return reader;
}

}  // namespace

std::size_t detail::scratch_reader_bytes() {
  const ThreadReader& reader = thread_reader();
  return capacity_bytes(reader.tokenizer) + reader.strict.handler().capacity_bytes() + reader.reader.capacity_bytes();
}

std::size_t detail::spare_reader_bytes() {
  SpareTokenizer& spare = spare_tokenizer();
  const std::lock_guard lock(spare.mutex);
  return spare.tokenizer ? capacity_bytes(*spare.tokenizer) : 0;
}

void detail::release_spare_reader() {
  std::unique_ptr<Tokenizer> tokenizer;
  SpareTokenizer& spare = spare_tokenizer();
  const std::lock_guard lock(spare.mutex);
  tokenizer.swap(spare.tokenizer);
}

detail::ReadCounts detail::read_counts() { return thread_reader().counts; }

namespace {

// The strict reading on Boost's tokenizer: it decides every text the fast one refuses,
// and gives the sentence of a failure.
Result<Node> read_strict(ThreadReader& reader, std::string_view text, Document& doc) {
  auto& parser = reader.strict;
  parser.reset();
  parser.handler().start(doc, text.size());
  struct Trim {
    DocumentBuilder& builder;
    ~Trim() { builder.trim(); }
  } trim{parser.handler()};
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    const std::string& failure = parser.handler().failure();
    return std::unexpected(Error{failure.empty() ? parse_failure(ec) : failure});
  }
  if (used != text.size()) return std::unexpected(Error{parse_failure(bj::error::extra_data)});
  if (!parser.handler().done()) return std::unexpected(Error{parse_failure(bj::error::incomplete)});
  return doc.root();
}

// Failures to allocate, or thrown by the tokenizers, become errors.
template <class Read>
auto guarded(const Read& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{"out of memory"});
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
}

// simdjson's first stage, then the reader; false when either refuses.
bool parse_fast(ThreadReader& reader, std::string_view text, bool padded, Document& doc) {
  if (text.size() <= thread_text_size) return reader.reader.read(reader.tokenizer, text, padded, doc);
  std::unique_ptr<Tokenizer> tokenizer = borrow_tokenizer();
  const bool read = reader.reader.read(*tokenizer, text, padded, doc);
  reader.reader.trim();
  give_back(std::move(tokenizer));
  return read;
}

Result<Node> parse(std::string_view text, bool padded, Document& doc) {
  return guarded([&]() -> Result<Node> {
    ThreadReader& reader = thread_reader();
    if (parse_fast(reader, text, padded, doc)) {
      ++reader.counts.fast;
      return doc.root();
    }
    ++reader.counts.strict;
    return read_strict(reader, text, doc);
  });
}

}  // namespace

Result<Node> detail::parse_strict(std::string_view text, Document& doc) {
  return guarded([&] { return read_strict(thread_reader(), text, doc); });
}

Result<Node> parse(std::string_view text, Document& doc) { return parse(text, false, doc); }

Result<Node> parse_in_place(std::string& text, Document& doc) {
  static_assert(text_padding >= simdjson::SIMDJSON_PADDING);
  // The room behind the text is set to zeros (made first when the capacity lacks it);
  // shrinking the string back leaves those bytes as they are.
  const std::size_t size = text.size();
  text.resize_and_overwrite(size + text_padding, [size](char* bytes, std::size_t n) {
    std::memset(bytes + size, 0, n - size);
    return n;
  });
  text.resize(size);
  return parse(text, true, doc);
}

Result<std::size_t> outer_array_size(std::string_view text) {
  return guarded([&]() -> Result<std::size_t> {
    bj::basic_parser<EntryCounter> parser{options()};
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      const std::string& failure = parser.handler().failure();
      return std::unexpected(Error{failure.empty() ? parse_failure(ec) : failure});
    }
    if (used != text.size()) return std::unexpected(Error{parse_failure(bj::error::extra_data)});
    if (!parser.handler().done()) return std::unexpected(Error{parse_failure(bj::error::incomplete)});
    return parser.handler().entries();
  });
}

// The tree is copied out of a flat document, so both forms meet the same strict rules.
Result<Value> parse(std::string_view text) {
  ScratchDocument doc;
  auto root = parse(text, *doc);
  if (!root) return std::unexpected(std::move(root.error()));
  return guarded([&]() -> Result<Value> { return root->to_value(); });
}

}  // namespace corvane::json
