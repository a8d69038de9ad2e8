// Opening the stores of every project a data directory's event log knows.
#pragma once

#include <filesystem>
#include <vector>

#include "corvane/core/error.hpp"
#include "corvane/core/store.hpp"

namespace corvane::host {

// One store per project, in the host's project order; the first failure ends it.
// Creates the data directory when it is missing.
core::StoreResult<std::vector<core::Store>> open_projects(const std::filesystem::path& data_dir);

}  // namespace corvane::host
