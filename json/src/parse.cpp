#include "corvane/json/parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace corvane::json {

namespace {

namespace bj = boost::json;

// Objects up to this many keys are checked for duplicates by a linear scan; larger ones
// get a hash index so that reading stays linear.
constexpr std::size_t linear_key_limit = 16;

// Builds a Value from the parser's events on a flat stack: elements of open containers
// sit on `values_`, keys of open objects on `keys_`, and a container is assembled when
// it closes.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Builder() = default;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    frames_.push_back(Frame{false, values_.size(), keys_.size(), nullptr});
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    Array array;
    array.reserve(n);
    const std::size_t start = frames_.back().value_start;
    for (std::size_t i = start; i < values_.size(); ++i) array.push_back(std::move(values_[i]));
    values_.resize(start);
    frames_.pop_back();
    return push(Value(std::move(array)));
  }

  bool on_object_begin(bj::error_code&) {
    frames_.push_back(Frame{true, values_.size(), keys_.size(), nullptr});
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    Object object;
    object.reserve(n);
    const Frame& frame = frames_.back();
    for (std::size_t i = 0; i < n; ++i) {
      object.emplace(std::move(keys_[frame.key_start + i]),
                     std::move(values_[frame.value_start + i]));
    }
    values_.resize(frame.value_start);
    keys_.resize(frame.key_start);
    frames_.pop_back();
    return push(Value(std::move(object)));
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    bool ok = push(Value(std::move(text_)));
    text_.clear();
    return ok;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    text_.append(s.data(), s.size());
    keys_.push_back(std::move(text_));
    text_.clear();
    if (!key_is_new()) {
      failure_ = "duplicate field `" + keys_.back() + "`";
      ec = bj::error::syntax;
      return false;
    }
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    text_.clear();
    return push(Value(i));
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    text_.clear();
    return push(Value(u));
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    // The parser's own conversion is not always correctly rounded; convert the text
    // again so that every float reads back exactly as written.
    text_.append(s.data(), s.size());
    double exact = d;
    const char* first = text_.data();
    const char* last = text_.data() + text_.size();
    auto [end, errc] = std::from_chars(first, last, exact);
    if (errc == std::errc::result_out_of_range) {
      // Beyond the largest double is refused below; below the smallest reads as zero.
      exact = std::fabs(d) >= 1.0 ? std::numeric_limits<double>::infinity()
                                  : std::copysign(0.0, d);
    } else if (errc != std::errc() || end != last) {
      exact = d;
    }
    text_.clear();
    if (!std::isfinite(exact)) {
      failure_ = "number out of range";
      ec = bj::error::syntax;
      return false;
    }
    return push(Value(exact));
  }
  bool on_bool(bool b, bj::error_code&) { return push(Value(b)); }
  bool on_null(bj::error_code&) { return push(Value()); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  const std::string& failure() const { return failure_; }
  Value take() { return std::move(values_.back()); }
  bool has_value() const { return values_.size() == 1 && frames_.empty(); }

 private:
  // Open-addressing set of the keys of one large object. Keys are named by their
  // position on the key stack, which survives the stack growing (growth may move the
  // strings' storage). Each slot holds the key's hash (high half) and position + 1.
  class KeyIndex {
   public:
    // Adds keys[i]; false when an equal key is already in.
    bool insert(const std::vector<std::string>& keys, std::size_t i) {
      if ((count_ + 1) * 2 > slots_.size()) grow(keys);
      const std::uint64_t h = hash(keys[i]);
      for (std::size_t at = h & mask(); ; at = (at + 1) & mask()) {
        const std::uint64_t slot = slots_[at];
        if (slot == 0) {
          slots_[at] = (h & ~low_half) | (i + 1);
          ++count_;
          return true;
        }
        if ((slot & ~low_half) == (h & ~low_half) && keys[(slot & low_half) - 1] == keys[i]) {
          return false;
        }
      }
    }

   private:
    static constexpr std::uint64_t low_half = 0xffffffffu;
    static std::uint64_t hash(std::string_view k) { return std::hash<std::string_view>{}(k); }
    std::size_t mask() const { return slots_.size() - 1; }
    void grow(const std::vector<std::string>& keys) {
      std::vector<std::uint64_t> old = std::move(slots_);
      slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
      for (const std::uint64_t slot : old) {
        if (slot == 0) continue;
        const std::uint64_t h = hash(keys[(slot & low_half) - 1]);
        std::size_t at = h & mask();
        while (slots_[at] != 0) at = (at + 1) & mask();
        slots_[at] = slot;
      }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
  };

  struct Frame {
    bool is_object;
    std::size_t value_start;
    std::size_t key_start;
    std::unique_ptr<KeyIndex> index;
  };

  // The newest key (last on the key stack) against the other keys of its object.
  bool key_is_new() {
    Frame& frame = frames_.back();
    const std::size_t newest = keys_.size() - 1;
    const std::size_t count = newest - frame.key_start;
    if (frame.index) return frame.index->insert(keys_, newest);
    const std::string& key = keys_[newest];
    for (std::size_t i = frame.key_start; i < newest; ++i) {
      if (keys_[i] == key) return false;
    }
    if (count + 1 >= linear_key_limit) {
      frame.index = std::make_unique<KeyIndex>();
      for (std::size_t i = frame.key_start; i <= newest; ++i) frame.index->insert(keys_, i);
    }
    return true;
  }

  bool push(Value v) {
    values_.push_back(std::move(v));
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::string text_;
  std::string failure_;
};

std::string parse_failure(const bj::error_code& ec) {
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  return ec.message();
}

}  // namespace

Result<Value> parse(std::string_view text) {
  try {
    bj::parse_options options;
    // Boost counts the containers it may still open; the one at max_depth is refused.
    options.max_depth = max_depth - 1;
    bj::basic_parser<Builder> parser(options);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      const std::string& failure = parser.handler().failure();
      return std::unexpected(Error{failure.empty() ? parse_failure(ec) : failure});
    }
    if (used != text.size()) {
      return std::unexpected(Error{parse_failure(bj::error::extra_data)});
    }
    if (!parser.handler().has_value()) {
      return std::unexpected(Error{parse_failure(bj::error::incomplete)});
    }
    return parser.handler().take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{"out of memory"});
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
}

}  // namespace corvane::json
