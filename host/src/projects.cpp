#include "corvane/host/projects.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <latch>
#include <optional>
#include <system_error>
#include <thread>

#include "corvane/async/blocking.hpp"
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
  // The global scope's events are read once here, for the project order
  // and for every store's replay.
  core::GlobalEvents global;
  auto last = log->last_seq();
  if (!last) return std::unexpected(core::StoreError::Log{last.error()});
  global.through = *last;
  auto events = log->read_all(protocol::global_project());
  if (!events) return std::unexpected(core::StoreError::Log{events.error()});
  global.events = std::move(*events);
  auto listed = log->projects(global.events);
  if (!listed) return std::unexpected(core::StoreError::Log{listed.error()});
  // Before the host serves, nothing writes blobs: every temporary file there
  // is what a write cut short left.
  const core::DirectoryBlobs blobs(data_dir / "blobs");
  if (auto left = blobs.remove_leftovers(std::filesystem::file_time_type::clock::now()); !left) {
    projects_log().warn("could not remove what interrupted blob writes left err={}", left.error().message);
  } else if (*left > 0) {
    projects_log().info("removed what interrupted blob writes left files={}", *left);
  }
  // Each store replays its own log on its own connection: they open side by
  // side on a pool of one thread per core, each thread taking the next
  // project until none is left, and are served in the log's order.
  const std::size_t count = listed->size();
  std::vector<std::optional<core::StoreResult<core::Store>>> opened(count);
  {
    const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    async::BlockingPool pool(threads);
    std::atomic<std::size_t> next{0};
    std::latch done(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t t = 0; t < threads; ++t) {
      pool.post([&] {
        for (std::size_t i = next++; i < count; i = next++) {
          const auto& project = (*listed)[i];
          try {
            opened[i].emplace(core::Store::open(data_dir, project.id, project.root, &global));
          } catch (const std::exception& e) {
            opened[i].emplace(std::unexpected(core::StoreError::Io{core::IoError{{}, e.what()}}));
          }
        }
        done.count_down();
      });
    }
    done.wait();
  }
  std::vector<core::Store> stores;
  stores.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& store = *opened[i];
    if (!store) {
      // Nothing of it is rewritten: once the row is mended, the next start serves it.
      projects_log().warn("could not open project {}; the other projects are served err={}", (*listed)[i].id.text(),
                          store.error().message());
      continue;
    }
    stores.push_back(std::move(*store));
  }
  global = core::GlobalEvents{};
  // What the replays left behind on the pool's threads goes back to the system.
  ::malloc_trim(0);
  return stores;
}

}  // namespace corvane::host
