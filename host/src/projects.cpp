#include "corvane/host/projects.hpp"

#include <system_error>

#include "corvane/core/sqlite.hpp"

namespace corvane::host {

core::StoreResult<std::vector<core::Store>> open_projects(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(core::StoreError::Io{core::IoError::of(ec, data_dir)});
  auto log = core::SqliteLog::open(data_dir / "workspace.db");
  if (!log) return std::unexpected(core::StoreError::Log{log.error()});
  auto listed = log->projects();
  if (!listed) return std::unexpected(core::StoreError::Log{listed.error()});
  std::vector<core::Store> stores;
  stores.reserve(listed->size());
  for (const auto& project : *listed) {
    auto store = core::Store::open(data_dir, project.id, project.root);
    if (!store) return std::unexpected(store.error());
    stores.push_back(std::move(*store));
  }
  return stores;
}

}  // namespace corvane::host
