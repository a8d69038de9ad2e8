/*
 * Checks the facts that tell a client how to reach the host, which are its endpoint URL and the
 * program to run, and the bundle built from them, a zip archive with one manifest. Facts are made
 * by of_host or of, and go out as JSON or as archive bytes. The tests read the bytes back in two
 * ways: in memory with libzip through unpack, and from a file with unzip and zipinfo through run.
 */
#include "corvane/host/connect.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::host {
namespace connect_test {

namespace fs = std::filesystem;

// U+FFFD in UTF-8, which stands in for a byte that cannot be decoded.
const std::string kReplacement = "\xEF\xBF\xBD";

// The manifest a bundle for `/usr/bin/corvane` must hold, byte for byte.
constexpr std::string_view kManifest = R"({
  "manifest_version": "0.2",
  "name": "corvane",
  "version": "0.0.0",
  "description": "This workspace's canvases, files and agents, as tools.",
  "author": {
    "name": "corvane"
  },
  "server": {
    "type": "binary",
    "entry_point": "/usr/bin/corvane",
    "mcp_config": {
      "command": "/usr/bin/corvane",
      "args": [
        "mcp"
      ]
    }
  }
})";

// Returns what a shell command prints on standard output, or an empty string if it could not be
// started. The exit status is dropped, so a failed command shows up only as missing text. The
// shell parses the command, which is why callers put paths in quotes.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  while (const std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  pclose(pipe);
  return out;
}

// The starting value 0xffff marks an archive that was not read. Stored and unencrypted are both 0
// in libzip, so starting from 0 would let a failed read pass those checks.
struct Unpacked {
  std::vector<std::string> names;
  std::string content;  // of the first entry
  zip_uint16_t method = 0xffff;
  zip_uint16_t encryption = 0xffff;
};

// Lists the names of all entries but reads only the first one's content. An archive that cannot be
// opened gives the untouched defaults.
Unpacked unpack(const std::string& bytes) {
  Unpacked out;
  zip_error_t error;
  zip_error_init(&error);
  // The last 0 leaves the buffer with the caller: libzip reads from bytes in place, so they must
  // outlive the archive, which is discarded before returning.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS adds stricter consistency checks, so an archive whose headers disagree fails to
  // open.
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (archive == nullptr) {
    // Opening takes over the source only when it succeeds; after a failure it must still be freed
    // here.
    if (source) zip_source_free(source);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) out.names.emplace_back(zip_get_name(archive, i, 0));
  zip_stat_t stat;
  if (!out.names.empty() && zip_stat_index(archive, 0, 0, &stat) == 0) {
    out.method = stat.comp_method;
    out.encryption = stat.encryption_method;
    if (zip_file_t* file = zip_fopen_index(archive, 0, 0)) {
      out.content.resize(stat.size);
      // A failed read returns -1, which would become a huge size if cast directly. The max turns
      // it into empty content, and a short read trims the string to the bytes that came.
      out.content.resize(static_cast<std::size_t>(std::max<zip_int64_t>(0, zip_fread(file, out.content.data(), stat.size))));
      zip_fclose(file);
    }
  }
  // Closes the archive without writing anything and releases its source too.
  zip_discard(archive);
  return out;
}

TEST(ConnectFacts, TheHostsFactsNameItsEndpointAndProgram) {
  struct Case {
    std::string host_url;
    std::string url;
  };
  // All trailing slashes go before /mcp is added, while a base path such as /base stays.
  for (const Case& c : {Case{"http://127.0.0.1:7420", "http://127.0.0.1:7420/mcp"},
                        Case{"http://127.0.0.1:7420/", "http://127.0.0.1:7420/mcp"},
                        Case{"http://127.0.0.1:7420//", "http://127.0.0.1:7420/mcp"},
                        Case{"https://host.example/base/", "https://host.example/base/mcp"}}) {
    const ConnectFacts facts = ConnectFacts::of_host(c.host_url, "/usr/bin/corvane");
    EXPECT_EQ(facts.to_json(),
              R"({"name":"corvane","url":")" + c.url + R"(","command":"/usr/bin/corvane","args":["mcp"]})");
  }
}

TEST(ConnectFacts, AProgramPathThatIsNotUtf8CarriesReplacementCharacters) {
  // Unlike of_host, of takes the finished endpoint. The bytes FF and FE are each invalid on their
  // own, so two replacement characters are expected.
  const ConnectFacts facts = ConnectFacts::of("http://127.0.0.1:1/mcp", fs::path("/opt/b\xFF\xFEin/corvane"));
  EXPECT_EQ(facts.command, "/opt/b" + kReplacement + kReplacement + "in/corvane");
  const auto bundle = facts.bundle();
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  const std::string manifest = unpack(*bundle).content;
  EXPECT_NE(manifest.find(R"("entry_point": "/opt/b)" + kReplacement + kReplacement + R"(in/corvane")"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find(R"("command": "/opt/b)" + kReplacement + kReplacement + R"(in/corvane")"), std::string::npos);
}

TEST(ConnectBundle, HoldsOneStoredManifestAndNothingElse) {
  const auto bundle = ConnectFacts::of_host("http://127.0.0.1:7420", "/usr/bin/corvane").bundle();
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  const Unpacked unpacked = unpack(*bundle);
  EXPECT_EQ(unpacked.names, std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(unpacked.content, kManifest);
  EXPECT_EQ(unpacked.method, ZIP_CM_STORE);
  EXPECT_EQ(unpacked.encryption, ZIP_EM_NONE);
}

// A zip entry's DOS time has no zone, so a time converted through the local zone would differ
// between these two, which are twelve hours apart: in POSIX notation NZST-12 lies east of UTC.
TEST(ConnectBundle, IsTheSameByteForByteWhateverTheTimeZone) {
  const ConnectFacts facts = ConnectFacts::of_host("http://127.0.0.1:7420", "/usr/bin/corvane");
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  const auto first = facts.bundle();
  setenv("TZ", "NZST-12", 1);
  tzset();
  const auto second = facts.bundle();
  // The zone is put back before any assertion, since a failed ASSERT leaves the test at once and
  // later tests would run in the wrong zone.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
}

// What the usual unpacking tools read from the archive.
TEST(ConnectBundle, UnzipToolsSeeAStoredEntryFrom1980WithMode0644) {
  ASSERT_EQ(std::system("command -v zipinfo >/dev/null 2>&1"), 0) << "zipinfo is missing: dev.sh installs unzip";
  const auto bundle = ConnectFacts::of_host("http://127.0.0.1:7420", "/usr/bin/corvane").bundle();
  ASSERT_TRUE(bundle.has_value());
  const fs::path dir = fs::temp_directory_path() / ("corvane-bundle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / std::string(kBundleFileName);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tools open it.
  std::ofstream(file, std::ios::binary) << *bundle;

  const std::string listing = run("unzip -l '" + file.string() + "'");
  EXPECT_NE(listing.find("manifest.json"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1980"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1 file"), std::string::npos) << listing;

  const std::string info = run("TZ=UTC0 zipinfo -v '" + file.string() + "'");
  for (const std::string_view line : {"compression method:                             none (stored)",
                                      "file last modified on (DOS date/time):          1980 Jan 1 00:00:00",
                                      "Unix file attributes (100644 octal):            -rw-r--r--",
                                      "file security status:                           not encrypted",
                                      "The central-directory extra field contains:",
                                      "There is no file comment."}) {
    // This heading is the one that must be absent, as zipinfo prints it only for entries with
    // extra fields.
    if (line.starts_with("The central")) {
      EXPECT_EQ(info.find(line), std::string::npos) << "the entry carries extra fields:\n" << info;
    } else {
      EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    }
  }
  fs::remove_all(dir);
}

TEST(ConnectBundle, FailureSentence) {
  EXPECT_EQ(bundle_failure("the bundle closes"), "could not build the bundle: the bundle closes");
  EXPECT_EQ(kBundleDisposition, "attachment; filename=\"corvane.mcpb\"");
}

}  // namespace connect_test
}  // namespace corvane::host
