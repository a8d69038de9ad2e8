// What webviews left on disk of the pages they showed (their cache, the
// pages' storage), looked through for secrets that never belong in a file:
// what builds of the program before its cloud canvas kept nothing left there
// (the canvas's address, the bearer in it, in the cache; what the canvas kept
// of it in its storage). Safe on any thread; it only reads and removes files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app::page_data {

// Removes every regular file under `dirs` that holds one of `secrets` (as
// UTF-8 or UTF-16, as it is or percent-encoded), with a SQLite database's
// companions (its "-wal", "-shm" and "-journal" files, and the database of a
// companion that holds one): a page's storage then starts empty. Links are
// not followed and nothing but regular files is read; an empty secret
// matches nothing. The files removed, in the order found.
std::vector<std::filesystem::path> forget_holding(const std::vector<std::filesystem::path>& dirs,
                                                  const std::vector<std::string>& secrets);

// A web origin: its scheme and host in lower case, and its port, none where
// it is the scheme's own (80 for http, 443 for https).
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const Origin&) const = default;
};
// The origin of an http or https address; none for anything else.
std::optional<Origin> origin_of(std::string_view address);

// The folders the views keep what they keep on disk in: `data` the pages'
// storage (local storage, IndexedDB, service workers and the rest), `cache`
// the HTTP cache and the Cache API's stores.
struct Folders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// What `clean` removed, and what it could not.
struct Cleaned {
  bool http_cache = false;
  // Stores and records of the origin's pages.
  std::vector<std::filesystem::path> of_origin;
  // Files that held a secret, as `forget_holding` gives them.
  std::vector<std::filesystem::path> holding;
  // "<path>: <the system's reason>" each.
  std::vector<std::string> failures;
};

// The start's clean-up, run while no view exists (nothing of WebKit has the
// files open): the HTTP cache goes whole; of every other store under
// `folders` (Cache API, IndexedDB, local storage, service workers, the
// storage of partitioned origins) what belongs to `origin`, whether its page
// was the top one or framed in another; and then every file that holds one
// of `secrets`, as `forget_holding` does. What belongs to other origins and
// holds no secret stays. Links are not followed.
Cleaned clean(const Folders& folders, const std::optional<Origin>& origin, const std::vector<std::string>& secrets);

}  // namespace corvane::app::page_data
