#include "corvane/file/replace.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <random>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::file {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Drawn afresh from the system on every call: an engine kept in memory would hand a
// forked child the same names as its parent.
std::string random_tag() {
  std::random_device device;
  static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string tag(10, '0');
  for (char& c : tag) c = alphabet[device() % (sizeof alphabet - 1)];
  return tag;
}

// Writes the bytes to `fd`, flushes them to the disk when asked and closes it.
std::error_code write_out(int fd, std::string_view bytes, bool flush) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code code = last_error();
      ::close(fd);
      return code;
    }
    done += static_cast<std::size_t>(n);
  }
  if (flush && ::fsync(fd) != 0) {
    const std::error_code code = last_error();
    ::close(fd);
    return code;
  }
  if (::close(fd) != 0) return last_error();
  return {};
}

// Makes the rename itself durable; a directory that cannot be flushed (some
// file systems refuse) does not undo a rename that already happened.
void flush_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Made afresh: never what stands at the name already, nor through a link there.
constexpr int kFresh = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Writes `bytes` beside `path` and renames them over it; with `mode`, the new
// file gets exactly those permission bits. With `flush`, the bytes and the
// rename are on the disk before it returns. With `part`, the temporary has that
// name, and whatever stands there goes first.
std::expected<void, ReplaceError> write_and_rename(const fs::path& path, std::string_view bytes,
                                                   std::optional<mode_t> mode, bool flush = true,
                                                   std::optional<std::string_view> part = std::nullopt) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ReplaceError{ec, dir});
  fs::path temporary;
  int fd = -1;
  if (part) {
    temporary = dir / *part;
    // Removed as the entry it is: a link goes, not what it names.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(ReplaceError{last_error(), temporary});
    }
    fd = ::open(temporary.c_str(), kFresh, 0666);
  }
  // A dot name that no reader of `path` looks at. A name already taken (another
  // writer's, or one a killed writer left) is never opened, nor removed: draw again.
  for (int attempt = 0; !part && attempt < 16 && fd < 0; ++attempt) {
    // Built by appending: g++ 12 in Release takes `"." + std::string&&` (an
    // insert at the front) for a copy of more than any object's size and warns
    // (-Wstringop-overflow), a false positive this form does not meet.
    std::string name = ".";
    name += path.filename().string();
    name += '.';
    name += random_tag();
    name += ".part";
    temporary = dir / name;
    fd = ::open(temporary.c_str(), kFresh, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(ReplaceError{last_error(), temporary});
  if (mode && ::fchmod(fd, *mode) != 0) {
    const std::error_code code = last_error();
    ::close(fd);
    fs::remove(temporary, ec);
    return std::unexpected(ReplaceError{code, temporary});
  }
  if (const std::error_code written = write_out(fd, bytes, flush)) {
    fs::remove(temporary, ec);
    return std::unexpected(ReplaceError{written, temporary});
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    // A part of a fixed name stays, written whole, as its format says: the
    // next write removes it first.
    std::error_code ignored;
    if (!part) fs::remove(temporary, ignored);
    return std::unexpected(ReplaceError{ec, path});
  }
  if (flush) flush_directory(dir);
  return {};
}

}  // namespace

std::expected<void, ReplaceError> replace_whole(const fs::path& path, std::string_view bytes) {
  return write_and_rename(path, bytes, std::nullopt);
}

std::expected<void, ReplaceError> replace_private(const fs::path& path, std::string_view bytes) {
  return write_and_rename(path, bytes, mode_t{0600});
}

std::expected<void, ReplaceError> replace_unflushed(const fs::path& path, std::string_view bytes) {
  return write_and_rename(path, bytes, std::nullopt, false);
}

std::expected<void, ReplaceError> replace_through_part(const fs::path& path, std::string_view part,
                                                       std::string_view bytes, bool owner_only) {
  return write_and_rename(path, bytes, owner_only ? std::optional<mode_t>(0600) : std::nullopt, true, part);
}

std::expected<void, ReplaceError> replace_keeping_mode(const fs::path& path, std::string_view bytes,
                                                       fs::perms fresh) {
  struct stat existing {};
  mode_t mode = static_cast<mode_t>(fresh) & 07777;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISLNK(existing.st_mode)) mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(ReplaceError{last_error(), path});
  }
  return write_and_rename(path, bytes, mode);
}

std::expected<fs::path, std::error_code> link_target(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat about {};
    if (::lstat(at.c_str(), &about) != 0) {
      if (errno == ENOENT) return at;
      return std::unexpected(last_error());
    }
    if (!S_ISLNK(about.st_mode)) return at;
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return std::unexpected(ec);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

std::expected<void, ReplaceError> replace_through_link(const fs::path& path, std::string_view bytes,
                                                       fs::perms fresh) {
  auto target = link_target(path);
  if (!target) return std::unexpected(ReplaceError{target.error(), path});
  return replace_keeping_mode(*target, bytes, fresh);
}

Reading read_whole(const fs::path& path, std::string& text, std::string& failure) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && status.type() == fs::file_type::not_found)) {
    return Reading::missing;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    failure = "the file could not be opened";
    return Reading::unreadable;
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    failure = "the file could not be read";
    return Reading::unreadable;
  }
  text = std::move(out).str();
  return Reading::read;
}

std::expected<fs::path, std::error_code> set_aside(const fs::path& path) {
  fs::path bad = path;
  bad += ".bad";
  std::error_code ec;
  fs::rename(path, bad, ec);
  if (ec) return std::unexpected(ec);
  return bad;
}

std::expected<void, std::error_code> exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace corvane::file
