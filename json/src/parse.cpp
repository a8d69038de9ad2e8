#include "corvane/json/parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <simdjson.h>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <memory>
#include <mutex>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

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
      failure_ = "duplicate field `" + std::string(key_at(stack_.size() - 1)) + "`";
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
    // The tokenizer's own conversion is not always correctly rounded; convert the text
    // again so that every float reads back exactly as written.
    std::string_view digits(s.data(), s.size());
    if (!digits_.empty()) {
      digits_.append(s.data(), s.size());
      digits = digits_;
    }
    double exact = d;
    const char* last = digits.data() + digits.size();
    auto [end, errc] = std::from_chars(digits.data(), last, exact);
    if (errc == std::errc::result_out_of_range) {
      // Beyond the largest double is refused below; below the smallest reads as zero.
      exact = std::fabs(d) >= 1.0 ? std::numeric_limits<double>::infinity() : std::copysign(0.0, d);
    } else if (errc != std::errc() || end != last) {
      exact = d;
    }
    digits_.clear();
    if (!std::isfinite(exact)) {
      failure_ = "number out of range";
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

// The tape walk below reads simdjson's tape and string buffer in the layout of its third
// major version, and sizes the string buffers it trades with the tokenizer as that version
// does.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3, "check the tape layout and strings_bytes");

// Bytes of string buffer simdjson needs for texts of up to `capacity` bytes: its own
// sizing (5/3 of the text and a padding, rounded up to 64) with room to spare.
std::size_t strings_bytes(std::size_t capacity) { return capacity / 3 * 5 + 5 + 3 * simdjson::SIMDJSON_PADDING; }

// simdjson's parser, and the size of the string buffer in its document, which changes
// hands with the documents it reads into: each string buffer is an array of bytes from
// `new std::uint8_t[]`, of at least strings_bytes(capacity) bytes.
struct Tokenizer {
  simdjson::dom::parser parser;
  std::size_t strings_capacity = 0;

  std::size_t capacity() const { return parser.doc.capacity(); }

  // Makes room for a text of `size` bytes before it is parsed: the parser would grow its
  // buffers itself, but a string buffer of a size the kit knows takes the place of its own.
  bool make_room(std::size_t size) {
    size = std::max(size, simdjson::dom::MINIMAL_DOCUMENT_CAPACITY);
    if (parser.doc.capacity() >= size) return true;
    if (parser.doc.allocate(size) != simdjson::SUCCESS) return false;
    strings_capacity = strings_bytes(size);
    parser.doc.string_buf = std::make_unique_for_overwrite<std::uint8_t[]>(strings_capacity);
    return true;
  }

  // The string buffer simdjson needs for the texts this tokenizer is sized for.
  std::size_t strings_needed() const { return strings_bytes(capacity()); }

  // Replaces a string buffer traded in from a document far larger than this tokenizer
  // needs by one of its own size, so that a thread's tokenizer stays small.
  void shed_strings() {
    const std::size_t needed = strings_needed();
    if (strings_capacity <= 2 * needed) return;
    parser.doc.string_buf = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
    strings_capacity = needed;
  }
};

}  // namespace

// Lays out a document parsed by simdjson in a Document, doing the checks that tokenizer
// leaves to its caller: no key twice in one object, nesting below max_depth. Numbers it
// cannot hold exactly (integers past 64 bits, floats out of range) it refuses, as it does
// every malformed text; the caller then reads the text the strict way, which decides.
//
// It walks simdjson's tape, in the documented layout: one word per value (a type byte
// above a 56-bit payload), a number's value in the following word, a container's word
// holding its element count (bits 32-55, saturated) and the index past its end, a
// string's payload its place in the string buffer (a 32-bit length, the bytes, a zero
// byte; strings stand in the order they were read). The document takes the string buffer
// as it is, its string cells pointing into it, and gives the tokenizer its own text buffer
// in exchange.
class TapeCopier {
 public:
  // Reads `text` with `tokenizer` and lays it out in `doc`; false when simdjson refuses
  // the text or the document breaks a rule of strict reading. A text followed by
  // SIMDJSON_PADDING readable bytes is read where it is (`padded`); otherwise the
  // document's text buffer takes a padded copy of it first, which simdjson reads.
  bool read(Tokenizer& tokenizer, std::string_view text, bool padded, Document& doc) {
    if (!tokenizer.make_room(text.size())) return false;
    // The document's buffer becomes the tokenizer's string buffer: it must be as large as
    // simdjson needs one to be.
    const std::size_t bytes = std::max(tokenizer.strings_needed(), text.size() + simdjson::SIMDJSON_PADDING);
    doc.prepare(text.size(), bytes);
    doc.text_.resize(bytes);
    const char* at = text.data();
    if (!padded) {
      std::memcpy(doc.text_.data(), text.data(), text.size());
      std::memset(doc.text_.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
      at = doc.text_.data();
    }
    simdjson::dom::document& parsed = tokenizer.parser.doc;
    if (tokenizer.parser.parse(at, text.size(), false).error()) return false;
    if (!copy(parsed, doc)) return false;
    // The document takes the string buffer with the tokenizer's size of it, and the
    // tokenizer the document's buffer with the document's size.
    std::size_t capacity = tokenizer.strings_capacity;
    doc.text_.trade(parsed.string_buf, capacity, strings_end_);
    tokenizer.strings_capacity = capacity;
    return true;
  }

  std::size_t capacity_bytes() const {
    std::size_t bytes = 0;
    for (const KeyIndex& index : indexes_) bytes += index.capacity_bytes();
    return bytes;
  }

  // Gives back what a large text made grow.
  void trim() {
    if (indexes_.size() > 4) indexes_.resize(4);
    for (KeyIndex& index : indexes_) index.clear();
  }

 private:
  // Lays out the cells of `parsed`, its strings left where they are; false when the
  // document breaks a rule of strict reading.
  bool copy(const simdjson::dom::document& parsed, Document& doc) {
    const std::uint64_t* const tape = parsed.tape.get();
    strings_ = parsed.string_buf.get();
    // The root word points past the closing root word, which follows the last value.
    const std::size_t end = (tape[0] & simdjson::internal::JSON_VALUE_MASK) - 1;
    // A cell per tape word is more than enough.
    doc.cells_.resize(end);
    detail::Cell* const cells = doc.cells_.data();
    cells_ = cells;
    // The end of the last string read so far: strings stand in the order they were read.
    std::size_t strings_end = 0;
    indexes_used_ = 0;
    std::size_t cells_used = 0;
    detail::Cell root;
    // Each open container counts the members or elements still to come; frames_[0]
    // stands for the root's place, holding one. The open container's state stays in
    // registers; its frame keeps it while a container inside it is open.
    Frame* top = frames_;
    top->first = &root;
    top->object = false;
    detail::Cell* fill = &root;
    std::size_t remaining = 1;
    bool in_object = false;
    // The open object's keys so far, and a bit per key print's hash.
    std::size_t keys = 0;
    std::uint64_t seen = 0;
    Frame* const deepest = frames_ + (max_depth - 1);  // max_depth - 1 containers open
    std::size_t i = 1;

    for (;;) {
      if (remaining == 0) {
        // The container's closing word: simdjson counted its members.
        if (top == frames_) break;
        if (top->index >= 0) --indexes_used_;
        --top;
        fill = top->fill;
        remaining = top->remaining;
        in_object = top->object;
        seen = top->seen;
        keys = top->keys;
        ++i;
        continue;
      }
      --remaining;
      if (i >= end) return false;
      std::uint64_t word = tape[i];
      if (in_object) {
        // A member: its key, then its value.
        if ((word >> 56) != '"' || ++i >= end) return false;
        detail::Cell* const key = fill++;
        const std::uint64_t at = (word & simdjson::internal::JSON_VALUE_MASK) + sizeof(std::uint32_t);
        std::uint32_t size;
        std::memcpy(&size, strings_ + at - sizeof size, sizeof size);
        // A key's print is its first eight bytes: with its size, the whole of a short key.
        // Most keys are new: the print's bit tells so without a comparison.
        std::uint64_t print;
        std::memcpy(&print, strings_ + at, sizeof print);
        key->kind = Value::Kind::string;
        key->size = size;
        key->at = at;
        strings_end = at + size + 1;
        print &= key_masks[std::min<std::uint32_t>(size, 8)];
        const std::uint64_t bit = std::uint64_t(1) << ((print * 0x9e3779b97f4a7c15u) >> 58);
        if ((((seen & bit) != 0) | (keys + 1 >= linear_key_limit)) && !key_is_new(*top, key, print, keys)) {
          return false;
        }
        seen |= bit;
        if (keys < linear_key_limit) top->prints[keys] = print;
        ++keys;
        word = tape[i];
      }
      detail::Cell cell;
      switch (static_cast<char>(word >> 56)) {
        case '[':
        case '{': {
          const std::size_t n = (word >> 32) & simdjson::internal::JSON_COUNT_MASK;
          const bool object = (word >> 56) == '{';
          const std::size_t elements = object ? 2 * n : n;
          if (n == simdjson::internal::JSON_COUNT_MASK || top == deepest || elements > end - cells_used) return false;
          cell.kind = object ? Value::Kind::object : Value::Kind::array;
          cell.size = static_cast<std::uint32_t>(n);
          cell.at = cells_used;
          *fill++ = cell;
          top->fill = fill;
          top->remaining = remaining;
          top->seen = seen;
          top->keys = keys;
          ++top;
          fill = cells + cells_used;
          top->first = fill;
          seen = 0;
          keys = 0;
          top->index = -1;
          top->object = in_object = object;
          remaining = n;
          cells_used += elements;
          ++i;
          continue;
        }
        case '"':
          string_cell(word, cell);
          strings_end = cell.at + cell.size + 1;
          ++i;
          break;
        case 'l':
          cell.kind = Value::Kind::integer;
          std::memcpy(&cell.integer, &tape[i + 1], sizeof cell.integer);
          i += 2;
          break;
        case 'u':
          cell.kind = Value::Kind::unsigned_integer;
          std::memcpy(&cell.unsigned_integer, &tape[i + 1], sizeof cell.unsigned_integer);
          i += 2;
          break;
        case 'd':
          cell.kind = Value::Kind::floating;
          std::memcpy(&cell.floating, &tape[i + 1], sizeof cell.floating);
          if (!std::isfinite(cell.floating)) return false;
          i += 2;
          break;
        case 't':
        case 'f':
          cell.kind = Value::Kind::boolean;
          cell.boolean = (word >> 56) == 't';
          ++i;
          break;
        case 'n':
          ++i;
          break;
        default:
          return false;
      }
      *fill++ = cell;
    }
    if (i != end) return false;
    doc.cells_.resize(cells_used);
    doc.root_ = root;
    strings_end_ = strings_end;
    return true;
  }

  // The bytes of a key's print that belong to it, by its size.
  static constexpr std::uint64_t key_masks[9] = {
      0, 0xff, 0xffff, 0xffffff, 0xffffffff, 0xffffffffff, 0xffffffffffff, 0xffffffffffffff, ~std::uint64_t(0)};

  // A string's cell: its bytes stay where they are in the string buffer.
  void string_cell(std::uint64_t word, detail::Cell& cell) const {
    const std::uint64_t at = word & simdjson::internal::JSON_VALUE_MASK;
    std::uint32_t size;
    std::memcpy(&size, strings_ + at, sizeof size);
    cell.kind = Value::Kind::string;
    cell.size = size;
    cell.at = at + sizeof size;
  }

  // An open container, and what its frame keeps while a container inside it is open.
  struct Frame {
    detail::Cell* first;    // the container's first cell
    detail::Cell* fill;     // the cell its next element goes to
    std::size_t remaining;  // members or elements still to come
    int index;              // its key index in indexes_, or -1
    bool object;
    // An object's keys so far and a bit per key print's hash, and the prints of its first
    // linear_key_limit keys.
    std::size_t keys;
    std::uint64_t seen;
    std::uint64_t prints[linear_key_limit];
  };

  std::string_view key_at(std::size_t i) const {
    return {reinterpret_cast<const char*>(strings_ + cells_[i].at), cells_[i].size};
  }

  // The key just placed at `key_cell`, the `count`th of its object, against the keys
  // before it, when its print's bit was seen before or the object has many keys. Its text
  // is read in simdjson's string buffer, which is padded past its end.
  [[gnu::noinline]] bool key_is_new(Frame& frame, const detail::Cell* key_cell, std::uint64_t print,
                                    std::size_t count) {
    const auto newest = static_cast<std::size_t>(key_cell - cells_);
    const auto key = [this](std::size_t i) { return key_at(i); };
    if (frame.index >= 0) return indexes_[static_cast<std::size_t>(frame.index)].insert(key, newest);
    const std::uint32_t size = key_cell->size;
    for (std::size_t k = 0; k < count; ++k) {
      if (frame.prints[k] != print) continue;
      const detail::Cell& other = frame.first[2 * k];
      if (other.size != size) continue;
      if (size <= 8 || std::memcmp(strings_ + other.at, strings_ + key_cell->at, size) == 0) return false;
    }
    if (count + 1 >= linear_key_limit) {
      if (indexes_used_ == indexes_.size()) indexes_.emplace_back();
      KeyIndex& keys = indexes_[indexes_used_];
      keys.clear();
      frame.index = static_cast<int>(indexes_used_++);
      const std::size_t first = static_cast<std::size_t>(frame.first - cells_);
      for (std::size_t i = first; i <= newest; i += 2) keys.insert(key, i);
    }
    return true;
  }

  const std::uint8_t* strings_ = nullptr;  // simdjson's string buffer
  const detail::Cell* cells_ = nullptr;
  std::size_t strings_end_ = 0;  // the bytes of the string buffer the document uses
  Frame frames_[max_depth];      // frames_[0] stands for the root's place
  std::vector<KeyIndex> indexes_;  // a stack: one per open large object
  std::size_t indexes_used_ = 0;
};

namespace {

// simdjson's state: some 12 bytes per byte of the largest text it read (structure and
// tape), and the string buffer it holds.
std::size_t capacity_bytes(const Tokenizer& tokenizer) { return tokenizer.capacity() * 12 + tokenizer.strings_capacity; }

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
  if (borrowed->capacity() > spare_tokenizer_text) return;
  SpareTokenizer& spare = spare_tokenizer();
  const std::lock_guard lock(spare.mutex);
  if (!spare.tokenizer || spare.tokenizer->capacity() < borrowed->capacity()) {
    spare.tokenizer.swap(borrowed);
  }
}

// What a thread keeps from one reading to the next.
struct ThreadReader {
  bj::basic_parser<DocumentBuilder> strict{options()};
  Tokenizer tokenizer;
  TapeCopier copier;
  detail::ReadCounts counts;
};

ThreadReader& thread_reader() {
  thread_local ThreadReader reader;
  return reader;
}

}  // namespace

std::size_t detail::scratch_reader_bytes() {
  const ThreadReader& reader = thread_reader();
  return capacity_bytes(reader.tokenizer) + reader.strict.handler().capacity_bytes() + reader.copier.capacity_bytes();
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

// simdjson's tokenizer, then the checks while copying; false when either refuses.
bool parse_fast(ThreadReader& reader, std::string_view text, bool padded, Document& doc) {
  if (text.size() <= thread_text_size) {
    const bool copied = reader.copier.read(reader.tokenizer, text, padded, doc);
    reader.tokenizer.shed_strings();
    return copied;
  }
  std::unique_ptr<Tokenizer> tokenizer = borrow_tokenizer();
  const bool copied = reader.copier.read(*tokenizer, text, padded, doc);
  reader.copier.trim();
  give_back(std::move(tokenizer));
  return copied;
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

// The tree is copied out of a flat document, so both forms meet the same strict rules.
Result<Value> parse(std::string_view text) {
  ScratchDocument doc;
  auto root = parse(text, *doc);
  if (!root) return std::unexpected(std::move(root.error()));
  return guarded([&]() -> Result<Value> { return root->to_value(); });
}

}  // namespace corvane::json
