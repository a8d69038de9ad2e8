// Pieces the benchmarks of file reading share: the bytes this process has
// read, its peak memory, and a small deterministic sequence for the sizes of
// generated lines.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace corvane::bench {

// Bytes this process has read through read(2) and its kin so far.
inline std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// The peak resident memory of the process so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A small deterministic sequence for the sizes of lines.
struct Sequence {
  std::uint64_t state = 88172645463325252ull;
  std::size_t next(std::size_t below) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % below);
  }
};

}  // namespace corvane::bench
