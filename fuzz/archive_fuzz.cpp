// Fuzz target: an archive unpacked as the desktop program unpacks an update,
// into a fresh folder, under small bounds. The first byte's low bit says
// whether the rest is a tar archive, which the target compresses with gzip
// (so that the fuzzer works on headers and not on compressed bytes), or the
// archive's file as it is; the next six choose the bounds of entries and
// bytes (those of depth and time stay at 6 folders and 2 s); the high bit,
// whether every block of the tar archive with the ustar magic keeps the
// checksum it has, where it is otherwise given the right one (a mutated
// header would mostly be refused for its checksum alone). Whether the
// unpacking ends in a result or a refusal: nothing lies outside the folder
// (the three folders above it hold nothing else, the archive is unchanged and
// has one name), nothing is in it but files, folders and links, no file keeps
// a set-id or sticky bit, nothing lies deeper than the bound, and there are
// no more entries and bytes than the bounds. One that ends in a result has no more than it said, and no link in
// it leads out of it as the system follows links (a refusal may leave such a
// link, for the caller, who removes what a refusal left, as the updater does;
// no write of the unpacking follows a link). The folder is removed after each
// input.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane/archive/archive.hpp"
#include "gzip.hpp"
#include "run_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace archive = corvane::archive;

[[noreturn]] void fail(const std::string& what, const std::string& detail) {
  std::fprintf(stderr, "archive: %s\n--- unpacking said\n%s\n", what.c_str(), detail.c_str());
  std::abort();
}

// The run's folders: the archive's file at the top, and the folder it is
// unpacked into three folders below, so that a write that climbs out by a
// few levels lands where it is seen.
struct Places {
  Places() {
    std::error_code ignored;
    std::filesystem::create_directories(above, ignored);
  }
  corvane::fuzz::RunFolder run{"corvane-fuzz-archive-"};
  fs::path archive = run.path() / "update.tar.gz";
  fs::path above = run.path() / "one" / "two" / "three";
  fs::path into = above / "release";
};

const Places& places() {
  static const Places made;
  return made;
}

// Every block of `tar` that has the ustar magic ("ustar" at 257) with
// the checksum of its bytes, its own eight counted as blanks.
std::string sealed(std::string tar) {
  constexpr std::size_t block = 512;
  for (std::size_t at = 0; at + block <= tar.size(); at += block) {
    if (tar.compare(at + 257, 5, "ustar") != 0) continue;
    tar.replace(at + 148, 8, "        ");
    unsigned sum = 0;
    for (std::size_t i = at; i < at + block; ++i) sum += static_cast<unsigned char>(tar[i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum & 0777777u);
    tar.replace(at + 148, 7, std::string(field, 6) + '\0');
  }
  return tar;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in `folder`.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

std::string listed(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Whether the kernel, following the link at `link` (below `top`) as it
// follows any path, steps above `top` or to an absolute place on the way:
// resolution beneath `top` refuses exactly that. A path that stops resolving
// (a missing folder or a file before its end, a loop) leads nowhere. The
// kernel's answer, not the file kit's look-over, so that the two are checked
// against each other.
bool leads_outside(const fs::path& top, const fs::path& link) {
  const int base = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) fail("the unpacked folder does not open", top.string());
  const std::string below = link.lexically_relative(top).string();
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const long opened = ::syscall(SYS_openat2, base, below.c_str(), &how, sizeof how);
  const int error = errno;
  if (opened >= 0) ::close(static_cast<int>(opened));
  ::close(base);
  if (opened < 0 && error == ENOSYS) fail("this kernel cannot resolve a path beneath a folder", link.string());
  return opened < 0 && error == EXDEV;
}

// What lies below `into`, counted as the bounds count (the bytes of each
// file once however many names it has), each entry judged as it is found.
// `links`: whether a link leading outside is a fault.
archive::Unpacked judged(const fs::path& into, bool links, const archive::ArchiveBounds& bounds,
                         const std::string& said) {
  archive::Unpacked found;
  std::set<ino_t> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(into, ec), end; !ec && it != end; it.increment(ec)) {
    ++found.entries;
    if (static_cast<std::uint64_t>(it.depth()) > bounds.depth) fail("an entry lies too deep: " + it->path().string(), said);
    struct stat seen {};
    if (::lstat(it->path().c_str(), &seen) != 0) fail("an entry vanished: " + it->path().string(), said);
    if (S_ISREG(seen.st_mode)) {
      if ((seen.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) fail("a file keeps a set-id or sticky bit", said);
      if (files.insert(seen.st_ino).second) found.bytes += static_cast<std::uint64_t>(seen.st_size);
    } else if (S_ISLNK(seen.st_mode)) {
      if (links && leads_outside(into, it->path())) fail("a link leads outside: " + it->path().string(), said);
    } else if (!S_ISDIR(seen.st_mode)) {
      fail("something not a file, a folder or a link was made: " + it->path().string(), said);
    }
  }
  if (ec) fail("the folder does not read: " + ec.message(), said);
  return found;
}

// Nothing but the run's own below its folder; `with_release`: the folder
// unpacked into too.
void only_the_runs_own(const std::string& archive, bool with_release, const std::string& said) {
  const Places& p = places();
  const auto expect = [&](const fs::path& folder, std::set<std::string> names) {
    if (names_in(folder) != names) fail(folder.string() + " holds " + listed(names_in(folder)), said);
  };
  expect(p.run.path(), {"update.tar.gz", "one"});
  expect(p.run.path() / "one", {"two"});
  expect(p.run.path() / "one" / "two", {"three"});
  expect(p.above, with_release ? std::set<std::string>{"release"} : std::set<std::string>{});
  struct stat seen {};
  if (::lstat(p.archive.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_nlink != 1 ||
      read_file(p.archive) != archive) {
    fail("the archive's file was changed or given another name", said);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Places& p = places();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string archive = (data[0] & 1) != 0      ? std::string(rest)
                              : (data[0] & 0x80) != 0 ? corvane::fuzz::gzip(rest)
                                                      : corvane::fuzz::gzip(sealed(std::string(rest)));
  {
    std::ofstream out(p.archive, std::ios::binary | std::ios::trunc);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    if (!out.flush()) fail("the archive could not be written", "");
  }
  std::error_code ec;
  fs::create_directory(p.into, ec);
  if (ec) fail("the folder to unpack into could not be made", ec.message());

  const archive::ArchiveBounds bounds{.entries = 1 + ((data[0] >> 1) & 7u) * 6,
                                      .bytes = std::uint64_t{32} << ((data[0] >> 4) & 7u),
                                      .depth = 6,
                                      .time = std::chrono::seconds(2)};
  const auto unpacked = archive::unpack_archive(p.archive, p.into, bounds);
  const std::string said = unpacked ? "{" + std::to_string(unpacked->entries) + ", " + std::to_string(unpacked->bytes) + "}"
                                    : unpacked.error();
  if (!unpacked && unpacked.error().empty()) fail("a refusal without a sentence", said);

  only_the_runs_own(archive, true, said);
  const archive::Unpacked there = judged(p.into, unpacked.has_value(), bounds, said);
  if (there.entries > bounds.entries || there.bytes > bounds.bytes) {
    fail("more was written than the bounds allow: " + std::to_string(there.entries) + " entries, " +
             std::to_string(there.bytes) + " bytes",
         said);
  }
  if (unpacked && (unpacked->entries > bounds.entries || unpacked->bytes > bounds.bytes ||
                   there.entries > unpacked->entries || there.bytes > unpacked->bytes)) {
    fail("what was written is not what it said: " + std::to_string(there.entries) + " entries, " +
             std::to_string(there.bytes) + " bytes",
         said);
  }

  fs::remove_all(p.into, ec);
  if (ec) fail("the folder unpacked into could not be removed", ec.message());
  only_the_runs_own(archive, false, said);
  return 0;
}
