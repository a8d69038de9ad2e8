// What webviews left on disk of the pages they showed (their cache, the
// pages' storage), looked through for secrets that never belong in a file:
// what builds of the program before its cloud canvas kept nothing left there
// (the canvas's address, the bearer in it, in the cache; what the canvas kept
// of it in its storage). Safe on any thread; it only reads and removes files.
#pragma once

#include <filesystem>
#include <string>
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

}  // namespace corvane::app::page_data
