// The far host's side of a move, when another host moves a project here or
// takes one away: runs of carried batches taken in, and a project let go.
#include <utility>

#include "corvane/host/hub.hpp"

namespace corvane::host {

using protocol::Place;
using protocol::ProjectId;

// Makes sure the project's store is held, opening it from the data directory if need be. The lock
// is kept from the check to the hold, so two calls for one project cannot both open it.
boost::asio::awaitable<core::StoreResult<void>> Hub::hold_here(ProjectId project) {
  auto locked = co_await host.lock();
  if (locked->store(project)) co_return core::StoreResult<void>{};
  auto store = core::Store::open(config.data_dir, project, std::nullopt);
  if (!store) co_return std::unexpected(std::move(store.error()));
  locked->hold(std::move(*store));
  co_return core::StoreResult<void>{};
}

boost::asio::awaitable<core::StoreResult<protocol::ProjectArrived>> Hub::take_in(ProjectId project,
                                                                              protocol::ProjectArrival arrival) {
  // The store must be held before batches can be taken into it, and a first run may be for a
  // project this host has not held yet.
  if (auto held = co_await hold_here(project); !held) co_return std::unexpected(std::move(held.error()));
  auto take = [&](host_core::Host& host_core, host_core::Effects& effects) {
    return host_core.take_batches(project, arrival, effects);
  };
  co_return co_await change(std::move(take));
}

boost::asio::awaitable<core::StoreResult<void>> Hub::let_depart(ProjectId project, Place into) {
  const auto mover = protocol::Actor::human("move");
  const std::vector<protocol::WorkspaceOp> departure{
      protocol::ops::MoveProjectOutOfHost{.project = project, .into = into}};
  auto depart = [&](host_core::Host& host_core, host_core::Effects& effects) -> core::StoreResult<void> {
    auto store = host_core.store(project);
    if (!store) return std::unexpected(std::move(store.error()));
    // Asking again is harmless: a second call with the same place finds it already recorded and
    // succeeds without another operation in the log. Check and record share one change, so no
    // other call gets between them.
    if ((*store)->state().moved_to == into) return {};
    auto recorded = host_core.apply_ops(project, mover, departure, std::nullopt, effects);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return {};
  };
  co_return co_await change(std::move(depart));
}

}  // namespace corvane::host
