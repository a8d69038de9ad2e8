// `Writer`: writes JSON text, compact or pretty (two-space indent), or builds a `Value`
// with the same calls. Codecs write through it; hand-written codecs call
// begin_object/key/.../end_object and the writer places commas, colons and indentation.
// Text goes into an output buffer lent to the writer's thread (a bounded one per thread,
// the process's spare for a large text) and is appended to the target string in one go
// when the writer finishes: on `finish()`, or when it is destroyed. The target string or
// value must outlive the writer. Not copyable; use on the thread that made it.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/value.hpp"

namespace corvane::json {

class Packed;

// One piece of a text written in pieces: bytes of its own, a kept text it
// shares (a value already written, sent where it stands), or a packed text
// it shares, whose blocks the sender inflates one at a time.
class Piece {
 public:
  explicit Piece(std::string own) : own_(std::move(own)) {}
  explicit Piece(std::shared_ptr<const std::string> kept) : kept_(std::move(kept)) {}
  explicit Piece(std::shared_ptr<const Packed> packed) : packed_(std::move(packed)) {}
  // The bytes, but for a packed piece's, which are its blocks: empty.
  std::string_view view() const noexcept { return kept_ ? std::string_view(*kept_) : std::string_view(own_); }
  std::size_t size() const noexcept;
  bool kept() const noexcept { return kept_ != nullptr; }
  const Packed* packed() const noexcept { return packed_.get(); }
  // Appends the bytes, a packed piece's inflated.
  void append_to(std::string& out) const;

 private:
  std::string own_;
  std::shared_ptr<const std::string> kept_;
  std::shared_ptr<const Packed> packed_;
};

enum class Style { compact, pretty };

class Writer {
 public:
  // Writes text into `out` (appending, when the writer finishes).
  explicit Writer(std::string& out, Style style = Style::compact);
  // Writes text into `pieces` (appending each as it fills): pieces of about
  // `kPiece` bytes, one longer where a single string needs it, so that a
  // large text is never moved, nor held twice, while it grows; a kept text
  // of `kKeptPiece` bytes or more is a piece of its own, shared, not copied,
  // and so is a packed text of as many.
  explicit Writer(std::vector<Piece>& pieces, Style style = Style::compact);
  static constexpr std::size_t kPiece = std::size_t(1) << 20;
  static constexpr std::size_t kKeptPiece = std::size_t(4) << 10;
  // Builds one value into `out` (replacing it).
  explicit Writer(Value& out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends the text written so far to the target string and gives the buffer back;
  // nothing is written after. Called by the destructor when not called before.
  void finish();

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
  // One value already written as compact JSON text, put as it stands: the
  // caller vouches that `text` is one whole value the kit wrote.
  void raw(std::string_view text);
  // The same for a kept text: written into pieces, a large one is shared
  // where it stands instead of copied.
  void raw(const std::shared_ptr<const std::string>& text);
  // And a packed one: written into pieces, it is a piece of its own (unless
  // short), else inflated where it stands.
  void raw(const Packed& text);

 private:
  void signed_integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void before_value();
  void put(Value v);
  void value_at(const Value& v);
  void open(char bracket);
  void close(char bracket);
  void quoted(std::string_view s);
  void newline_indent();
  // Room for `n` more bytes at `at_`.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
    return at_;
  }
  void grow(std::size_t n);
  void put_char(char c) {
    *room(1) = c;
    ++at_;
  }

  std::string* out_ = nullptr;
  std::vector<Piece>* pieces_ = nullptr;
  std::string piece_;  // the piece being written, in pieces mode
  // The room the next piece starts with: small after a kept piece, since
  // what stands between two kept texts is a few bytes, then doubling.
  std::size_t next_piece_ = kPiece;
  Style style_ = Style::compact;
  // The lent buffer (its size is its capacity) and the free part of it.
  std::string* buffer_ = nullptr;
  char* at_ = nullptr;
  char* end_ = nullptr;
  // Whether the innermost open container already holds an element, and the same for
  // each container around it: the 64 nearest in the bits of `outer_filled_` (the
  // nearest lowest), any further out in `deep_filled_`, outermost first.
  bool filled_ = false;
  std::uint64_t outer_filled_ = 0;
  std::vector<bool> deep_filled_;
  std::size_t depth_ = 0;
  bool after_key_ = false;

  // Value-building mode.
  Value* root_ = nullptr;
  std::vector<Value*> open_;
  std::string pending_key_;
};

namespace detail {
// Bytes held by this thread's output buffers.
std::size_t scratch_writer_bytes();
// Bytes of the process's spare output buffer; freeing it.
std::size_t spare_writer_bytes();
void release_spare_writer();
}  // namespace detail

// Appends `s` as a JSON string literal (quotes included), escaped minimally. Ill-formed
// UTF-8 is written as U+FFFD, one for each maximal subpart, so every text written reads
// back; strings and keys put into a `Value` are repaired the same way.
void append_quoted(std::string& out, std::string_view s);
// Appends the shortest text that reads back as `d` and stays a float: "1.0", "0.25",
// "1e21", "1.5e-7". Non-finite values append "null".
void append_double(std::string& out, double d);

}  // namespace corvane::json
