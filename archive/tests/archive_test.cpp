#include "corvane/archive/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../file/tests/deep_trees.hpp"
#include "corvane/file/tree.hpp"
#include "corvane/process/process.hpp"
#include "tar_bytes.hpp"

namespace corvane::archive {
namespace archive_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace archive::testing;
using process::Command;
using process::Limits;
using process::run;

class Work {
 public:
  Work() {
    std::string pattern = (fs::temp_directory_path() / "corvane-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = fs::canonical(pattern);
  }
  ~Work() {
    if (auto removed = file::remove_tree(root_); !removed) ADD_FAILURE() << removed.error();
  }
  fs::path operator/(const fs::path& rest) const { return root_ / rest; }
  // A fresh, empty folder to unpack into.
  fs::path into() const {
    if (auto removed = file::remove_tree(root_ / "into"); !removed) ADD_FAILURE() << removed.error();
    fs::create_directories(root_ / "into");
    return root_ / "into";
  }

 private:
  fs::path root_;
};

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder "release" under `work` packed by the system's tar with `options`.
fs::path packed(const Work& work, const std::vector<std::string>& options) {
  const fs::path archive = work / "release.tar.gz";
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-czf", archive.string(), "-C", (work / "").string(), "release"});
  auto made = run(Command{.program = "tar", .args = args}, Limits{.time = 30s});
  EXPECT_TRUE(made && made->exit.success());
  return archive;
}

// What lies below `folder`, counted as the reader counts: every file,
// folder and link, and the bytes of each file once however many names it has.
Unpacked on_disk(const fs::path& folder) {
  Unpacked found;
  std::set<std::uint64_t> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    ++found.entries;
    struct stat seen {};
    EXPECT_EQ(::lstat(it->path().c_str(), &seen), 0) << it->path();
    if (S_ISREG(seen.st_mode) && files.insert(seen.st_ino).second) found.bytes += static_cast<std::uint64_t>(seen.st_size);
  }
  return found;
}

// An outcome as text: "{entries, bytes}", or the refusal.
std::string said(const std::expected<Unpacked, std::string>& unpacked) {
  if (!unpacked) return unpacked.error();
  return "{" + std::to_string(unpacked->entries) + ", " + std::to_string(unpacked->bytes) + "}";
}

const ArchiveBounds kRoomy{.entries = 1000, .bytes = std::uint64_t{1} << 40};

TEST(UnpackArchive, UnpacksWhatTheSystemsTarPacks) {
  Work work;
  write(work / "release/bin/tool", "#!/bin/sh\n");
  fs::permissions(work / "release/bin/tool", fs::perms::owner_all);
  write(work / "release/lib/data", std::string(1000, 'd'));
  write(work / ("release/" + std::string(150, 'n')), "long");
  fs::create_symlink("../lib/data", work / "release/bin/data");
  // Folders release, bin and lib; three files, a link: 1014 bytes.
  for (const auto& format : {"--format=gnu", "--format=posix"}) {
    const fs::path into = work.into();
    EXPECT_EQ(said(unpack_archive(packed(work, {format}), into, kRoomy)), "{7, 1014}") << format;
    EXPECT_EQ(read(into / "release/lib/data"), std::string(1000, 'd')) << format;
    EXPECT_EQ(read(into / ("release/" + std::string(150, 'n'))), "long") << format;
    EXPECT_EQ(fs::read_symlink(into / "release/bin/data"), "../lib/data") << format;
    EXPECT_EQ(read(into / "release/bin/data"), std::string(1000, 'd')) << format;
    EXPECT_NE(fs::status(into / "release/bin/tool").permissions() & fs::perms::owner_exec, fs::perms::none) << format;
  }
  const auto archive = packed(work, {});
  EXPECT_EQ(said(unpack_archive(archive, work.into(), {.entries = 7, .bytes = 1014})), "{7, 1014}");
  EXPECT_EQ(unpack_archive(archive, work.into(), {.entries = 6, .bytes = 1014}).error(),
            "it unpacks to more than 6 files, folders and links");
  EXPECT_EQ(unpack_archive(archive, work.into(), {.entries = 7, .bytes = 1013}).error(),
            "it unpacks to more than 1013 bytes");
  EXPECT_EQ(unpack_archive(archive, work.into(), {.entries = 7, .bytes = 1014, .time = 0ms}).error(),
            "it took longer than 0 ms to unpack");
  // Plain ustar has no room for the long name, but splits a long path
  // between its prefix and name fields.
  fs::remove(work / ("release/" + std::string(150, 'n')));
  const std::string deep = "release/" + std::string(60, 'p') + "/" + std::string(60, 'q');
  write(work / deep, "deep");
  const fs::path into = work.into();
  EXPECT_EQ(said(unpack_archive(packed(work, {"--format=ustar"}), into, kRoomy)), "{8, 1014}");
  EXPECT_EQ(read(into / deep), "deep");
  EXPECT_EQ(fs::read_symlink(into / "release/bin/data"), "../lib/data");
}

// Archives no well-behaved packer writes. Whatever is refused, nothing lands
// outside the folder; whatever unpacks, nothing lies there that was not
// counted.
TEST(UnpackArchive, WritesOnlyWhatItCounted) {
  Work work;
  const fs::path outside = work / "outside";
  struct Case {
    const char* name;
    std::function<fs::path()> archive;
    std::expected<Unpacked, std::string> unpacked;
    std::function<void(const fs::path& into)> then = {};
    ArchiveBounds bounds = kRoomy;
  };
  const auto sparse = [&](const std::string& format) {
    return [&work, format] {
      fs::remove_all(work / "release");
      write(work / "release/holes", "x");
      fs::resize_file(work / "release/holes", 64 << 20);
      return packed(work, {"--sparse", format});
    };
  };
  const auto raw = [&](std::string tar) { return [&work, tar] { return gzipped(work / "made.tar.gz", tar); }; };
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += member("d/f" + std::to_string(i), '0', "");
  const auto has = [](const std::string& name, const std::string& text) {
    return [name, text](const fs::path& into) { EXPECT_EQ(read(into / name), text) << name; };
  };
  const std::string unread = "its headers do not read: ";
  const std::vector<Case> cases = {
      {"a sparse file", sparse("--format=gnu"), std::unexpected("release/holes is a sparse file")},
      {"a sparse file in the posix format", sparse("--format=posix"), std::unexpected("release/holes is a sparse file")},
      {"a length given by an extended header",
       raw(extension(record("size", "600")) + member("big", '0', std::string(600, 'b'), {}, octal(0)) + kTarEnd),
       Unpacked{1, 600}, has("big", std::string(600, 'b'))},
      {"a length in base 256",
       raw(member("big", '0', std::string(600, 'b'), {}, std::string("\x80\0\0\0\0\0\0\0\0\0\x02\x58", 12)) + kTarEnd),
       Unpacked{1, 600}, has("big", std::string(600, 'b'))},
      {"a length past the bound, stopped at its header",
       raw(member("big", '0', "", {}, octal(std::uint64_t{3} << 30))),
       std::unexpected("it unpacks to more than 2147483648 bytes"),
       [](const fs::path& into) { EXPECT_FALSE(fs::exists(into / "big")); }, {.bytes = std::uint64_t{2} << 30}},
      {"a length that is blank", raw(member("blank", '0', "", {}, std::string(11, ' ')) + kTarEnd), Unpacked{1, 0}},
      // A folder carries no data: what follows its header is the next header.
      {"a folder with data", raw(member("d/", '5', "data") + kTarEnd), std::unexpected(unread + "damaged tar archive")},
      // A file whose name ends in "/" is read as a folder: one that declares
      // data is refused at its header.
      {"a folder written as a file under a long name",
       raw(long_name(std::string(150, 'd') + "/") + member("d", '0', "data") + kTarEnd),
       std::unexpected(std::string(150, 'd') + "/ is a folder with data")},
      {"a folder written as a file under an extended name",
       raw(extension(record("path", "dir/")) + member("d", '0', "data") + kTarEnd),
       std::unexpected("dir/ is a folder with data")},
      // Both passed over: the member keeps the length of its own header.
      {"a length for every entry after it",
       raw(member("g", 'g', record("size", "600")) + member("a", '0', "a") + kTarEnd), Unpacked{1, 1}, has("a", "a")},
      {"an extended header that does not read",
       raw(extension("99 size=600\n") + member("a", '0', "a") + kTarEnd), Unpacked{1, 1}, has("a", "a")},
      {"what follows the first block of zeros",
       raw(member("a", '0', "a") + std::string(512, '\0') + member("b", '0', "b") + kTarEnd), Unpacked{1, 1}},
      {"a header whose checksum is wrong",
       raw(member("a", '0', "a") + header("b", '0', octal(0), {.broken = true}) + kTarEnd),
       std::unexpected(unread + "damaged tar archive")},
      {"a folder written as a file", raw(member("d/", '0', "") + member("d/f", '0', "f") + kTarEnd), Unpacked{2, 1}},
      {"a folder written as a file, with data", raw(member("d/", '0', "data") + kTarEnd),
       std::unexpected("d/ is a folder with data")},
      {"an entry of an unknown kind, written as a file", raw(member("z", 'Z', "zz") + kTarEnd), Unpacked{1, 2},
       has("z", "zz")},
      {"an end inside a file", raw(member("a", '0', std::string(2000, 'a')).substr(0, 1024)),
       std::unexpected("a does not read: truncated tar archive")},
      {"an end after the last file", raw(member("a", '0', "a")), Unpacked{1, 1}},
      {"two gzip members one after the other",
       [&] {
         const auto first = gzipped(work / "first.gz", member("a", '0', "a"));
         const auto second = gzipped(work / "second.gz", member("b", '0', "bb") + kTarEnd);
         std::ofstream(work / "both.tar.gz", std::ios::binary) << read(first) << read(second);
         return work / "both.tar.gz";
       },
       Unpacked{2, 3}},
      {"an archive not compressed", [&] { return work / "plain.tar"; }, std::unexpected("it is not gzip-compressed")},
      {"no archive at all",
       [&] {
         write(work / "plain", "not gzip at all");
         return work / "plain";
       },
       std::unexpected(unread + "unrecognized archive format")},
      {"nothing there", [&] { return work / "missing"; },
       std::unexpected("it could not be read: No such file or directory")},
      // To a reader that joins a member's prefix and name, a member with no
      // name but its prefix is the folder "d/", declaring data: what would be
      // its data, the headers of fifty files or of a sparse one, is never
      // read.
      {"a member named only by its prefix", raw(member("", '0', fifty, {.prefix = "d"}) + kTarEnd),
       std::unexpected("d/ is a folder with data"),
       [](const fs::path& into) { EXPECT_FALSE(fs::exists(into / "d/f49")); }},
      {"a member named only by its prefix, past the bound", raw(member("", '0', fifty, {.prefix = "d"}) + kTarEnd),
       std::unexpected("d/ is a folder with data"), {}, {.entries = 20}},
      {"a sparse member inside a member named only by its prefix",
       raw(member("", '0', sparse_member("d/holes", std::uint64_t{8} << 30), {.prefix = "d"}) + kTarEnd),
       std::unexpected("d/ is a folder with data"),
       [](const fs::path& into) { EXPECT_FALSE(fs::exists(into / "d/holes")); }},
      {"a long name", raw(long_name(std::string(150, 'n') + "/file") + member("short", '0', "data") + kTarEnd),
       Unpacked{2, 4}, has(std::string(150, 'n') + "/file", "data")},
      {"a long name that leads outside",
       raw(long_name("../outside") + member("short", '0', "data") + kTarEnd),
       std::unexpected("../outside lies outside the release")},
      {"an extended header that names a path outside",
       raw(extension(record("path", "../outside")) + member("short", '0', "data") + kTarEnd),
       std::unexpected("../outside lies outside the release")},
      {"an absolute name", raw(member(outside.string(), '0', "data") + kTarEnd),
       std::unexpected(outside.string() + " lies outside the release")},
      {"a name that climbs and comes back", raw(member("d/../f", '0', "data") + kTarEnd),
       std::unexpected("d/../f lies outside the release")},
      {"folders a name implies, counted", raw(member("a/b/c/f", '0', "") + kTarEnd), Unpacked{4, 0}},
      {"folders a name implies, past the bound", raw(member("a/b/c/f", '0', "") + kTarEnd),
       std::unexpected("it unpacks to more than 3 files, folders and links"), {}, {.entries = 3}},
      {"a link that climbs out", raw(member("up", '2', "", {.linkname = "d/../../outside"}) + kTarEnd),
       std::unexpected("up links outside the release")},
      {"an absolute link", raw(member("abs", '2', "", {.linkname = outside.string()}) + kTarEnd),
       std::unexpected("abs links outside the release")},
      {"a link that climbs out through another link",
       raw(member("a/", '5', "") + member("a/b", '2', "", {.linkname = ".."}) +
           member("a/c", '2', "", {.linkname = "b/../outside"}) + kTarEnd),
       std::unexpected("a/c links outside the release")},
      // Followed, d/v leaves the folder and comes back by its name ("into"):
      // once the folder is moved, as an update's is, it leads outside.
      {"a link that steps out through another link and back in",
       raw(member("d/", '5', "") + member("d/u", '2', "", {.linkname = ".."}) +
           member("d/v", '2', "", {.linkname = "u/../into/f"}) + member("f", '0', "f") + kTarEnd),
       std::unexpected("d/v links outside the release")},
      {"a write through a link", raw(member("d/", '5', "") + member("l", '2', "", {.linkname = "d"}) +
                                     member("l/f", '0', "data") + kTarEnd),
       std::unexpected("l/f lies through the link l")},
      {"a file in place of a link", raw(member("d/", '5', "") + member("l", '2', "", {.linkname = "d"}) +
                                        member("l", '0', "data") + kTarEnd),
       Unpacked{3, 4}, [](const fs::path& into) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(into / "l")));
         EXPECT_TRUE(fs::is_empty(into / "d"));
       }},
      {"a hard link inside", raw(member("a", '0', "aa") + member("b", '1', "", {.linkname = "a"}) + kTarEnd),
       Unpacked{2, 2}, has("b", "aa")},
      {"a hard link outside", raw(member("h", '1', "", {.linkname = "../outside"}) + kTarEnd),
       std::unexpected("h links outside the release")},
      {"an absolute hard link", raw(member("h", '1', "", {.linkname = outside.string()}) + kTarEnd),
       std::unexpected("h links outside the release")},
      // No packer writes data for what is not a file: the reader would pass
      // over it, however long, before the next header.
      {"a dump folder, which declares data", raw(member("dump/", 'D', "listing") + kTarEnd),
       std::unexpected("dump/ is a folder with data")},
      {"a hard link with data",
       raw(member("a", '0', "aa") + extension(record("linkpath", "a")) +
           member("b", '1', std::string(600, 'b'), {.linkname = "a"}) + kTarEnd),
       std::unexpected("b is a link with data"), [](const fs::path& into) { EXPECT_EQ(read(into / "a"), "aa"); }},
      {"a kind of no name, with data", raw(member("m", 'M', "data") + kTarEnd),
       std::unexpected("m is not a file, a folder or a link")},
      {"names as deep as the bound", raw(member("a/b/", '5', "") + member("a/b/c/f", '0', "f") + kTarEnd),
       Unpacked{4, 1}, has("a/b/c/f", "f"), {.entries = 10, .bytes = 10, .depth = 3}},
      {"a file deeper than the bound", raw(member("a/b/", '5', "") + member("a/b/c/d/f", '0', "f") + kTarEnd),
       std::unexpected("a/b/c/d/f lies more than 3 folders deep"),
       [](const fs::path& into) { EXPECT_FALSE(fs::exists(into / "a/b/c")); }, {.entries = 10, .bytes = 10, .depth = 3}},
      {"a folder deeper than the bound", raw(member("a/b/c/d/", '5', "") + kTarEnd),
       std::unexpected("a/b/c/d/ lies more than 2 folders deep"),
       [](const fs::path& into) { EXPECT_TRUE(fs::is_empty(into)); }, {.entries = 10, .bytes = 10, .depth = 2}},
      {"a device", raw(member("null", '3', "") + kTarEnd), std::unexpected("null is not a file, a folder or a link")},
      {"a pipe", raw(member("pipe", '6', "") + kTarEnd), std::unexpected("pipe is not a file, a folder or a link")},
      {"set-id bits", raw(member("tool", '0', "x", {.mode = "0006755"}) + kTarEnd), Unpacked{1, 1},
       [](const fs::path& into) {
         const auto kept = fs::status(into / "tool").permissions();
         EXPECT_EQ(kept & (fs::perms::set_uid | fs::perms::set_gid), fs::perms::none);
         EXPECT_NE(kept & fs::perms::owner_exec, fs::perms::none);
       }},
      {"a folder no one may write", raw(member("ro/", '5', "", {.mode = "0000555"}) + member("ro/f", '0', "f") + kTarEnd),
       Unpacked{2, 1}, has("ro/f", "f")},
  };
  write(work / "plain.tar", member("a", '0', "a") + kTarEnd);
  for (const auto& c : cases) {
    write(outside, "mine");
    const fs::path into = work.into();
    const auto unpacked = unpack_archive(c.archive(), into, c.bounds);
    EXPECT_EQ(said(unpacked), said(c.unpacked)) << c.name;
    EXPECT_EQ(read(outside), "mine") << c.name;
    EXPECT_EQ(fs::hard_link_count(outside), 1u) << c.name;
    if (c.then) c.then(into);
    if (unpacked) {
      const Unpacked there = on_disk(into);
      EXPECT_LE(there.entries, unpacked->entries) << c.name;
      EXPECT_LE(there.bytes, unpacked->bytes) << c.name;
    }
  }
}

// One file 2,000 folders down, in a few hundred bytes of archive: under the
// default bounds nothing of it is written; under bounds that allow it, the
// look-over at the end gets through it with the usual 1,024 descriptors.
TEST(UnpackArchive, BoundsTheDepthOfWhatItWrites) {
  Work work;
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "a/";
  const fs::path archive =
      gzipped(work / "deep.tar.gz", long_name(deep + "f") + member("f", '0', "deep") + kTarEnd);
  EXPECT_LT(fs::file_size(archive), 1024u);
  const file::testing::DescriptorLimit limit(1024);

  fs::path into = work.into();
  EXPECT_EQ(said(unpack_archive(archive, into, {})), deep + "f lies more than 64 folders deep");
  EXPECT_TRUE(fs::is_empty(into));

  into = work.into();
  EXPECT_EQ(said(unpack_archive(archive, into, {.depth = 2000})), "{2001, 4}");
  EXPECT_TRUE(file::remove_tree(into)) << "what was unpacked can be removed";
}

// What the reader inflates inside one of its calls, megabytes of archive
// for seconds of work, is bounded like the rest: a dump folder declaring
// 4 GiB of data it would pass over is refused at its header, and a sparse
// file's map of 1.5 million extension blocks (30 million regions, which the
// reader keeps in memory) stops where the headers of one entry pass their
// bound, or, where that bound allows them, once the time has run out.
// Unbounded, each takes seconds.
TEST(UnpackArchive, StopsWithinItsBoundsWhatTheReaderDoesInOneCall) {
  Work work;
  // Repeated gzip members, which the reader takes one after another as one
  // stream: 64 MiB of zeros, 10,000 blocks of a sparse map.
  const std::string zeros = read(gzipped(work / "zeros.gz", std::string(64 << 20, '\0')));
  const std::string map = read(gzipped(work / "map.gz", [] {
    std::string blocks;
    for (int i = 0; i < 10'000; ++i) blocks += sparse_extension(true);
    return blocks;
  }()));
  const auto made = [&](const std::string& name, const std::string& first, const std::string& repeated, int times,
                        const std::string& last) {
    std::ofstream out(work / name, std::ios::binary);
    out << read(gzipped(work / "first.gz", first));
    for (int i = 0; i < times; ++i) out << repeated;
    out << read(gzipped(work / "last.gz", last + member("f", '0', "f") + kTarEnd));
    return work / name;
  };
  const fs::path dump = made("dump.tar.gz", header("dump/", 'D', octal(std::uint64_t{4} << 30)), zeros, 64, "");
  const fs::path sparse =
      made("sparse.tar.gz", sparse_header_extended("holes"), map, 150, sparse_extension(false) + std::string(512, 'x'));
  struct Case {
    const char* name;
    fs::path archive;
    ArchiveBounds bounds;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a dump folder declaring 4 GiB", dump, {.time = 300ms}, "dump/ is a folder with data"},
      {"a sparse file's long map", sparse, {.time = 300ms},
       "its headers run to more than 1048576 bytes before an entry"},
      {"a sparse file's long map, its headers unbounded", sparse, {.headers = std::uint64_t{1} << 40, .time = 300ms},
       "it took longer than 300 ms to unpack"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto unpacked = unpack_archive(c.archive, work.into(), c.bounds);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << c.name;
    EXPECT_EQ(said(unpacked), c.said) << c.name;
  }
}

}  // namespace archive_test
}  // namespace corvane::archive
