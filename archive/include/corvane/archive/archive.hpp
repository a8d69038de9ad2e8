// Unpacking a gzip-compressed tar archive inside this process, in one pass:
// one reader (libarchive) says what each entry is, and the same pass weighs
// it against the bounds and writes it, so that nothing is unpacked that the
// weighing did not see. A few megabytes of archive can hold gigabytes of
// zeros or a million empty files; an archive can name places outside the
// folder, or lead a write through a link it made. The desktop program's
// updates unpack with it.
//
// Free functions without state; safe on any thread (nothing changes the
// process's working directory or its umask); they block while they read
// and write.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace corvane::archive {

// What unpacking may make at most.
struct ArchiveBounds {
  // Files, folders and links, the folders an entry's name implies among
  // them.
  std::uint64_t entries = 100'000;
  // The bytes of its files, each at its whole length.
  std::uint64_t bytes = std::uint64_t{2} << 30;
  // The folders an entry lies in, one inside another ("a/b/f" lies in two):
  // far more than a bundle's, and few enough for any tool to walk and remove
  // what was unpacked (one that holds a descriptor a level, or names a whole
  // path in one call).
  std::uint64_t depth = 64;
  // The bytes of the headers that lead up to one entry (long names,
  // extended headers, a sparse file's map), which the reader holds in memory
  // while it reads them.
  std::uint64_t headers = 1 << 20;
  // From the start to the end of the unpacking, the reading of every byte of
  // the archive among it, what the reader passes over too.
  std::chrono::milliseconds time{600'000};
};

// What an archive unpacked to, counted as ArchiveBounds counts.
struct Unpacked {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Unpacked&) const = default;
};

// Unpacks the gzip-compressed tar archive `archive` into the existing
// folder `into`, stopping at the first of the bounds `at_most` it would
// pass. Files keep their permission bits, less the process's umask, and
// lose set-id and sticky bits; folders stay writable by their owner; no
// owner, time, attribute or access list is taken from the archive.
//
// What it unpacked to; or the sentence why it stopped, where it stopped:
// more entries or bytes than the bounds ("it unpacks to more than 100
// bytes"), an entry deeper than they allow, longer headers, more time; an
// entry named outside `into` (absolute, or climbing with ".."), a symbolic
// link leading outside it (read as text, or once the links it passes through
// are followed), a hard link to what lies outside, a write through a link
// the archive made, a sparse file, a device, pipe or socket, anything but a
// file that declares data (a folder, a link: the reader would pass over it
// at length, and no packer writes one), each refused at its header; an
// archive that is not gzip-compressed or does not read; a file that could
// not be written. Each names the entry ("bin/x is a sparse file"). What was
// written up to a refusal stays in `into`, for the caller to remove.
std::expected<Unpacked, std::string> unpack_archive(const std::filesystem::path& archive,
                                                    const std::filesystem::path& into, const ArchiveBounds& at_most);

}  // namespace corvane::archive
