// What a gzip-compressed tar archive would unpack to, read from its headers
// before the system's tar is let loose on it: a few megabytes of archive can
// hold gigabytes of zeros or a million empty files, and tar writes whatever
// the headers say. Free functions without state; safe on any thread; they
// block while they read the archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace corvane::process {

// The entries an archive makes (files, folders, links and anything else
// tar would make) and the bytes its files hold, each file at its whole
// length.
struct ArchiveContents {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ArchiveContents&) const = default;
};

// Reads the headers of the gzip-compressed tar archive `archive` as tar
// reads them, up to its end of archive, and stops at the first of the
// bounds `at_most` it would pass. What it unpacks to; or the sentence why
// it is refused: more entries or bytes than the bounds ("the archive
// unpacks to more than 100 bytes"), a sparse file (its holes would be
// written whole), a header or entry tar would read otherwise than this
// reading does, or an archive that does not read.
std::expected<ArchiveContents, std::string> tar_gz_contents(const std::filesystem::path& archive,
                                                            const ArchiveContents& at_most);

}  // namespace corvane::process
