/*
 * Checks reading of whole files, of pieces at an offset, and of regular files up to a bound, given
 * by path or by open descriptor. A fixture lays out a ten-byte file, a link to it and a fifo, and
 * the tests add what else they need. Results keep three outcomes apart where a path is read: the
 * content, nothing there, and an error.
 */
#include "corvane/file/read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace corvane::file {
namespace {

namespace fs = std::filesystem;

// The folder's name is the same for every test in a process, and creating the link throws if one
// already stands there. The destructor therefore has to clear the folder before the next test sets
// up.
class FileReading : public ::testing::Test {
 protected:
  FileReading() : dir_(fs::temp_directory_path() / ("corvane-read-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file", std::ios::binary) << "some bytes";
    fs::create_symlink(dir_ / "file", dir_ / "link");
    ::mkfifo((dir_ / "fifo").c_str(), 0600);
  }
  ~FileReading() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Missing is not a failure; a folder or a fifo cannot be read, and nothing
// waits on the fifo.
TEST_F(FileReading, TellsWhatItFound) {
  // `value()` throws if the read failed, so an error ends the test here instead of passing for an
  // empty result.
  EXPECT_EQ(read_file(dir_ / "file").value(), "some bytes");
  EXPECT_EQ(read_file(dir_ / "missing").value(), std::nullopt);
  EXPECT_FALSE(read_file(dir_));

  auto opened = ReadOnlyFile::open(dir_ / "file");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->length(), 10u);
  // Asks for 8 bytes from offset 5 of a 10-byte file: only 5 are left, so `got` must be 5 and the
  // piece "bytes".
  std::string piece(8, '\0');
  std::size_t got = 0;
  ASSERT_TRUE(opened->read_at(5, piece.data(), piece.size(), got));
  EXPECT_EQ(piece.substr(0, got), "bytes");
  EXPECT_EQ(ReadOnlyFile::open(dir_ / "missing").error(), std::errc::no_such_file_or_directory);
  // Opening a fifo for reading normally waits for a writer, and there is none here.
  EXPECT_EQ(ReadOnlyFile::open(dir_ / "fifo").error(), std::errc::invalid_argument);
}

// A bounded read takes a regular file of at most its bound and nothing
// else: it neither waits on a fifo, nor reads a device to no end, nor holds
// a long file in memory.
TEST_F(FileReading, ABoundedReadTakesOnlyASmallRegularFile) {
  std::ofstream(dir_ / "sparse", std::ios::binary).close();
  // Sets the length without writing any content, so the file is long but costs next to no disk
  // where the file system supports holes.
  fs::resize_file(dir_ / "sparse", std::uintmax_t{1} << 30);
  // A device reports a length of 0, so checking the length alone would let this one through, and
  // reading it never ends.
  fs::create_symlink("/dev/zero", dir_ / "zero");
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  const auto too_long = std::make_error_code(std::errc::file_too_large);
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t at_most;
    // The outer layer holds an error, the inner one is empty when nothing is there.
    std::expected<std::optional<std::string>, std::error_code> read;
    bool follow_link = true;
  };
  // The bound is inclusive: the ten bytes pass at 10 and fail at 9. A path that goes on below a
  // plain file counts as nothing there, not as an error, whereas a link that may not be followed
  // is an error.
  const std::vector<Case> cases = {
      {"a file within its bound", dir_ / "file", 64, std::optional<std::string>("some bytes")},
      {"a file of exactly its bound", dir_ / "file", 10, std::optional<std::string>("some bytes")},
      {"a link to such a file", dir_ / "link", 10, std::optional<std::string>("some bytes")},
      {"a link to it, not to be followed", dir_ / "link", 64, std::unexpected(invalid), false},
      {"a file, links not followed", dir_ / "file", 64, std::optional<std::string>("some bytes"), false},
      {"nothing, links not followed", dir_ / "missing", 64, std::optional<std::string>(), false},
      {"a byte longer than its bound", dir_ / "file", 9, std::unexpected(too_long)},
      {"a sparse file of 1 GiB", dir_ / "sparse", 1 << 20, std::unexpected(too_long)},
      {"a fifo", dir_ / "fifo", 64, std::unexpected(invalid)},
      {"a link to a device", dir_ / "zero", 64, std::unexpected(invalid)},
      {"a folder", dir_, 64, std::unexpected(invalid)},
      {"nothing", dir_ / "missing", 64, std::optional<std::string>()},
      {"nothing, below a file", dir_ / "file" / "inside", 64, std::optional<std::string>()},
  };
  for (const auto& c : cases) EXPECT_EQ(read_regular_file(c.path, c.at_most, c.follow_link), c.read) << c.name;
}

// The same of a file opened by its caller: only a regular file of at most
// the bound is read, from its start wherever the descriptor stood.
TEST_F(FileReading, ABoundedReadOfAnOpenFile) {
  const auto opened = [](const fs::path& path) {
    // Without O_NONBLOCK the opening itself would wait on the fifo, before the code under test is
    // reached.
    return Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  };
  const Descriptor read_into(opened(dir_ / "file"));
  char first[4];
  // Leaves the descriptor at offset 4, so a read that went on from there would return " bytes" in
  // the last check.
  ASSERT_EQ(::read(read_into.get(), first, sizeof first), 4);
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t at_most;
    // No optional layer here: a file that is already open cannot be missing.
    std::expected<std::string, std::error_code> read;
  };
  const std::vector<Case> cases = {
      {"a file within its bound", dir_ / "file", 10, "some bytes"},
      {"a byte longer than its bound", dir_ / "file", 9, std::unexpected(std::make_error_code(std::errc::file_too_large))},
      {"a fifo", dir_ / "fifo", 64, std::unexpected(std::make_error_code(std::errc::invalid_argument))},
      {"a folder", dir_, 64, std::unexpected(std::make_error_code(std::errc::invalid_argument))},
  };
  for (const auto& c : cases) {
    const Descriptor file = opened(c.path);
    ASSERT_TRUE(file) << c.name;
    EXPECT_EQ(read_regular_file(file, c.at_most), c.read) << c.name;
  }
  EXPECT_EQ(read_regular_file(read_into, 64), "some bytes") << "a file read from elsewhere than its start";
}

}  // namespace
}  // namespace corvane::file
