// Grows and measures data directories for the benchmarks that open many
// projects in the real host:
//   corvane_store_logs seed DATA_DIR PROJECTS EVENTS
//       writes PROJECTS projects "prj_log<i>", each grown by the store tests'
//       generator until at least EVENTS more events are logged, one project
//       after another;
//   corvane_store_logs checkpoint DATA_DIR
//       opens every project and writes its checkpoint at the log's end;
//   corvane_store_logs open DATA_DIR
//       opens every project's store alone, one after another, and prints one
//       line per project: "<project> <ms> <objects> <checkpoint_bytes>", the
//       time the open took, the live objects of its state and the size of the
//       checkpoint JSON the store would write for it (before packing).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "corvane/core/sqlite.hpp"
#include "corvane/core/store.hpp"
#include "scribe.hpp"

namespace {

using namespace corvane;

int fail(const std::string& why) {
  std::cerr << "error: " << why << "\n";
  return 1;
}

int seed(const std::filesystem::path& dir, int projects, std::size_t events) {
  for (int p = 0; p < projects; ++p) {
    const protocol::ProjectId project("prj_log" + std::to_string(p));
    if (auto store = core::Store::open(dir, project, std::nullopt); !store) return fail(store.error().message());
    auto log = core::SqliteLog::open(dir / "workspace.db");
    if (!log) return fail(log.error().message());
    core::scribe::Scribe scribe(*log, project, std::nullopt, static_cast<std::uint32_t>(p + 1));
    scribe.grow(events);
  }
  return 0;
}

int checkpoint(const std::filesystem::path& dir) {
  auto projects = core::Store::projects(dir);
  if (!projects) return fail(projects.error().message());
  for (const auto& project : *projects) {
    auto store = core::Store::open(dir, project.id, project.root);
    if (!store) return fail(store.error().message());
    auto last = store->log().last_seq();
    if (!last) return fail(last.error().message());
    store->folded_through(*last);
    if (store->checkpointed() != *last) return fail("no checkpoint was written for " + project.id.text());
  }
  return 0;
}

int open(const std::filesystem::path& dir) {
  auto projects = core::Store::projects(dir);
  if (!projects) return fail(projects.error().message());
  for (const auto& project : *projects) {
    const auto started = std::chrono::steady_clock::now();
    auto store = core::Store::open(dir, project.id, project.root);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    if (!store) return fail(store.error().message());
    auto [undo, redo] = store->ledger().stacks();
    const std::string text = json::to_text(core::CheckpointPayload{
        .state = reducer::StateCheckpoint::of(store->state(), store->folded()),
        .batches = store->batches().in_order(),
        .undo = std::move(undo),
        .redo = std::move(redo),
    });
    std::printf("%s %.3f %zu %zu\n", project.id.text().str().c_str(), took.count(), store->state().objects.size(),
                text.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "seed" && argc == 5) return seed(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
  if (command == "checkpoint" && argc == 3) return checkpoint(argv[2]);
  if (command == "open" && argc == 3) return open(argv[2]);
  std::cerr << "usage: corvane_store_logs seed DATA_DIR PROJECTS EVENTS | checkpoint DATA_DIR | open DATA_DIR\n";
  return 2;
}
