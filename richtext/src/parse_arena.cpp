#include "parse_arena.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include <sys/mman.h>

#include <cmark-gfm.h>

namespace corvane::richtext::compile {

namespace {

constexpr std::size_t alignment = alignof(std::max_align_t);
// A short text takes one block, a longer one blocks of doubling sizes, and
// a long one further blocks aligned so that the system may back them with
// huge pages: the parser's tree of a megabyte of markdown takes tens of
// megabytes, and touching that much fresh memory page by page costs more
// than the parse.
constexpr std::size_t first_block = std::size_t{64} << 10;
constexpr std::size_t huge_block = std::size_t{2} << 20;
constexpr std::size_t block_size(std::size_t index) {
  return index < 5 ? first_block << index : huge_block;
}
// Pieces above this (big paragraphs' buffers) get memory of their own, so
// that growing them costs what it costs outside the arena.
constexpr std::size_t large_piece = std::size_t{16} << 10;
constexpr std::uint64_t small = std::numeric_limits<std::uint64_t>::max();

constexpr std::size_t rounded(std::size_t size) { return (size + alignment - 1) & ~(alignment - 1); }

// Like the parser's own allocator, running out of memory ends the process:
// the parser has no way to fail an allocation.
void* or_abort(void* memory) {
  if (memory == nullptr) std::terminate();
  return memory;
}

thread_local ParseArena* current = nullptr;

void* new_huge_block() {
  void* block = or_abort(std::aligned_alloc(huge_block, huge_block));
  madvise(block, huge_block, MADV_HUGEPAGE);
  return block;
}

// The first block is kept by the thread for its next parse, so that reading
// many short texts takes no fresh memory at all.
struct SpareBlock {
  void* block = nullptr;
  ~SpareBlock() { std::free(block); }
};
thread_local SpareBlock spare;

}  // namespace

// Stands before every piece.
struct alignas(alignment) ParseArena::Header {
  std::uint64_t size;
  std::uint64_t large;  // index in `large_`, or `small`
};

ParseArena::~ParseArena() {
  for (void* piece : large_) std::free(piece);
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (i == 0 && spare.block == nullptr) {
      spare.block = blocks_[i];
    } else {
      std::free(blocks_[i]);
    }
  }
}

// Every piece carved from a block is at most `large_piece` and its header.
void ParseArena::new_block() {
  const std::size_t size = block_size(blocks_.size());
  void* block = nullptr;
  if (blocks_.empty()) block = std::exchange(spare.block, nullptr);
  if (block == nullptr) block = size == huge_block ? new_huge_block() : or_abort(std::malloc(size));
  blocks_.push_back(block);
  at_ = static_cast<std::byte*>(block);
  end_ = at_ + size;
  last_ = nullptr;
}

void* ParseArena::allocate_large(std::size_t size, bool zeroed) {
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) std::terminate();
  void* memory = or_abort(zeroed ? std::calloc(1, sizeof(Header) + size) : std::malloc(sizeof(Header) + size));
  auto* header = static_cast<Header*>(memory);
  header->size = size;
  header->large = large_.size();
  large_.push_back(memory);
  return header + 1;
}

void* ParseArena::allocate(std::size_t size) {
  if (size > large_piece) return allocate_large(size, true);
  const std::size_t room = rounded(std::max<std::size_t>(size, 1));
  Header* header;
  if (room <= reused_room && free_[room / alignment] != nullptr) {
    header = static_cast<Header*>(free_[room / alignment]) - 1;
    free_[room / alignment] = *static_cast<void**>(free_[room / alignment]);
  } else {
    const std::size_t needed = sizeof(Header) + room;
    if (static_cast<std::size_t>(end_ - at_) < needed) new_block();
    header = reinterpret_cast<Header*>(at_);
    header->size = room;
    header->large = small;
    last_ = at_;
    at_ += needed;
  }
  std::memset(header + 1, 0, size);
  return header + 1;
}

void* ParseArena::resize(void* piece, std::size_t size) {
  if (piece == nullptr) return allocate(size);
  Header* header = static_cast<Header*>(piece) - 1;
  if (header->large != small) {
    const std::uint64_t index = header->large;
    void* memory = or_abort(std::realloc(header, sizeof(Header) + size));
    large_[index] = memory;
    header = static_cast<Header*>(memory);
    header->size = size;
    return header + 1;
  }
  if (size <= header->size) return piece;
  // The newest piece grows where it stands while its block has room.
  if (reinterpret_cast<std::byte*>(header) == last_ && size <= large_piece &&
      sizeof(Header) + rounded(size) <= static_cast<std::size_t>(end_ - last_)) {
    header->size = rounded(size);
    at_ = last_ + sizeof(Header) + header->size;
    return piece;
  }
  void* moved = size > large_piece ? allocate_large(size, false) : allocate(size);
  std::memcpy(moved, piece, header->size);
  release(piece);
  return moved;
}

void ParseArena::release(void* piece) {
  if (piece == nullptr) return;
  Header* header = static_cast<Header*>(piece) - 1;
  if (header->large == small) {
    // Small pieces are taken again by later requests of the same room.
    if (header->size > reused_room) return;
    *static_cast<void**>(piece) = free_[header->size / alignment];
    free_[header->size / alignment] = piece;
    if (reinterpret_cast<std::byte*>(header) == last_) last_ = nullptr;
    return;
  }
  large_[header->large] = nullptr;
  std::free(header);
}

namespace {

void* arena_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) std::terminate();
  return current->allocate(count * size);
}
void* arena_realloc(void* piece, std::size_t size) { return current->resize(piece, size); }
void arena_free(void* piece) { current->release(piece); }

cmark_mem allocator{arena_calloc, arena_realloc, arena_free};

}  // namespace

cmark_mem* arena_allocator() { return &allocator; }

void advise_huge_pages(void* start, std::size_t size) {
  if (size < 2 * huge_block) return;
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t from = (first + huge_block - 1) & ~(std::uintptr_t{huge_block} - 1);
  const std::uintptr_t to = (first + size) & ~(std::uintptr_t{huge_block} - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

CurrentArena::CurrentArena(ParseArena& arena) : previous_(current) { current = &arena; }
CurrentArena::~CurrentArena() { current = previous_; }

}  // namespace corvane::richtext::compile
