// `Packed`: a value kept as its compact JSON text, as `Written` keeps one,
// but held deflated in blocks that inflate one at a time: a text kept for
// long costs a fraction of its size, and is sent a block at a time without
// ever being inflated whole. Writing into a text inflates it where it
// stands; writing into pieces makes it a piece of its own (`Piece::packed`).
// A plain value: copies share the blocks, which never change; safe to share
// across threads.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/codec.hpp"

namespace corvane::json {

class Packed {
 public:
  // The most text one block holds.
  static constexpr std::size_t kBlock = std::size_t(128) << 10;

  // One stretch of the text: deflated (raw DEFLATE, no header), or as it
  // stands where deflating would not make it smaller.
  struct Block {
    std::string bytes;
    std::size_t size = 0;  // of the text it holds
    bool deflated = false;
  };

  // A default one writes as null.
  Packed() = default;
  // `text` deflated a block at a time. Throws `std::bad_alloc` as a string would.
  static Packed of(std::string_view text);
  // The compact text of `value`, packed.
  template <class T>
  static Packed write(const T& value);

  bool empty() const noexcept { return blocks_ == nullptr; }
  // The text's size, and what holding it takes.
  std::size_t size() const noexcept { return size_; }
  std::size_t packed_size() const noexcept;
  std::span<const Block> blocks() const noexcept;

  // Puts the text of `block` at `out`, which has room for `block.size`
  // bytes. The blocks of a `Packed` always inflate: it made them.
  static void inflate(const Block& block, char* out);
  // The whole text.
  std::string text() const;

  friend bool operator==(const Packed& a, const Packed& b);

 private:
  std::shared_ptr<const std::vector<Block>> blocks_;
  std::size_t size_ = 0;
};

template <>
struct Codec<Packed> {
  static void write(Writer& w, const Packed& v) {
    if (v.empty()) {
      w.null();
    } else {
      w.raw(v);
    }
  }
  static Result<Packed> read(Node v, ReadContext) {
    std::string out;
    Writer w(out);
    w.value(v.to_value());
    w.finish();
    return Packed::of(out);
  }
};

template <class T>
Packed Packed::write(const T& value) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, value);
  w.finish();
  return of(out);
}

}  // namespace corvane::json
