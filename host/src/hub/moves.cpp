// Moving a project between this host and the cloud host: the push carries the
// project's templates, history and arrival out, the pull takes a project's
// history back in, and each ends with one operation in the project's own log.
// And the far host's side, when another host moves a project here or takes
// one away: runs of carried batches taken in, and a project let go.
#include "corvane/host/hub/moves.hpp"

#include <utility>

#include "corvane/file/replace.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/move_project.hpp"

namespace corvane::host {

namespace mp = move_project;
using protocol::CarriedBatch;
using protocol::Place;
using protocol::ProjectId;

namespace {

Failure of_store(const core::StoreError& error) { return Failure{error.message(), {}}; }
Failure of_task(const async::NotFinished& unfinished) { return Failure{unfinished.message, {}}; }

// How often a push hands over batches applied while it ran before it gives
// up on a project that never stops changing.
constexpr int kMostLateRounds = 20;

}  // namespace

boost::asio::awaitable<std::expected<void, Failure>> Moves::move_to_host(ProjectId project, Place into, Actor actor) {
  if (!hub_.config.cloud_url) co_return std::unexpected(Failure{"this build has no cloud to move a project to", {}});
  mp::FarHost far(*hub_.config.cloud_url, hub_.config.cloud_token, mp::kFarHostLimits, far_hosts_abandoned_);
  if (std::holds_alternative<Place::Cloud>(into)) {
    co_return co_await push(std::move(project), std::move(far), std::move(actor));
  }
  co_return co_await pull(std::move(project), std::move(into), std::move(far), std::move(actor));
}

boost::asio::awaitable<std::expected<void, Failure>> Moves::push(ProjectId project, mp::FarHost far, Actor actor) {
  const auto arrival_batch = protocol::BatchId::mint();

  // The project's facts and templates, read in one stretch of the lock.
  std::optional<protocol::ProjectOrigin> origin;
  std::optional<mp::MachineRecord> machine;
  std::vector<protocol::WorkspaceObject> templates;
  {
    auto locked = co_await hub_.host.lock();
    auto store = locked->store(project);
    if (!store) co_return std::unexpected(of_store(store.error()));
    const protocol::LogId log = (*store)->log().identity();
    const auto& state = (*store)->state();
    const std::string name = hub_.machines().own()->name();
    if (state.project_path) {
      machine = mp::MachineRecord{.machine = protocol::MachineId("mch_" + log.text()),
                                  .name = name,
                                  .folder = *state.project_path,
                                  .repository = state.project_repo};
    }
    origin = mp::origin(log, Place::Machine{protocol::host_machine(), name});
    auto used = locked->templates_used_by(project);
    if (!used) co_return std::unexpected(of_store(used.error()));
    templates = std::move(*used);
  }

  if (auto batch = mp::the_templates(protocol::BatchId::mint(), templates)) {
    std::vector<CarriedBatch> run{std::move(*batch)};
    auto handed = co_await hand_over(project, *origin, std::move(run), far);
    if (!handed) co_return handed;
  }

  // Each page is read away from the host lock, from where the page before
  // it ended, through the log's end taken under the lock: the push reads the
  // log once, and holds no other call up while it does.
  core::Store::CarriedMark mark;
  for (;;) {
    core::StoreResult<core::Store::LogSource> source;
    {
      auto locked = co_await hub_.host.lock();
      source = locked->log_source(project);
    }
    if (!source) co_return std::unexpected(of_store(source.error()));
    auto read = [source = std::move(*source), mark] {
      return core::Store::carried_in(source, mark, mark.after, mp::kPageSize);
    };
    auto page = co_await async::run_blocking(hub_.blocking, "the page of batches was not read", std::move(read));
    if (!page) co_return std::unexpected(of_task(page.error()));
    if (!*page) co_return std::unexpected(of_store(page->error()));
    mark = std::move((*page)->next);
    if ((*page)->page.batches.empty()) break;
    const bool more = (*page)->page.more;
    auto handed = co_await hand_over(project, *origin, std::move((*page)->page.batches), far);
    if (!handed) co_return handed;
    if (!more) break;
  }

  std::vector<CarriedBatch> arrival{mp::the_arrival(arrival_batch, project, *origin, machine)};
  auto handed = co_await hand_over(project, *origin, std::move(arrival), far);
  if (!handed) co_return handed;

  // The departure is recorded in the same turn of the host lock as a last
  // read of the log that finds nothing new since the pages went out: a batch
  // applied meanwhile is handed over first, and none can slip in between.
  // That read is the store's own, which sees the batches of this turn not yet
  // written, and reads only what follows the last page.
  const std::vector<protocol::WorkspaceOp> departure{
      protocol::ops::MoveProjectOutOfHost{.project = project, .into = Place::Cloud{}}};
  for (int round = 0;; ++round) {
    std::vector<CarriedBatch> late;
    auto depart = [&](host_core::Host& locked, host_core::Effects& effects) -> core::StoreResult<bool> {
      auto page = locked.carried_from(project, mark, mark.after, mp::kPageSize);
      if (!page) return std::unexpected(std::move(page.error()));
      mark = std::move(page->next);
      if (!page->page.batches.empty()) {
        late = std::move(page->page.batches);
        return false;
      }
      auto recorded = locked.apply_ops(project, actor, departure, std::nullopt, effects);
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      return true;
    };
    auto departed = co_await hub_.change(std::move(depart));
    if (!departed) co_return std::unexpected(of_store(departed.error()));
    if (*departed) break;
    if (round == kMostLateRounds) {
      co_return std::unexpected(Failure{"the project kept changing while it moved; it stays on this host", {}});
    }
    auto caught_up = co_await hand_over(project, *origin, std::move(late), far);
    if (!caught_up) co_return caught_up;
  }
  co_return std::expected<void, Failure>{};
}

boost::asio::awaitable<std::expected<void, Failure>> Moves::hand_over(ProjectId project,
                                                                      protocol::ProjectOrigin origin,
                                                                      std::vector<CarriedBatch> run, mp::FarHost far) {
  for (const protocol::BlobRef& blob : mp::blobs_named(run)) {
    std::optional<std::filesystem::path> path;
    {
      auto locked = co_await hub_.host.lock();
      auto store = locked->store(project);
      if (!store) co_return std::unexpected(of_store(store.error()));
      // A name that is not a blob name has no path: skipped like a blob
      // missing here, never handed to the file system.
      path = (*store)->blobs().path_for(blob.hash);
    }
    if (!path) continue;
    // Read and sent on the blocking pool: a blob may be 32 MiB.
    auto send = [far, blob, path = std::move(*path)]() -> std::expected<void, Failure> {
      std::string bytes;
      std::string failure;
      // A blob missing here is skipped, as one the far host has no use for.
      if (file::read_whole(path, bytes, failure) != file::Reading::read) return {};
      return mp::send_blob(far, blob, bytes);
    };
    auto sent = co_await async::run_blocking(hub_.blocking, "the blob upload did not finish", std::move(send));
    if (!sent) co_return std::unexpected(of_task(sent.error()));
    if (!*sent) co_return std::unexpected(std::move(sent->error()));
  }
  protocol::ProjectArrival arrival{.from = std::move(origin), .batches = std::move(run)};
  auto send = [far = std::move(far), project, arrival = std::move(arrival)] {
    return mp::send_run(far, project, arrival);
  };
  auto sent = co_await async::run_blocking(hub_.blocking, "the hand-over did not finish", std::move(send));
  if (!sent) co_return std::unexpected(of_task(sent.error()));
  if (!*sent) co_return std::unexpected(std::move(sent->error()));
  co_return std::expected<void, Failure>{};
}

boost::asio::awaitable<std::expected<void, Failure>> Moves::pull(ProjectId project, Place into, mp::FarHost far,
                                                                 Actor actor) {
  auto depart = [far, project, into] { return mp::ask_to_depart(far, project, into); };
  auto departed = co_await async::run_blocking(hub_.blocking, "the departure did not finish", std::move(depart));
  if (!departed) co_return std::unexpected(of_task(departed.error()));
  if (!*departed) co_return std::unexpected(std::move(departed->error()));

  if (auto held = co_await hold_here(project); !held) co_return std::unexpected(of_store(held.error()));

  const auto from = mp::origin(protocol::LogId("log_far"), Place::Cloud{});
  for (std::uint64_t after = 0;;) {
    auto ask = [far, project, after] { return mp::ask_run(far, project, after); };
    auto page = co_await async::run_blocking(hub_.blocking, "the page of batches did not arrive", std::move(ask));
    if (!page) co_return std::unexpected(of_task(page.error()));
    if (!*page) co_return std::unexpected(std::move(page->error()));
    if ((*page)->batches.empty()) break;
    const auto carried = (*page)->batches.size();
    const bool more = (*page)->more;
    protocol::ProjectArrival arrival{.from = from, .batches = std::move((*page)->batches)};
    auto taken = co_await take_in(project, std::move(arrival));
    if (!taken) co_return std::unexpected(of_store(taken.error()));
    after += carried;
    if (!more) break;
  }

  std::vector<protocol::WorkspaceOp> arrival{protocol::ops::MoveProjectIntoHost{.project = project, .from = from}};
  auto recorded = co_await hub_.apply_ops(project, actor, arrival, std::nullopt);
  if (!recorded) co_return std::unexpected(of_store(recorded.error()));
  co_return std::expected<void, Failure>{};
}

boost::asio::awaitable<core::StoreResult<void>> Moves::hold_here(ProjectId project) {
  auto locked = co_await hub_.host.lock();
  if (locked->store(project)) co_return core::StoreResult<void>{};
  auto store = core::Store::open(hub_.config.data_dir, project, std::nullopt);
  if (!store) co_return std::unexpected(std::move(store.error()));
  locked->hold(std::move(*store));
  co_return core::StoreResult<void>{};
}

boost::asio::awaitable<core::StoreResult<protocol::ProjectArrived>> Moves::take_in(ProjectId project,
                                                                                   protocol::ProjectArrival arrival) {
  if (auto held = co_await hold_here(project); !held) co_return std::unexpected(std::move(held.error()));
  auto take = [&](host_core::Host& host_core, host_core::Effects& effects) {
    return host_core.take_batches(project, arrival, effects);
  };
  co_return co_await hub_.change(std::move(take));
}

boost::asio::awaitable<core::StoreResult<void>> Moves::let_depart(ProjectId project, Place into) {
  const auto mover = protocol::Actor::human("move");
  const std::vector<protocol::WorkspaceOp> departure{
      protocol::ops::MoveProjectOutOfHost{.project = project, .into = into}};
  auto depart = [&](host_core::Host& host_core, host_core::Effects& effects) -> core::StoreResult<void> {
    auto store = host_core.store(project);
    if (!store) return std::unexpected(std::move(store.error()));
    if ((*store)->state().moved_to == into) return {};
    auto recorded = host_core.apply_ops(project, mover, departure, std::nullopt, effects);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return {};
  };
  co_return co_await hub_.change(std::move(depart));
}

}  // namespace corvane::host
