// The growth of the reader's own large vectors, beside the arena of its
// parse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "corvane/richtext/parse_arena.hpp"

namespace corvane::richtext::compile {

// Advises the system that the fresh memory of [start, start + size) may be
// backed by huge pages; done for large sizes only, before the memory is
// first touched.
void advise_huge_pages(void* start, std::size_t size);

// Doubles the room of a full vector, as adding to it would, but advises
// huge pages for the new memory before the elements move in: a paragraph as
// long as the whole text holds tens of megabytes of inlines.
template <class T>
void make_room(std::vector<T>& items) {
  if (items.size() < items.capacity()) return;
  std::vector<T> grown;
  grown.reserve(std::max<std::size_t>(2 * items.capacity(), 1));
  advise_huge_pages(grown.data(), grown.capacity() * sizeof(T));
  std::ranges::move(items, std::back_inserter(grown));
  items = std::move(grown);
}

}  // namespace corvane::richtext::compile
