#include "corvane/file/read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace corvane::file {
namespace {

namespace fs = std::filesystem;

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

// Missing is not a failure; a folder, a fifo or (when asked) a link gives
// nothing, and nothing waits on the fifo.
TEST_F(FileReading, TellsWhatItFound) {
  EXPECT_EQ(read_file(dir_ / "file").value(), "some bytes");
  EXPECT_EQ(read_file(dir_ / "missing").value(), std::nullopt);
  EXPECT_FALSE(read_file(dir_));

  EXPECT_EQ(regular_file_text(dir_ / "file"), "some bytes");
  EXPECT_EQ(regular_file_text(dir_ / "link"), "some bytes");
  EXPECT_EQ(regular_file_text(dir_ / "link", false), std::nullopt);
  EXPECT_EQ(regular_file_text(dir_ / "fifo"), std::nullopt);
  EXPECT_EQ(regular_file_text(dir_), std::nullopt);
  EXPECT_EQ(regular_file_text(dir_ / "missing"), std::nullopt);

  auto opened = ReadOnlyFile::open(dir_ / "file");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->length(), 10u);
  std::string piece(8, '\0');
  std::size_t got = 0;
  ASSERT_TRUE(opened->read_at(5, piece.data(), piece.size(), got));
  EXPECT_EQ(piece.substr(0, got), "bytes");
  EXPECT_EQ(ReadOnlyFile::open(dir_ / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(ReadOnlyFile::open(dir_ / "fifo").error(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace corvane::file
