// Memory for one markdown parse. The parser's nodes and buffers are carved,
// in the order they are asked for, out of large blocks, and all of it goes
// back at once when the arena ends: no call to the system allocator per
// node, and the nodes lie in memory in about the order the tree is walked.
// Owned by the reading call on its own thread; not to be shared. The reader
// (compile.hpp) parses in one; it is public for whoever sets cmark-gfm's own
// parse beside the reader, as the markdown benchmark does.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

struct cmark_mem;

namespace corvane::richtext::compile {

class ParseArena {
 public:
  ParseArena() = default;
  ~ParseArena();
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  // Zeroed room for `size` bytes, aligned for any type.
  void* allocate(std::size_t size);
  // `piece` (from this arena, or null) grown or shrunk to `size` bytes,
  // its content kept up to the smaller size.
  void* resize(void* piece, std::size_t size);
  // Large pieces go back at once; small ones are taken again by requests
  // of the same room, and all go at the arena's end.
  void release(void* piece);

 private:
  struct Header;
  void* allocate_large(std::size_t size, bool zeroed);
  void new_block();

  // Released small pieces by their room in alignment units, each holding
  // the next in its first bytes.
  static constexpr std::size_t reused_room = 1024;
  std::array<void*, reused_room / alignof(std::max_align_t) + 1> free_{};
  std::vector<void*> blocks_;
  std::vector<void*> large_;  // null where a large piece was released
  std::byte* at_ = nullptr;
  std::byte* end_ = nullptr;
  std::byte* last_ = nullptr;  // the newest small piece, which may grow in place
};

// The parser's allocator, taking memory from the arena made current by a
// `CurrentArena` on this thread.
cmark_mem* arena_allocator();

// Makes `arena` the one `arena_allocator` takes from on this thread for the
// guard's lifetime.
class CurrentArena {
 public:
  explicit CurrentArena(ParseArena& arena);
  ~CurrentArena();
  CurrentArena(const CurrentArena&) = delete;
  CurrentArena& operator=(const CurrentArena&) = delete;

 private:
  ParseArena* previous_;
};

}  // namespace corvane::richtext::compile
