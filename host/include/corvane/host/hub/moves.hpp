// `Moves`: projects moving between this host and the cloud host. This side of
// a move pushes a project out (its templates, its history page by page, its
// arrival) or pulls one back; the far host's side takes runs of carried
// batches in and lets a project go, when another host asks.
//
// One per hub, made with it and living as long as it (`Hub::moves`); not
// copyable. Safe on any thread; every exchange with a far host runs on the
// hub's blocking pool.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/core/error.hpp"
#include "corvane/host/failure.hpp"
#include "corvane/protocol/event.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/op.hpp"
#include "corvane/protocol/transfer.hpp"

namespace corvane::host {

class Hub;
namespace move_project {
class FarHost;
}

class Moves {
 public:
  // `hub` owns the service and outlives it.
  explicit Moves(Hub& hub) : hub_(hub) {}
  Moves(const Moves&) = delete;
  Moves& operator=(const Moves&) = delete;

  // Pushes the project to the configured cloud host ("cloud"), or pulls it
  // back from there (a machine); fails at once without a cloud. A push
  // carries the templates, the history page by page and the arrival to the
  // far host, then records `move_project_out_of_host` here; a pull asks the
  // far host to let the project go, takes its history in page by page, then
  // records `move_project_into_host` here.
  boost::asio::awaitable<std::expected<void, Failure>> move_to_host(protocol::ProjectId project,
                                                                    protocol::Place into, protocol::Actor actor);

  // Ends every far-host exchange still in flight within about a second (the
  // moves they belong to fail); moves started afterwards fail at once. For
  // the host's stop, once it no longer serves.
  void abandon_far_hosts() { far_hosts_abandoned_->store(true); }

  // The far host's side. Opens the project's store in the data directory and
  // holds it, unless this host holds the project already.
  boost::asio::awaitable<core::StoreResult<void>> hold_here(protocol::ProjectId project);
  // Takes a run of carried batches into the project (batches already recorded
  // are skipped), first opening the project's store here when this host does
  // not hold it yet; what changed is published.
  boost::asio::awaitable<core::StoreResult<protocol::ProjectArrived>> take_in(protocol::ProjectId project,
                                                                              protocol::ProjectArrival arrival);
  // Lets the project leave for `into`: records `move_project_out_of_host` by
  // the person "move", after which the project takes no more changes here. A
  // project that already left for `into` may be let go again (a move that
  // failed half-way starts over).
  boost::asio::awaitable<core::StoreResult<void>> let_depart(protocol::ProjectId project, protocol::Place into);

 private:
  // Carries the templates, the history page by page and the arrival to the
  // far host, then records `move_project_out_of_host` here.
  boost::asio::awaitable<std::expected<void, Failure>> push(protocol::ProjectId project, move_project::FarHost far,
                                                            protocol::Actor actor);
  // Asks the far host to let the project go, takes its history in page by
  // page, then records `move_project_into_host` here.
  boost::asio::awaitable<std::expected<void, Failure>> pull(protocol::ProjectId project, protocol::Place into,
                                                            move_project::FarHost far, protocol::Actor actor);
  // Uploads the blobs one run names (a blob missing here is skipped), then
  // sends the run.
  boost::asio::awaitable<std::expected<void, Failure>> hand_over(protocol::ProjectId project,
                                                                 protocol::ProjectOrigin origin,
                                                                 std::vector<protocol::CarriedBatch> run,
                                                                 move_project::FarHost far);

  Hub& hub_;
  // Set by `abandon_far_hosts`; every far host of a move watches it.
  const std::shared_ptr<std::atomic<bool>> far_hosts_abandoned_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvane::host
