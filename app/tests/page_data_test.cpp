/*
 * Lays out scratch folders like those a web view leaves behind, runs the clean-up over them and
 * checks which files remain. Most tests are tables: each case is a file with its bytes and whether
 * it goes, all are written first, and one call then handles them together, so neighbours in a
 * folder can decide each other's fate. forget_holding removes by content, while clean also removes
 * the HTTP cache and the stores of one origin. Links lead to a folder outside the given roots,
 * which must come through untouched.
 */
#include "corvane/app/page_data.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "../../host-core/tests/host_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using host_core::testing::ScratchDir;
using namespace std::string_literals;

// Holds a slash, a plus and an equals sign, which percent-encoding rewrites as %2F, %2B and %3D,
// so the raw and the encoded form differ and each needs a case of its own.
const std::string kStoredBearer = "brr/s3+cr=t";

// Makes the missing folders and replaces a file already there. The stream is a temporary, so the
// bytes are flushed and the file closed before the next statement runs.
void leave(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Little-endian, the low byte first: "to" becomes 74 00 6f 00. This holds for ASCII only, where
// the high byte is zero.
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
  // Everything is in place before the one call below, so a case also shows that its neighbours'
  // removal does not take it along.
  for (const auto& c : cases) leave(c.file, c.bytes);
  // The database of the log above and its shared memory, which hold no secret themselves.
  const auto database = data / "storage/d/LocalStorage/localstorage.sqlite3";
  leave(database, "SQLite format 3");
  leave(database.string() + "-shm", "shm");
  // A secret that straddles two of the reader's chunks.
  const auto big = cache / "Records/EF/Blobs/big";
  // The bearer has 11 bytes and starts 5 before the 1 MiB mark, so 5 lie in front of it and 6
  // behind. A search that forgot the end of the previous chunk would miss it.
  leave(big, std::string((1 << 20) - 5, 'x') + kStoredBearer + std::string(100, 'y'));
  // What lies outside, reached by a link: never read, never removed.
  const auto outside = scratch.path() / "outside" / "notes";
  leave(outside, address);
  fs::create_symlink(outside, data / "link-out");
  fs::create_directory_symlink(outside.parent_path(), data / "folder-out");
  // A pipe in the place of a file is never waited on.
  ASSERT_EQ(mkfifo((data / "pipe").c_str(), 0600), 0);

  // The third root does not exist, which must not keep the other two from being searched.
  const auto removed = page_data::forget_holding({cache, data, scratch.path() / "missing"}, {kStoredBearer, ""});
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(c.file), !c.goes) << c.name;
    // A removed file is reported exactly once and a kept one not at all, so the report can be
    // checked against the disk.
    EXPECT_EQ(std::ranges::count(removed, c.file), c.goes ? 1 : 0) << c.name;
  }
  EXPECT_FALSE(fs::exists(big)) << "a secret across two chunks";
  EXPECT_FALSE(fs::exists(database)) << "the database of a log that holds the secret";
  EXPECT_FALSE(fs::exists(database.string() + "-shm"));
  EXPECT_TRUE(fs::exists(outside)) << "links are not followed";
  // is_symlink looks at the link itself, whereas exists would follow it and say only that the
  // target is there.
  EXPECT_TRUE(fs::is_symlink(data / "link-out"));
  EXPECT_TRUE(fs::exists(data / "pipe"));
  // Five cases of the table, the big file, and the database with its shared memory, which go
  // because of their log: 5 + 1 + 2 = 8.
  EXPECT_EQ(removed.size(), 8u);
}

TEST(PageData, AnOriginOfAnAddress) {
  using page_data::Origin;
  struct Case {
    const char* address;
    std::optional<Origin> origin;
  };
  // Scheme and host come out in lower case, and a port is dropped only where it is the scheme's
  // own: 443 vanishes under https, while 80 vanishes under http but stays under https. Other
  // schemes and text without a scheme have no origin.
  const std::vector<Case> cases = {
      {"https://cloud.test/", Origin{"https", "cloud.test", std::nullopt}},
      {"HTTPS://Cloud.Test:443/p/x#token=t", Origin{"https", "cloud.test", std::nullopt}},
      {"http://127.0.0.1:80", Origin{"http", "127.0.0.1", std::nullopt}},
      {"http://127.0.0.1:4517/", Origin{"http", "127.0.0.1", 4517}},
      {"https://cloud.test:80", Origin{"https", "cloud.test", 80}},
      {"ftp://cloud.test/", std::nullopt},
      {"cloud.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_data::origin_of(c.address), c.origin) << c.address;
}

// A store folder's record of whose it is, as WebKit writes it: the top
// page's origin, then the framed page's.
std::string origin_record(const page_data::Origin& top, const page_data::Origin& framed) {
  std::string bytes;
  // A text is its length in four bytes, lowest first, then a byte of 1, then the characters:
  // "https" begins 05 00 00 00 01.
  auto text = [&](const std::string& t) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((t.size() >> shift) & 0xff));
    bytes.push_back('\x01');
    bytes += t;
  };
  for (const auto* origin : {&top, &framed}) {
    text(origin->scheme);
    text(origin->host);
    // One byte tells whether a port follows. Without a port the record goes straight on to the
    // next origin; with one, two bytes come, the low one first: 4517 is 0x11a5 and is written a5
    // 11.
    bytes.push_back(origin->port ? '\x01' : '\x00');
    if (origin->port) {
      bytes.push_back(static_cast<char>(*origin->port & 0xff));
      bytes.push_back(static_cast<char>(*origin->port >> 8));
    }
  }
  return bytes;
}

// A start's clean-up of what the views left: the HTTP cache whole; every
// store of the cloud's origin, as the top page's or a framed one's, in each
// layout WebKit keeps; whatever holds the bearer; and nothing else.
TEST(PageData, TheCleanUpTakesTheHttpCacheTheCloudsStoresAndWhatHoldsTheBearer) {
  using page_data::Origin;
  ScratchDir scratch;
  const auto cache = scratch.path() / "cache";
  const auto data = scratch.path() / "data";
  // No port means the scheme's default. The store names below write that as 0, as in
  // https_cloud.test_0, and other ports in full.
  const Origin cloud{"https", "cloud.test", std::nullopt};
  const Origin host{"http", "127.0.0.1", 4517};
  // Differs from the cloud in its port alone, so a match on scheme and host without the port would
  // wrongly take its stores.
  const Origin cloud_elsewhere{"https", "cloud.test", 8443};
  struct Case {
    const char* name;
    fs::path file;
    std::string bytes;
    bool goes;
  };
  // A store's files go or stay by the origin file in its folder: the plain record in C1 goes with
  // its store, and C2 goes because the cloud is the framed page. H1 is the host's and stays,
  // except for its one record that holds the bearer.
  const std::vector<Case> cases = {
      {"the HTTP cache", cache / "WebKitCache/Version 17/Records/AB/Resource/CD", "a page of the host's", true},
      {"the HTTP cache's salt", cache / "WebKitCache/Version 17/salt", "salt", true},
      {"the cloud's Cache API store", cache / "CacheStorage/C1/origin", origin_record(cloud, cloud), true},
      {"a record in it", cache / "CacheStorage/C1/Version 16/Records/R/u/1", "the cloud's canvas", true},
      {"the cloud framed in the host's page", cache / "CacheStorage/C2/origin", origin_record(host, cloud), true},
      {"the host's Cache API store", cache / "CacheStorage/H1/origin", origin_record(host, host), false},
      {"a record of the host's page", cache / "CacheStorage/H1/Version 16/Records/R/u/1", "kept by the host's page",
       false},
      {"a record of the host's page that holds the bearer", cache / "CacheStorage/H1/Version 16/Records/R/u/2",
       "#token=" + kStoredBearer, true},
      {"the cloud's host on another port", cache / "CacheStorage/O1/origin", origin_record(cloud_elsewhere, cloud_elsewhere),
       false},
      {"the Cache API's salt", cache / "CacheStorage/salt", "salt", false},
      {"the cloud's local storage", data / "localstorage/https_cloud.test_0.localstorage", "SQLite format 3", true},
      {"its write-ahead log", data / "localstorage/https_cloud.test_0.localstorage-wal", "log", true},
      {"the host's local storage", data / "localstorage/http_127.0.0.1_4517.localstorage", "SQLite format 3", false},
      {"another port's local storage", data / "localstorage/https_cloud.test_8443.localstorage", "SQLite", false},
      {"the cloud's IndexedDB", data / "databases/indexeddb/v1/https_cloud.test_0/7B/IndexedDB.sqlite3", "db", true},
      {"the cloud's IndexedDB framed in the host's page",
       data / "databases/indexeddb/v1/http_127.0.0.1_4517/https_cloud.test_0/7B/IndexedDB.sqlite3", "db", true},
      {"the host's IndexedDB", data / "databases/indexeddb/v1/http_127.0.0.1_4517/7B/IndexedDB.sqlite3", "db", false},
      {"the cloud's partitioned storage", data / "storage/S1/S1/origin", origin_record(cloud, cloud), true},
      {"its local storage", data / "storage/S1/S1/LocalStorage/localstorage.sqlite3", "SQLite", true},
      {"the host's partitioned storage", data / "storage/S2/S2/origin", origin_record(host, host), false},
      {"its IndexedDB", data / "storage/S2/S2/IndexedDB/7B/IndexedDB.sqlite3", "SQLite", false},
  };
  for (const auto& c : cases) leave(c.file, c.bytes);
  // The service workers' registrations, every origin's in one database.
  const auto registrations = data / "serviceworkers/ServiceWorkerRegistrations-8.sqlite3";
  {
    // The block closes the database before the clean-up has to change it.
    fs::create_directories(registrations.parent_path());
    SQLite::Database database(registrations.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.exec("CREATE TABLE Records(key TEXT, origin TEXT, scopeURL TEXT, topOrigin TEXT, scriptURL TEXT)");
    // Rows a and b have the cloud as their origin, b with the host as the top page, and both go.
    // Row d has the cloud's host on another port and stays with c.
    database.exec("INSERT INTO Records VALUES ('a', 'https://cloud.test', '/', 'https_cloud.test_0', 'sw.js'),"
                  "('b', 'https://cloud.test', '/', 'http_127.0.0.1_4517', 'sw.js'),"
                  "('c', 'http://127.0.0.1:4517', '/', 'http_127.0.0.1_4517', 'sw.js'),"
                  "('d', 'https://cloud.test:8443', '/', 'https_cloud.test_8443', 'sw.js')");
  }
  // A record of whose at the top of a folder does not take the folder.
  leave(cache / "origin", origin_record(cloud, cloud));
  // A store of the cloud's reached through a link: not followed, left as it is.
  const auto outside = scratch.path() / "outside";
  leave(outside / "origin", origin_record(cloud, cloud));
  fs::create_directory_symlink(outside, cache / "CacheStorage/L1");

  const auto cleaned = page_data::clean({data, cache}, cloud, {kStoredBearer});
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), !c.goes) << c.name;
  EXPECT_TRUE(cleaned.http_cache);
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(cleaned.failures.empty()) << cleaned.failures.front();
  EXPECT_FALSE(fs::exists(cache / "CacheStorage/C1")) << "the cloud's store goes whole";
  // Lists just what was removed for its content. The cloud's stores and the HTTP cache went for
  // other reasons and do not appear here.
  EXPECT_EQ(cleaned.holding, std::vector<fs::path>{cache / "CacheStorage/H1/Version 16/Records/R/u/2"});
  SQLite::Database database(registrations.string(), SQLite::OPEN_READONLY);
  SQLite::Statement left(database, "SELECT key FROM Records ORDER BY key");
  std::vector<std::string> keys;
  while (left.executeStep()) keys.push_back(left.getColumn(0).getString());
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(fs::exists(outside / "origin"));
  EXPECT_TRUE(fs::is_symlink(cache / "CacheStorage/L1"));

  // Without a cloud, only the HTTP cache and what holds a secret go.
  leave(cache / "WebKitCache/Version 17/salt", "salt");
  // Neither an origin nor a secret is given. The salt was written anew above so that there is an
  // HTTP cache to remove again.
  const auto without = page_data::clean({data, cache}, std::nullopt, {});
  EXPECT_TRUE(without.http_cache);
  EXPECT_TRUE(without.of_origin.empty());
  EXPECT_TRUE(fs::exists(cache / "CacheStorage/O1/origin"));
}

// With nothing to look for, a file must not count as holding a secret.
TEST(PageData, NoSecretMatchesNothing) {
  ScratchDir scratch;
  leave(scratch.path() / "any", "anything at all");
  EXPECT_TRUE(page_data::forget_holding({scratch.path()}, {}).empty());
  EXPECT_TRUE(page_data::forget_holding({scratch.path()}, {""}).empty());
  EXPECT_TRUE(fs::exists(scratch.path() / "any"));
}

}  // namespace
}  // namespace corvane::app
