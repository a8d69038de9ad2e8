// Files rewritten whole (ledgers, settings, registrations): the new content is
// written to a temporary file beside the target, flushed to the disk, and
// renamed over it, so a crash at any moment leaves either the old file or the
// new one, never a torn one. A file that cannot be read is set aside as
// `<name>.bad` so that starting afresh never destroys it. Safe from any
// thread; two writers of one path at once leave one of the two contents.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::file {

// Creates the directory of `path` with its missing parents, then replaces
// `path` with `bytes` as one step. On failure the previous file, if any, is
// left as it was, no temporary file stays behind, and the error names what
// failed: the operating system's code with the path in `failed`.
struct ReplaceError {
  std::error_code code;
  std::filesystem::path failed;
};
std::expected<void, ReplaceError> replace_whole(const std::filesystem::path& path, std::string_view bytes);

// The same without waiting for the disk, for files that only speed things up
// or say what can be found again (an index of sessions): readers still see
// the old content or the new, never a mix, but after the machine itself
// crashes the file may hold the old content, or none readable.
std::expected<void, ReplaceError> replace_unflushed(const std::filesystem::path& path, std::string_view bytes);

// The same for a file that holds what only its owner may read (a person's
// uncommitted changes): the new file is readable and writable by its owner
// alone (0600), whatever mode a file there had.
std::expected<void, ReplaceError> replace_private(const std::filesystem::path& path, std::string_view bytes);

// The same for a person's own files: the new file gets exactly the permission
// bits of the file it replaces, or `fresh` when there is none (the umask
// aside). A symbolic link at `path` is replaced, not followed.
std::expected<void, ReplaceError> replace_keeping_mode(
    const std::filesystem::path& path, std::string_view bytes,
    std::filesystem::perms fresh = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// The same through a temporary of a fixed name, `part` in the directory of
// `path`, for a file whose format names its temporary: whatever stands at
// `part` is first removed without being followed (a link, a pipe, a file a
// killed writer left) and the temporary is made afresh, never opened where
// anything stands, so that nothing there is waited on or written through.
// What cannot be removed there (a folder) fails the write with the system's
// reason, leaving `path` as it was; so does a failed rename, which leaves the
// part written whole. With `owner_only`, the new file is
// readable and writable by its owner alone (0600); else the umask decides.
// One writer of `part` at a time: the callers take turns.
std::expected<void, ReplaceError> replace_through_part(const std::filesystem::path& path, std::string_view part,
                                                       std::string_view bytes, bool owner_only = false);

// Where a write of `path` lands when a symbolic link there is followed: the
// file the chain of links at its last component names (resolved against each
// link's own directory), or `path` itself when it is no link. A chain longer
// than 40 links, or one that cannot be read, gives ELOOP or the system's
// error.
std::expected<std::filesystem::path, std::error_code> link_target(const std::filesystem::path& path);

// `replace_keeping_mode` of the file a link at `path` names, so that a file
// kept elsewhere and linked into place stays linked: the target is replaced
// through a temporary file in its own directory and keeps its mode.
std::expected<void, ReplaceError> replace_through_link(
    const std::filesystem::path& path, std::string_view bytes,
    std::filesystem::perms fresh = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// Reads a file whole. A missing file is `missing`, not a failure; a file that
// exists but cannot be read is `unreadable`, with a sentence in `failure`.
enum class Reading { missing, read, unreadable };
Reading read_whole(const std::filesystem::path& path, std::string& text, std::string& failure);

// Exchanges two entries of one file system (folders, say) in one step: each
// path then names what the other named, and at no moment does either name
// nothing. When the system cannot (another file system, one that has no
// such exchange, either missing) both stay as they were, and the error is
// the system's.
std::expected<void, std::error_code> exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// Renames `path` to `<path>.bad`, replacing an older `.bad` file; the path it
// now has.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path);

}  // namespace corvane::file
