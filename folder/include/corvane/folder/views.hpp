// Folder views: listing a directory, searching a folder's file paths,
// reading a file (or a markdown section of it) for a file card, waiting until
// changing files hold still, and two path tests. Synchronous, stateless and
// blocking; safe from any thread. Callers run them off asynchronous workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane/folder/git.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/views.hpp"

namespace corvane::folder {

// The largest file a view reads: the host's upload limit. A larger file is
// reported unreadable rather than read whole into memory.
inline constexpr std::uint64_t kMaxViewBytes = 33'554'432;

// At most this many directory entries are read when a search walks a folder.
inline constexpr std::size_t kMaxWalkEntries = 20'000;

// Why a directory could not be listed; shared with the host's machines.
using ListError = protocol::ListError;

// Whether a listing or a view goes through symbolic links on the way to what
// it reads. A plug resolves every path it is asked for and checks that it
// lies in the lent folder; it then reads with `refuse`, so that a directory
// swapped for a link after that check leads nowhere: a path that passes
// through a link at the moment it is opened is read as if nothing were there.
enum class Links { follow, refuse };

// The entries of a directory, without ".git": directories first, then by
// lower-cased name, then by name. Entries are followed through symbolic
// links; a dangling link is listed as a file.
std::expected<protocol::DirectoryListing, ListError> list_directory(std::string_view path,
                                                                   Links links = Links::follow);

// Up to `limit` paths relative to `folder` that contain `query` (case is
// ignored), best first: those whose file name begins with it, then those
// whose file name contains it, then the rest; shallower and shorter paths
// first within a rank. Candidates are git's file list, or, outside git, a
// walk of at most `kMaxWalkEntries` entries that skips folders whose names
// begin with a dot and never reads a directory again inside itself (a link
// to a folder above, say). Never fails: an unreadable folder gives nothing.
std::vector<std::string> find_files(const std::filesystem::path& folder, std::string_view query,
                                    std::size_t limit, const git::Runner& runner = {});

// The file, or the markdown section under the record's anchor, as a file card
// shows it. Only regular files of at most `kMaxViewBytes` are read (a pipe or
// a device never holds the caller). Never fails: see `status`.
protocol::FileView view(const protocol::FileContent& record, Links links = Links::follow);
// The whole file at `path`.
protocol::FileView view_at(std::string_view path, Links links = Links::follow);

// Whether the open file `descriptor` is one of the kernel's own: a file of
// /proc, /sys (wherever they are mounted) or /dev. Some read as regular files
// and hold this computer's secrets (/proc/self/environ holds the host's own
// environment); views never read them, and neither does the host's blob from
// a path. True when the file's system cannot be told.
bool kernel_file(int descriptor);

// A file's size and last modification, read through symbolic links; absent
// when its metadata cannot be read.
struct Stamp {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;  // since the epoch

  friend bool operator==(const Stamp&, const Stamp&) = default;
};
std::vector<std::optional<Stamp>> stamps(const std::vector<protocol::FileContent>& records);

// The time `settled_views` waits on. Tests drive their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds pause) = 0;
};
// The steady clock and a real sleep of the calling thread.
Clock& system_clock();

// The views of `records`, one per record in order, read once their files
// have held still for 200 ms (looked at every 50 ms), or as they are after
// one second of changing. Files are read smallest first, and once the views
// read hold `budget` bytes of text and hash, the rest are answered
// unreadable without being read: no more than that is held at once.
std::vector<protocol::FileView> settled_views(const std::vector<protocol::FileContent>& records,
                                              Clock& clock = system_clock(), Links links = Links::follow,
                                              std::uint64_t budget = UINT64_MAX);

// Whether `path` is `directory` or lies directly inside it. Both are made
// canonical where they can be (a deleted path is taken as given).
bool same_directory(const std::filesystem::path& path, const std::filesystem::path& directory);

// Whether `path` is `root` or lies anywhere inside it, component by
// component (a sibling "rootx" is not inside "root").
bool under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace corvane::folder
