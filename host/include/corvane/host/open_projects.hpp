// Opening the stores of every project a data directory's event log knows.
#pragma once

#include <filesystem>
#include <vector>

#include "corvane/core/error.hpp"
#include "corvane/core/store.hpp"

namespace corvane::async {
class BlockingPool;
}

namespace corvane::host {

// One store per project, in the host's project order, opened side by side on
// one thread per core: this one and as many of `openers`' threads as it may
// start (a pool nobody else uses meanwhile). A project whose store does not
// open (an event row that does not read) is left out with a warning naming
// it and why; a log that does not open fails it all. Creates the data
// directory when it is missing, and removes what interrupted blob writes
// left. What the replays leave free inside the opening threads' heaps stays
// with the allocator until the caller trims them (`malloc_trim`); each
// heap's free top is given back. The opening threads are left idle in
// `openers`, whose end joins them: a while for a dozen threads, which the
// caller may spend once it serves.
core::StoreResult<std::vector<core::Store>> open_projects(const std::filesystem::path& data_dir,
                                                          async::BlockingPool& openers);
// The same on a pool of its own, joined before it returns.
core::StoreResult<std::vector<core::Store>> open_projects(const std::filesystem::path& data_dir);

}  // namespace corvane::host
