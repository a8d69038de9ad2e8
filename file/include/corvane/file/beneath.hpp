// Opening a regular file beneath a folder, from the folder's own descriptor,
// in one step that neither a link nor a folder swapped on the way can lead
// outside it: what is opened lay beneath the folder when it was opened,
// whatever its names are made into meanwhile. Plain blocking calls, safe
// from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "corvane/file/descriptor.hpp"
#include "corvane/file/read.hpp"

namespace corvane::file {

// The ways of the kernel an open beneath a folder takes. Both are on for
// every caller, and where the system refuses one the open goes the other way
// by itself; tests turn one off to reach that way.
struct BeneathWays {
  // The path resolved by the kernel in one call (openat2 with
  // RESOLVE_BENEATH). Off, or where the kernel lacks it or a sandbox refuses
  // it: a walk from the folder part by part that opens no link, following
  // only the links whose own words keep it beneath the folder.
  bool resolve_in_kernel = true;
  // The file found is opened for reading through its own descriptor in
  // /proc/self/fd, the file itself and nothing that took its name since.
  // Off, or where /proc is not mounted: its path is resolved again for
  // reading and the file kept only when it is the one found.
  bool reopen_through_proc = true;
};

// The regular file at `relative` beneath `folder` (a descriptor of a folder;
// O_PATH will do), open for reading. A link on the way is followed when its
// target is relative and never climbs above the folder; an absolute one, or
// a ".." that would climb above the folder, fails with EXDEV, whatever it
// names. What is found is looked at before it is opened for reading, so a
// FIFO is never waited on and a device's open is never run: EINVAL for
// either, or a socket; EISDIR for a folder. ENOENT or ENOTDIR when nothing
// is there, ELOOP past 40 links, EAGAIN when the file was replaced while it
// was being opened; the system's error otherwise.
//
// Where /proc is not mounted the file is opened by its name again, and what
// took that name in the instant since it was looked at is opened before it
// is found to be another file: a device put there then has its open run
// (never waited on, never made the controlling terminal) before it is closed
// unread.
std::expected<ReadOnlyFile, std::error_code> open_regular_beneath(const Descriptor& folder,
                                                                  const std::filesystem::path& relative,
                                                                  BeneathWays ways = {});

}  // namespace corvane::file
