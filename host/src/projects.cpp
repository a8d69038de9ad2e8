#include "corvane/host/projects.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "corvane/async/blocking.hpp"
#include "corvane/core/blobs.hpp"
#include "corvane/core/sqlite.hpp"
#include "corvane/log/log.hpp"

namespace corvane::host {

namespace {

spdlog::logger& projects_log() { return ::corvane::log::target("corvane_host::server"); }

// Reads the global scope's events and hands them to the stores waiting for
// them; the host's project order, which they decide. When they do not read,
// the stores are handed none that match the log and read it themselves.
core::LogResult<std::vector<core::RegisteredProject>> read_global(core::SqliteLog& log,
                                                                  std::promise<core::GlobalEvents>& to) {
  core::GlobalEvents global{.events = {}, .through = -1};
  const auto handed = [&] { to.set_value(std::move(global)); };
  auto last = log.last_seq();
  if (!last) {
    handed();
    return std::unexpected(last.error());
  }
  auto events = log.read_all(protocol::global_project());
  if (!events) {
    handed();
    return std::unexpected(events.error());
  }
  auto listed = log.projects(*events);
  global = core::GlobalEvents{.events = std::move(*events), .through = *last};
  handed();
  return listed;
}

}  // namespace

core::StoreResult<std::vector<core::Store>> open_projects(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(core::StoreError::Io{core::IoError::of(ec, data_dir)});
  auto log = core::SqliteLog::open(data_dir / "workspace.db");
  if (!log) return std::unexpected(core::StoreError::Log{log.error()});
  auto registered = log->registered_projects();
  if (!registered) return std::unexpected(core::StoreError::Log{registered.error()});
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
  // project until none is left. Meanwhile this thread reads the global
  // scope's events once, for every store's replay and for the project order
  // the stores are served in; a store waits for them once it has read its
  // checkpoint.
  const std::size_t count = registered->size();
  std::vector<std::optional<core::StoreResult<core::Store>>> opened(count);
  core::LogResult<std::vector<core::RegisteredProject>> listed;
  {
    const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    async::BlockingPool pool(threads);
    // Destroyed before the pool: a store still waiting then gives up.
    std::promise<core::GlobalEvents> reading;
    const core::SharedGlobalEvents global = reading.get_future().share();
    std::atomic<std::size_t> next{0};
    std::latch done(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t t = 0; t < threads; ++t) {
      pool.post([&, global] {
        for (std::size_t i = next++; i < count; i = next++) {
          const auto& project = (*registered)[i];
          try {
            opened[i].emplace(core::Store::open(data_dir, project.id, project.root, global));
          } catch (const std::exception& e) {
            opened[i].emplace(std::unexpected(core::StoreError::Io{core::IoError{{}, e.what()}}));
          }
        }
        done.count_down();
      });
    }
    listed = read_global(*log, reading);
    done.wait();
  }
  if (!listed) return std::unexpected(core::StoreError::Log{listed.error()});
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < count; ++i) at.emplace((*registered)[i].id.text(), i);
  std::vector<core::Store> stores;
  stores.reserve(count);
  for (const core::RegisteredProject& project : *listed) {
    auto& store = *opened[at.at(project.id.text())];
    if (!store) {
      // Nothing of it is rewritten: once the row is mended, the next start serves it.
      projects_log().warn("could not open project {}; the other projects are served err={}", project.id.text(),
                          store.error().message());
      continue;
    }
    stores.push_back(std::move(*store));
  }
  // What the replays left behind on the pool's threads goes back to the system.
  ::malloc_trim(0);
  return stores;
}

}  // namespace corvane::host
