/*
 * Checks the content hash against fixed digests, then uses the one-call form as the yardstick for
 * the other ways of hashing. The later tests compare with `hash(content)` and not with stored
 * digests, so they rest on the first test having shown that form right. Pieces, streams and files
 * are all fed the same generated content, which is long enough to need more than one read.
 */
#include "corvane/file/content_hash.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::file {
namespace {

struct HashCase {
  const char* name;
  std::string bytes;
  std::string hash;
};

TEST(ContentHash, KnownDigests) {
  const std::vector<HashCase> cases = {
      {"no bytes", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"bytes that are not text", std::string("\xff\x00\xfe", 3),
       "af9ceddc9d8b08ac09e1994bfd20459b5e377425df7354dfce3501992828a5b7"},
  };
  for (const HashCase& c : cases) {
    EXPECT_EQ(hash(c.bytes), c.hash) << c.name;
    // The same content as unsigned bytes: a char holding 0xff becomes 255 whether char is signed
    // or not, so both overloads must agree.
    const std::vector<std::uint8_t> as_bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(hash(std::span<const std::uint8_t>(as_bytes)), c.hash) << c.name << " as bytes";
  }
}

// Content a little over two read chunks, so chunk edges fall mid-content.
std::string large_content() {
  std::string content;
  // The loop stops with the first line that reaches 153,600 bytes, so the end overshoots by less
  // than one line. The two-byte character in each line gets split by small pieces.
  for (int i = 0; content.size() < 150 * 1024; ++i) {
    content += "line " + std::to_string(i) + " \xce\xbb\n";
  }
  return content;
}

TEST(ContentHash, PiecesHashLikeTheWhole) {
  const std::string content = large_content();
  const std::string whole = hash(content);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, content.size()}) {
    ContentHasher hasher;
    for (std::size_t at = 0; at < content.size(); at += piece) {
      // `substr` cuts the last piece short when fewer than `piece` bytes remain.
      hasher.update(std::string_view(content).substr(at, piece));
    }
    EXPECT_EQ(hasher.finish(), whole) << "pieces of " << piece;
    // After finishing the hasher starts over.
    EXPECT_EQ(hasher.finish(), hash("")) << "pieces of " << piece << ", started over";
  }
}

TEST(ContentHash, StreamsAndFilesHashLikeTheWhole) {
  const std::string content = large_content();
  std::istringstream stream(content);
  EXPECT_EQ(hash_stream(stream), hash(content)) << "string stream";

  std::istringstream empty;
  EXPECT_EQ(hash_stream(empty), hash("")) << "empty stream";

  const auto path =
      std::filesystem::temp_directory_path() / ("corvane_content_hash_" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  std::ifstream file(path, std::ios::binary);
  EXPECT_EQ(hash_stream(file), hash(content)) << "file";
  file.close();
  std::filesystem::remove(path);

  // The path was removed just above, so this opening fails. The result must be `nullopt` and not
  // the digest of no bytes, which is what an empty stream gives.
  std::ifstream missing(path, std::ios::binary);
  EXPECT_EQ(hash_stream(missing), std::nullopt) << "a file that did not open";
}

}  // namespace
}  // namespace corvane::file
