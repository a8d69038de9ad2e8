#include "corvane/json/packed.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <libdeflate.h>

namespace corvane::json {

namespace {

// A kept text is packed once, off any lock, and inflated at every greeting
// that sends it: the fastest level, whose blocks inflate fastest too, packs
// these texts about tenfold.
constexpr int kLevel = 1;

libdeflate_compressor* deflater() {
  thread_local const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> made(
      libdeflate_alloc_compressor(kLevel), &libdeflate_free_compressor);
  if (!made) throw std::bad_alloc();
  return made.get();
}

libdeflate_decompressor* inflater() {
  thread_local const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> made(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!made) throw std::bad_alloc();
  return made.get();
}

}  // namespace

Packed Packed::of(std::string_view text) {
  auto blocks = std::make_shared<std::vector<Block>>();
  blocks->reserve(text.size() / kBlock + 1);
  libdeflate_compressor* packer = deflater();
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    const std::string_view stretch = text.substr(at, kBlock);
    Block block{.size = stretch.size()};
    // Deflated only into less room than the stretch: else it stays as it stands.
    std::string packed(stretch.size(), '\0');
    const std::size_t used =
        libdeflate_deflate_compress(packer, stretch.data(), stretch.size(), packed.data(), packed.size());
    if (used > 0 && used < stretch.size()) {
      packed.resize(used);
      packed.shrink_to_fit();
      block.bytes = std::move(packed);
      block.deflated = true;
    } else {
      block.bytes = std::string(stretch);
    }
    blocks->push_back(std::move(block));
  }
  Packed out;
  out.size_ = text.size();
  out.blocks_ = std::move(blocks);
  return out;
}

std::size_t Packed::packed_size() const noexcept {
  std::size_t held = 0;
  for (const Block& block : blocks()) held += block.bytes.size();
  return held;
}

std::span<const Packed::Block> Packed::blocks() const noexcept {
  if (!blocks_) return {};
  return *blocks_;
}

void Packed::inflate(const Block& block, char* out) {
  if (!block.deflated) {
    std::copy(block.bytes.begin(), block.bytes.end(), out);
    return;
  }
  std::size_t made = 0;
  const libdeflate_result result =
      libdeflate_deflate_decompress(inflater(), block.bytes.data(), block.bytes.size(), out, block.size, &made);
  // Blocks are made here and never change: one that does not inflate to its
  // size is memory gone bad, not a text to refuse.
  if (result != LIBDEFLATE_SUCCESS || made != block.size) std::abort();
}

std::string Packed::text() const {
  std::string out;
  out.resize_and_overwrite(size_, [&](char* to, std::size_t) {
    for (const Block& block : blocks()) {
      inflate(block, to);
      to += block.size;
    }
    return size_;
  });
  return out;
}

bool operator==(const Packed& a, const Packed& b) {
  if (a.blocks_ == b.blocks_) return true;
  return a.blocks_ && b.blocks_ && a.size_ == b.size_ && a.text() == b.text();
}

}  // namespace corvane::json
