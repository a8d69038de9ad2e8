// Applying operations and queuing intents: every change someone asks for takes
// the host lock, makes one host-core call, settles it, releases the lock, and
// only then follows the change up and answers.
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvane/async/detach.hpp"
#include "corvane/host/hub.hpp"

namespace corvane::host {

namespace {

boost::asio::awaitable<void> follow_then_tell(std::shared_ptr<Hub> hub, host_core::Effects effects,
                                              std::shared_ptr<async::Notify> done) {
  co_await hub->follow(std::move(effects));
  done->notify();
}

}  // namespace

boost::asio::awaitable<Hub::HostGuard> Hub::lock_host() { co_return co_await host.lock(); }

boost::asio::awaitable<void> Hub::follow_through(host_core::Effects effects) {
  // Most changes only wake tasks: nothing in their follow-up waits, so it
  // cannot be cut short and runs here at once.
  if (!effects.folders_changed && effects.transcripts_to_link.empty() && effects.deliveries.empty()) {
    co_await follow(std::move(effects));
    co_return;
  }
  // The follow-up claims and then acknowledges or releases intents: cut short
  // in between, it would leave them claimed for good. It therefore runs as a
  // task of its own; the caller only waits for it, and may stop waiting.
  auto done = std::make_shared<async::Notify>();
  const auto executor = co_await boost::asio::this_coro::executor;
  async::detach(executor, follow_then_tell(shared_from_this(), std::move(effects), done));
  co_await done->wait();
}

boost::asio::awaitable<core::StoreResult<host_core::Outcome>> Hub::apply_ops(
    const protocol::ProjectId& project, const Actor& actor, const std::vector<protocol::WorkspaceOp>& ops,
    std::optional<protocol::BatchId> batch) {
  auto apply = [&](host_core::Host& host, host_core::Effects& effects) {
    return host.apply_ops(project, actor, ops, std::move(batch), effects);
  };
  co_return co_await change(std::move(apply));
}

boost::asio::awaitable<core::StoreResult<host_core::Outcome>> Hub::queue_intent(
    const protocol::ProjectId& project, const Actor& actor, std::optional<protocol::ObjectId> canvas,
    std::optional<protocol::BindingId> binding, const std::vector<protocol::ObjectId>& references,
    const std::vector<protocol::ObjectKind>& wanted, protocol::IntentPayload payload,
    const std::vector<protocol::WorkspaceOp>& ops, std::optional<protocol::BatchId> batch) {
  auto queue = [&](host_core::Host& host, host_core::Effects& effects) {
    return host.queue_intent(project, actor, std::move(canvas), std::move(binding), references, wanted,
                             std::move(payload), ops, std::move(batch), effects);
  };
  co_return co_await change(std::move(queue));
}

}  // namespace corvane::host
