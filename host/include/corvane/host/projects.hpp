// Opening the stores of every project a data directory's event log knows.
#pragma once

#include <filesystem>
#include <vector>

#include "corvane/core/error.hpp"
#include "corvane/core/store.hpp"

namespace corvane::host {

// One store per project, in the host's project order, opened side by side on
// a pool of one thread per core. A project whose store does not open (an
// event row that does not read) is left out with a warning naming it and
// why; a log that does not open fails it all. Creates the data directory when
// it is missing, and removes what interrupted blob writes left. What the
// replays leave free inside the opening threads' heaps stays with the
// allocator until the caller trims them (`malloc_trim`); each heap's free
// top is given back.
core::StoreResult<std::vector<core::Store>> open_projects(const std::filesystem::path& data_dir);

}  // namespace corvane::host
