// The blob directory: names and layout, puts that write once and refresh the
// time of a blob already there, whole files only, listing and removal, and
// texts that are not blob names never reaching the file system.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/core/blobs.hpp"
#include "support.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void touch(const fs::path& path, std::string_view bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Blobs, NamesAndLayout) {
  ScratchDir dir;
  DirectoryBlobs blobs(dir.path() / "blobs");
  EXPECT_EQ(hash_of(""), kEmptyDigest);
  EXPECT_EQ(blobs.path_for(kEmptyDigest), dir.path() / "blobs" / "e3" / kEmptyDigest);
  auto put = blobs.put("", "text/plain");
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(*put, (protocol::BlobRef{.hash = kEmptyDigest, .media_type = "text/plain", .size = 0}));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "blobs" / "e3" / kEmptyDigest));
}

TEST(Blobs, TheSameBytesAreWrittenOnceAndCountAsNewAgain) {
  ScratchDir dir;
  DirectoryBlobs blobs(dir.path() / "blobs");
  const auto first = blobs.put("hello", "text/plain");
  ASSERT_TRUE(first);
  const fs::path path = *blobs.path_for(first->hash);
  // Make the stored file look old, as the hourly sweep would see it.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(path, old);

  const auto second = blobs.put("hello", "application/octet-stream");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hash, first->hash);
  EXPECT_EQ(second->size, 5u);
  EXPECT_EQ(second->media_type, "application/octet-stream");
  EXPECT_GT(fs::last_write_time(path), old + std::chrono::hours(2));
  EXPECT_EQ(testing::file_bytes(path), "hello");
  // Only the blob itself stands in its directory: no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(Blobs, APutNeverLeavesAPartialBlobUnderItsName) {
  ScratchDir dir;
  DirectoryBlobs blobs(dir.path() / "blobs");
  const std::string bytes(1 << 20, 'z');
  const fs::path path = *blobs.path_for(hash_of(bytes));
  // The directory refuses new files: the put fails and nothing stands at
  // the blob's name (a write straight to the name could leave a stump).
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_FALSE(blobs.put(bytes, "application/octet-stream"));
    EXPECT_FALSE(fs::exists(path));
  }
  fs::permissions(path.parent_path(), fs::perms::owner_all);
  ASSERT_TRUE(blobs.put(bytes, "application/octet-stream"));
  EXPECT_EQ(fs::file_size(path), bytes.size());
}

TEST(Blobs, ListsOnlyBlobFiles) {
  ScratchDir dir;
  const fs::path root = dir.path() / "blobs";
  DirectoryBlobs blobs(root);
  auto none = blobs.list();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const auto a = blobs.put("a", "text/plain");
  const auto b = blobs.put("bb", "text/plain");
  ASSERT_TRUE(a && b);
  const std::string h(64, 'c');
  touch(root / "zz" / h, "misfiled");                   // under the wrong directory: listed
  touch(root / "cc" / std::string(63, 'c'));            // 63 characters
  touch(root / "cc" / std::string(65, 'c'));            // 65 characters
  touch(root / "cc" / std::string(64, 'C'));            // upper case
  fs::create_directories(root / "dd" / std::string(64, 'd'));  // a directory named like a blob
  touch(root / std::string(64, 'e'));                   // straight in the root
  touch(root / "cc" / ("." + h + ".abc.part"));         // a put in progress

  auto listed = blobs.list();
  ASSERT_TRUE(listed) << listed.error().message;
  std::set<std::pair<std::string, std::uint64_t>> found;
  for (const StoredBlob& blob : *listed) found.emplace(blob.hash, blob.size);
  EXPECT_EQ(found, (std::set<std::pair<std::string, std::uint64_t>>{{a->hash, 1}, {b->hash, 2}, {h, 8}}));
}

TEST(Blobs, RemovesOnlyWhatABlobNameNames) {
  ScratchDir dir;
  const fs::path root = dir.path() / "blobs";
  DirectoryBlobs blobs(root);
  const auto a = blobs.put("a", "text/plain");
  ASSERT_TRUE(a);
  EXPECT_TRUE(blobs.remove(a->hash));
  EXPECT_FALSE(fs::exists(*blobs.path_for(a->hash)));
  EXPECT_TRUE(fs::is_directory(blobs.path_for(a->hash)->parent_path()));
  EXPECT_TRUE(blobs.remove(a->hash));  // already gone

  // Texts that are not blob names reach nothing, wherever they point.
  touch(root / "ab" / "keep");
  touch(dir.path() / "workspace.db");
  for (const std::string& name : {std::string("../workspace.db"), std::string("ab/keep"), std::string("a"),
                                 std::string(64, 'A'), std::string(63, 'a'), std::string("..")}) {
    EXPECT_EQ(blobs.path_for(name), std::nullopt) << name;
    EXPECT_TRUE(blobs.remove(name)) << name;
  }
  EXPECT_TRUE(fs::exists(root / "ab" / "keep"));
  EXPECT_TRUE(fs::exists(dir.path() / "workspace.db"));
}

TEST(Blobs, RemovesListedBlobsUnlessWrittenAgainSinceTheListing) {
  ScratchDir dir;
  const fs::path root = dir.path() / "blobs";
  DirectoryBlobs blobs(root);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(3);
  const auto cutoff = old + std::chrono::hours(1);
  std::vector<std::string> names;
  for (const std::string bytes : {"stale", "uploaded again", "gone meanwhile", "also stale"}) {
    const auto put = blobs.put(bytes, "text/plain");
    ASSERT_TRUE(put);
    fs::last_write_time(*blobs.path_for(put->hash), old);
    names.push_back(put->hash);
  }
  auto listed = blobs.list();
  ASSERT_TRUE(listed && listed->size() == 4u);
  // Between the listing and the removal: one is uploaded again, one removed.
  ASSERT_TRUE(blobs.put("uploaded again", "text/plain"));
  ASSERT_TRUE(blobs.remove(names[2]));
  // A stray entry whose text is no blob name reaches nothing.
  touch(root / "ab" / "keep");
  listed->push_back(StoredBlob{.hash = "../ab/keep", .modified = old, .size = 1});

  std::set<std::string> removed;
  auto done = blobs.remove_unchanged(*listed, cutoff, [&](const StoredBlob& blob) { removed.insert(blob.hash); });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(removed, (std::set<std::string>{names[0], names[3]}));
  EXPECT_FALSE(fs::exists(*blobs.path_for(names[0])));
  EXPECT_FALSE(fs::exists(*blobs.path_for(names[3])));
  EXPECT_TRUE(fs::exists(*blobs.path_for(names[1]))) << "written again: about to be named";
  EXPECT_TRUE(fs::exists(root / "ab" / "keep"));
}

}  // namespace
}  // namespace corvane::core
