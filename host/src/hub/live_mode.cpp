// Live mode: after a person has paused for 800 ms, the edits they made without
// asking are queued as one intent per project, spoken through the client
// "live".
#include "corvane/host/hub/live_mode.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

using namespace boost::asio::experimental::awaitable_operators;

void LiveMode::set(bool on) {
  {
    const std::lock_guard turn(turn_);
    enabled.store(on);
    hub_.publish(ServerMessage::LiveModeChanged{.enabled = on});
  }
  if (on) wake.notify();
}

std::pair<std::uint64_t, bool> LiveMode::told_with_flag() {
  const std::lock_guard turn(turn_);
  return {hub_.messages.sent(), enabled.load()};
}

boost::asio::awaitable<void> LiveMode::run() {
  const auto self = hub_.shared_from_this();
  for (;;) {
    co_await wake.wait();
    // Every wake-up while settling starts the quiet period again.
    for (;;) {
      auto quiet = hub_.clock->sleep(kLiveQuiet);
      const auto first = co_await (wake.wait() || std::move(quiet));
      if (first.index() == 1) break;
    }
    if (!on()) continue;
    co_await queue_edits();
  }
}

boost::asio::awaitable<void> LiveMode::queue_edits() {
  std::vector<std::pair<protocol::ProjectId, std::optional<protocol::BindingId>>> pending;
  {
    auto locked = co_await hub_.host.lock();
    pending = locked->pending_live_edits();
  }
  const Actor live = Actor::human("live");
  // Named, not written inside the awaits: g++ 12 destroys such temporaries twice.
  const std::vector<protocol::ObjectId> references;
  const std::vector<protocol::ObjectKind> wanted;
  const std::vector<protocol::WorkspaceOp> ops;
  for (auto& [project, binding] : pending) {
    protocol::IntentPayload edits = protocol::IntentPayload::Edits{};
    auto queued = co_await hub_.queue_intent(project, live, std::nullopt, std::move(binding), references, wanted,
                                             std::move(edits), ops, std::nullopt);
    if (!queued) {
      hub_log().warn("live mode could not queue edits err={} project={}", queued.error().message(), project.text());
      continue;
    }
    const auto& batch = std::visit([](const auto& result) -> const protocol::BatchId& { return result.batch; },
                                   queued->result);
    hub_log().debug("live mode queued ambient edits batch={} project={}", batch.text(), project.text());
  }
}

}  // namespace corvane::host
