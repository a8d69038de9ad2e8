/*
 * Checks how tar_gz_contents counts the entries and bytes an archive unpacks to, and which
 * archives it refuses. One test packs a real folder with the system's tar and probes the limits at
 * their edges. The other mostly builds tars block by block with header and member, then compresses
 * them with gzipped, to get forms tar would not normally write. Both keep their files in a Work
 * folder that is removed when the test ends.
 */
#include "corvane/process/archive_contents.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvane/process/process.hpp"

namespace corvane::process {
namespace archive_contents_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Work {
 public:
  Work() {
    // mkdtemp writes the name it chose over the six X characters, so this has to be a string it
    // can change.
    std::string pattern = (fs::temp_directory_path() / "corvane-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = fs::canonical(pattern);
  }
  ~Work() {
    // The error code keeps a failed removal from throwing, which in a destructor would end the
    // whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path operator/(const fs::path& rest) const { return root_ / rest; }

 private:
  fs::path root_;
};

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of this statement, so the bytes are in the file before a
  // caller packs it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The folder "release" under `work` packed by the system's tar with `options`.
fs::path packed(const Work& work, const std::vector<std::string>& options) {
  // Each call in one Work writes over the same file, so an archive has to be checked before the
  // next is packed.
  const fs::path archive = work / "release.tar.gz";
  std::vector<std::string> args = options;
  // tar applies -C to the names after it, so entries are stored as release/... without the
  // temporary folder's path.
  args.insert(args.end(), {"-czf", archive.string(), "-C", (work / "").string(), "release"});
  auto made = run(Command{.program = "tar", .args = args}, Limits{.time = 30s});
  EXPECT_TRUE(made && made->exit.success());
  return archive;
}

// One tar header: `size` in its field as given (octal unless it is longer
// than the field allows, then as the caller wrote it), the checksum right
// unless `broken`.
std::string header(const std::string& name, char type, const std::string& size_field, bool broken = false) {
  // Each replace below swaps equal lengths, which keeps the block at 512 bytes. A name must fit in
  // the first 100, since the mode is written from there on.
  std::string block(512, '\0');
  block.replace(0, name.size(), name);
  block.replace(100, 7, "0000644");
  block.replace(108, 7, "0000000");
  block.replace(116, 7, "0000000");
  block.replace(124, size_field.size(), size_field);
  block.replace(136, 11, "00000000000");
  block[156] = type;
  block.replace(257, 6, std::string("ustar\0", 6));
  block.replace(263, 2, "00");
  // The sum is taken with its own field read as eight spaces, so this comes after all other fields
  // are set.
  block.replace(148, 8, "        ");
  unsigned sum = 0;
  // Bytes count as unsigned: the 0x80 that opens a base 256 length would otherwise lower the sum
  // where char is signed.
  for (const char c : block) sum += static_cast<unsigned char>(c);
  if (broken) ++sum;
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  // Six digits and a zero byte replace seven of the spaces; the eighth stays as the field's last
  // byte.
  block.replace(148, 7, std::string(field, 6) + '\0');
  return block;
}

std::string octal(std::size_t size) {
  char field[12];
  // Eleven digits with leading zeros, so 600 becomes 00000001130; the twelfth byte of the buffer
  // is for snprintf's terminator.
  std::snprintf(field, sizeof field, "%011zo", size);
  return std::string(field, 11);
}

// A member: its header and its data padded to whole blocks.
std::string member(const std::string& name, char type, const std::string& data, const std::string& size_field = {}) {
  std::string bytes = header(name, type, size_field.empty() ? octal(data.size()) : size_field) + data;
  // Rounds up to whole blocks: 512 + 600 = 1112 bytes grow to 1536, while a member without data
  // stays at 512.
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  return bytes;
}

// The records apply to the member that follows. Each starts with its own full length, so "12
// size=600\n" counts its digits, space and line feed.
std::string extension(const std::string& records) { return member("PaxHeaders/x", 'x', records); }

fs::path gzipped(const Work& work, const std::string& tar, const std::string& name = "made.tar.gz") {
  const fs::path path = work / name;
  gzFile out = gzopen(path.c_str(), "wb");
  gzwrite(out, tar.data(), static_cast<unsigned>(tar.size()));
  // Closing writes out what zlib still holds; before this the file may be incomplete.
  gzclose(out);
  return path;
}

// Two blocks of zeros, the usual end of a tar.
const std::string kEnd(1024, '\0');

TEST(ArchiveContents, CountsWhatTarWouldMake) {
  Work work;
  write(work / "release/bin/tool", "#!/bin/sh\n");
  write(work / "release/lib/data", std::string(1000, 'd'));
  write(work / ("release/" + std::string(150, 'n')), "long");
  fs::create_symlink("../lib/data", work / "release/bin/data");
  // Folders release, bin and lib; three files, a link: 1014 bytes.
  const ArchiveContents made{.entries = 7, .bytes = 1014};
  const ArchiveContents roomy{.entries = 100, .bytes = 1 << 20};
  for (const auto& format : {"--format=gnu", "--format=posix", "--format=ustar"}) {
    // ustar has no room for a last name part of 150 bytes, so that file goes, leaving 6 entries
    // and 1014 - 4 = 1010 bytes. This format must stay last in the list, and the limit checks
    // below rely on the smaller folder.
    if (std::string(format) == "--format=ustar") fs::remove(work / ("release/" + std::string(150, 'n')));
    const auto expected = std::string(format) == "--format=ustar" ? ArchiveContents{6, 1010} : made;
    EXPECT_EQ(tar_gz_contents(packed(work, {format}), roomy), expected) << format;
  }
  const auto archive = packed(work, {});
  // A limit equal to the contents is accepted; one entry or one byte less is refused, with the
  // limit named in the message.
  EXPECT_EQ(tar_gz_contents(archive, ArchiveContents{.entries = 6, .bytes = 1010}), (ArchiveContents{6, 1010}));
  EXPECT_EQ(tar_gz_contents(archive, ArchiveContents{.entries = 5, .bytes = 1010}).error(),
            "it unpacks to more than 5 files, folders and links");
  EXPECT_EQ(tar_gz_contents(archive, ArchiveContents{.entries = 6, .bytes = 1009}).error(),
            "it unpacks to more than 1009 bytes");
}

TEST(ArchiveContents, RefusesWhatTarWouldWriteOtherwise) {
  Work work;
  // Far above what the cases hold, so a refusal comes from the archive's form and not from a
  // limit.
  const ArchiveContents roomy{.entries = 100, .bytes = std::uint64_t{1} << 40};
  const std::string unread = "its headers do not read";
  struct Case {
    const char* name;
    // A function, so that each archive is made just before its check; most cases share a file name
    // and would overwrite one another if made up front.
    std::function<fs::path()> archive;
    std::expected<ArchiveContents, std::string> contents;
  };
  const auto sparse = [&](const std::string& format) {
    // The format is copied because the returned function runs after this parameter is gone.
    return [&work, format] {
      fs::remove_all(work / "release");
      write(work / "release/holes", "x");
      // Grows the one-byte file to 64 MiB with a hole, which --sparse makes tar store in its
      // sparse form.
      fs::resize_file(work / "release/holes", 64 << 20);
      return packed(work, {"--sparse", format});
    };
  };
  const auto raw = [&](std::string tar) { return [&work, tar] { return gzipped(work, tar); }; };
  // The base 256 length has its top bit set as a mark and ends in 0x02 0x58, which is 2 * 256 + 88
  // = 600. The archive that ends inside a file is cut at 1024 bytes: its header and 512 of the
  // 2000 bytes promised.
  const std::vector<Case> cases = {
      {"a sparse file", sparse("--format=gnu"), std::unexpected("it holds a sparse file")},
      {"a sparse file in the posix format", sparse("--format=posix"), std::unexpected("it holds a sparse file")},
      {"a length given by an extended header",
       raw(extension("12 size=600\n") + member("big", '0', std::string(600, 'b'), octal(0)) + kEnd),
       ArchiveContents{1, 600}},
      {"a length in base 256",
       raw(member("big", '0', std::string(600, 'b'), std::string("\x80\0\0\0\0\0\0\0\0\0\x02\x58", 12)) + kEnd),
       ArchiveContents{1, 600}},
      {"a length that is blank", raw(member("blank", '0', "", std::string(11, ' ')) + kEnd), std::unexpected(unread)},
      {"what follows the first block of zeros",
       raw(member("a", '0', "a") + std::string(512, '\0') + member("b", '0', "b") + kEnd), ArchiveContents{1, 1}},
      {"a header whose checksum is wrong",
       raw(member("a", '0', "a") + header("b", '0', octal(0), true) + kEnd), std::unexpected(unread)},
      {"a folder with data", raw(member("d/", '5', "data") + kEnd), std::unexpected(unread)},
      {"a folder written as a file", raw(member("d/", '0', "") + member("d/f", '0', "f") + kEnd),
       ArchiveContents{2, 1}},
      {"a folder written as a file, with data", raw(member("d/", '0', "data") + kEnd), std::unexpected(unread)},
      {"a folder written as a file under a long name",
       raw(member("././@LongLink", 'L', std::string(150, 'd') + "/") + member("d", '0', "data") + kEnd),
       std::unexpected(unread)},
      {"a folder written as a file under an extended name",
       raw(extension("13 path=dir/\n") + member("d", '0', "data") + kEnd), std::unexpected(unread)},
      {"an entry of an unknown kind", raw(member("z", 'Z', "") + kEnd),
       std::unexpected("it holds an entry of a kind tar would unpack as something else")},
      {"a length for every entry after it", raw(member("g", 'g', "12 size=600\n") + member("a", '0', "a") + kEnd),
       std::unexpected(unread)},
      {"an extended header that does not read", raw(extension("99 size=600\n") + member("a", '0', "a") + kEnd),
       std::unexpected(unread)},
      {"an end inside a file", raw(member("a", '0', std::string(2000, 'a')).substr(0, 1024)),
       std::unexpected(unread)},
      {"an end after the last file", raw(member("a", '0', "a")), ArchiveContents{1, 1}},
      {"two gzip members one after the other",
       [&] {
         // No end blocks here, so the tar runs on into the second gzip member: two entries, 1 + 2
         // = 3 bytes.
         const auto first = gzipped(work, member("a", '0', "a"), "first.gz");
         const auto second = gzipped(work, member("b", '0', "bb") + kEnd, "second.gz");
         std::ifstream one(first, std::ios::binary), two(second, std::ios::binary);
         std::ofstream(work / "both.tar.gz", std::ios::binary) << one.rdbuf() << two.rdbuf();
         return work / "both.tar.gz";
       },
       ArchiveContents{2, 3}},
      {"no gzip at all",
       [&] {
         write(work / "plain", "not gzip at all");
         return work / "plain";
       },
       std::unexpected(unread)},
      {"nothing there", [&] { return work / "missing"; }, std::unexpected("it could not be read")},
  };
  for (const auto& c : cases) EXPECT_EQ(tar_gz_contents(c.archive(), roomy), c.contents) << c.name;
}

}  // namespace archive_contents_test
}  // namespace corvane::process
