#include "corvane/host/open_projects.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

// The global scope's events for the stores' replays, read on a connection of
// its own. When they do not read: none that match the log, so that each
// store reads them itself, and says why they do not read.
core::GlobalEvents read_global_events(const std::filesystem::path& db) {
  core::GlobalEvents none{.events = {}, .through = -1};
  try {
    auto log = core::SqliteLog::open(db);
    if (!log) return none;
    auto last = log->last_seq();
    if (!last) return none;
    auto events = log->read_all(protocol::global_project());
    if (!events) return none;
    return core::GlobalEvents{.events = std::move(*events), .through = *last};
  } catch (...) {
    return none;
  }
}

// While the stores open side by side, a heap the allocator makes for an
// opening thread is made usable whole at once (64 MiB of addresses; a page
// is only taken when first written). With the allocator's own pad, such a
// heap grows a page at a time by a change of its mapping's protection, which
// takes the process's lock on its mappings: every page fault of every other
// thread waited for it, and the opens queued behind one another (0.8 s of a
// start-up from checkpoints that takes 0.2 s without). A heap's free top is
// kept below the pad, so once the pad is the allocator's default again each
// thread gives its own back.
constexpr int kOpeningTopPad = 64 * 1024 * 1024;
constexpr int kDefaultTopPad = 128 * 1024;

// Freeing a block of 64 KiB or more from a thread's heap (and less than the
// allocator maps apart, 128 KiB by default) trims that heap's top.
void give_back_heap_top() {
  void* block = std::malloc(96 * 1024);
  std::free(block);
}

}  // namespace

core::StoreResult<std::vector<core::Store>> open_projects(const std::filesystem::path& data_dir) {
  async::BlockingPool openers(std::max(1u, std::thread::hardware_concurrency()));
  return open_projects(data_dir, openers);
}

core::StoreResult<std::vector<core::Store>> open_projects(const std::filesystem::path& data_dir,
                                                          async::BlockingPool& openers) {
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
  // side on one thread per core, each thread taking the next project until
  // none is left. Meanwhile this thread reads the project order the stores
  // are served in, then opens stores too.
  const std::size_t count = registered->size();
  std::vector<std::optional<core::StoreResult<core::Store>>> opened(count);
  core::LogResult<std::vector<core::RegisteredProject>> listed;
  {
    const std::size_t cores = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    // This thread is one of them once it has read the project order.
    const std::size_t threads = std::min(cores > 0 ? cores - 1 : 0, openers.capacity());
    // The global scope's events are read once, by the first store that has
    // events to replay once it has read its checkpoint, and the others that
    // have any wait for that read. Stores opened from checkpoints at the
    // log's end have none: of the global scope only the project moves are
    // read then, for the order.
    core::SharedGlobalEvents global =
        std::async(std::launch::deferred, read_global_events, data_dir / "workspace.db").share();
    std::atomic<std::size_t> next{0};
    const auto open_the_next = [&] {
      for (std::size_t i = next++; i < count; i = next++) {
        const auto& project = (*registered)[i];
        try {
          opened[i].emplace(core::Store::open(data_dir, project.id, project.root, global));
        } catch (const std::exception& e) {
          opened[i].emplace(std::unexpected(core::StoreError::Io{core::IoError{{}, e.what()}}));
        }
      }
    };
    std::latch all_open(static_cast<std::ptrdiff_t>(threads));
    std::latch padded_as_before(1);
    std::latch done(static_cast<std::ptrdiff_t>(threads));
    (void)::mallopt(M_TOP_PAD, kOpeningTopPad);
    // No more jobs than threads the pool may start: each has a thread of its
    // own, so they may wait for each other.
    for (std::size_t t = 0; t < threads; ++t) {
      openers.post([&] {
        open_the_next();
        all_open.count_down();
        padded_as_before.wait();
        give_back_heap_top();
        done.count_down();
      });
    }
    // Whatever the read meets, the opening threads are let go before
    // anything here ends.
    std::exception_ptr failed;
    try {
      auto moves = log->read_project_moves();
      if (moves) {
        listed = log->projects(*moves);
      } else {
        listed = std::unexpected(std::move(moves.error()));
      }
    } catch (...) {
      failed = std::current_exception();
    }
    open_the_next();
    all_open.wait();
    (void)::mallopt(M_TOP_PAD, kDefaultTopPad);
    padded_as_before.count_down();
    done.wait();
    // The global events are let go of on an opening thread, beside what
    // follows here.
    openers.post([global = std::move(global)] {});
    if (failed) std::rethrow_exception(failed);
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
  return stores;
}

}  // namespace corvane::host
