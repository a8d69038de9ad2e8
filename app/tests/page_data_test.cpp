#include "corvane/app/page_data.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../host-core/tests/host_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using host_core::testing::ScratchDir;
using namespace std::string_literals;

const std::string kStoredBearer = "brr/s3+cr=t";

void leave(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string as_utf16(const std::string& ascii) {
  std::string wide;
  for (const char c : ascii) wide += std::string{c, '\0'};
  return wide;
}

TEST(PageData, FilesThatHoldASecretGoWithTheirDatabasesCompanions) {
  ScratchDir scratch;
  const auto cache = scratch.path() / "cache";
  const auto data = scratch.path() / "data";
  struct Case {
    const char* name;
    fs::path file;
    std::string bytes;
    bool goes;
  };
  const std::string address = "http://127.0.0.1:4600/p/prj_a/obj_b#token=" + kStoredBearer;
  const std::vector<Case> cases = {
      {"a cache record of the canvas's address", cache / "Records/AB/Resource/CD", "\x01\x02" + address + "\xff", true},
      {"the address kept in a page's storage, as UTF-16", data / "localstorage/http_x.localstorage",
       "SQLite format 3\0"s + as_utf16(address), true},
      {"the bearer percent-encoded", data / "storage/a/b/IndexedDB/db.sqlite3", "token=brr%2Fs3%2Bcr%3Dt", true},
      {"percent-encoded, as UTF-16", data / "storage/c/LocalStorage/localstorage.sqlite3",
       as_utf16("token=brr%2Fs3%2Bcr%3Dt"), true},
      {"a database's write-ahead log", data / "storage/d/LocalStorage/localstorage.sqlite3-wal", address, true},
      {"a page's storage without the bearer", data / "localstorage/http_127.0.0.1_4517.localstorage",
       "SQLite format 3\0"s + as_utf16("kept by the host's page"), false},
      {"the bearer cut short", cache / "Records/EF/Resource/01", "brr/s3+cr", false},
  };
  for (const auto& c : cases) leave(c.file, c.bytes);
  // The database of the log above and its shared memory, which hold no secret themselves.
  const auto database = data / "storage/d/LocalStorage/localstorage.sqlite3";
  leave(database, "SQLite format 3");
  leave(database.string() + "-shm", "shm");
  // A secret that straddles two of the reader's chunks.
  const auto big = cache / "Records/EF/Blobs/big";
  leave(big, std::string((1 << 20) - 5, 'x') + kStoredBearer + std::string(100, 'y'));
  // What lies outside, reached by a link: never read, never removed.
  const auto outside = scratch.path() / "outside" / "notes";
  leave(outside, address);
  fs::create_symlink(outside, data / "link-out");
  fs::create_directory_symlink(outside.parent_path(), data / "folder-out");
  // A pipe in the place of a file is never waited on.
  ASSERT_EQ(mkfifo((data / "pipe").c_str(), 0600), 0);

  const auto removed = page_data::forget_holding({cache, data, scratch.path() / "missing"}, {kStoredBearer, ""});
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(c.file), !c.goes) << c.name;
    EXPECT_EQ(std::ranges::count(removed, c.file), c.goes ? 1 : 0) << c.name;
  }
  EXPECT_FALSE(fs::exists(big)) << "a secret across two chunks";
  EXPECT_FALSE(fs::exists(database)) << "the database of a log that holds the secret";
  EXPECT_FALSE(fs::exists(database.string() + "-shm"));
  EXPECT_TRUE(fs::exists(outside)) << "links are not followed";
  EXPECT_TRUE(fs::is_symlink(data / "link-out"));
  EXPECT_TRUE(fs::exists(data / "pipe"));
  EXPECT_EQ(removed.size(), 8u);
}

TEST(PageData, NoSecretMatchesNothing) {
  ScratchDir scratch;
  leave(scratch.path() / "any", "anything at all");
  EXPECT_TRUE(page_data::forget_holding({scratch.path()}, {}).empty());
  EXPECT_TRUE(page_data::forget_holding({scratch.path()}, {""}).empty());
  EXPECT_TRUE(fs::exists(scratch.path() / "any"));
}

}  // namespace
}  // namespace corvane::app
