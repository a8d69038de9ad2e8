#include "corvane/host/projects.hpp"

#include <system_error>

#include "corvane/core/blobs.hpp"
#include "corvane/core/sqlite.hpp"
#include "corvane/log/log.hpp"

namespace corvane::host {

namespace {

spdlog::logger& projects_log() { return ::corvane::log::target("corvane_host::server"); }

}  // namespace

core::StoreResult<std::vector<core::Store>> open_projects(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(core::StoreError::Io{core::IoError::of(ec, data_dir)});
  auto log = core::SqliteLog::open(data_dir / "workspace.db");
  if (!log) return std::unexpected(core::StoreError::Log{log.error()});
  auto listed = log->projects();
  if (!listed) return std::unexpected(core::StoreError::Log{listed.error()});
  // Before the host serves, nothing writes blobs: every temporary file there
  // is what a write cut short left.
  const core::DirectoryBlobs blobs(data_dir / "blobs");
  if (auto left = blobs.remove_leftovers(std::filesystem::file_time_type::clock::now()); !left) {
    projects_log().warn("could not remove what interrupted blob writes left err={}", left.error().message);
  } else if (*left > 0) {
    projects_log().info("removed what interrupted blob writes left files={}", *left);
  }
  std::vector<core::Store> stores;
  stores.reserve(listed->size());
  for (const auto& project : *listed) {
    auto store = core::Store::open(data_dir, project.id, project.root);
    if (!store) {
      // Nothing of it is rewritten: once the row is mended, the next start serves it.
      projects_log().warn("could not open project {}; the other projects are served err={}", project.id.text(),
                          store.error().message());
      continue;
    }
    stores.push_back(std::move(*store));
  }
  return stores;
}

}  // namespace corvane::host
