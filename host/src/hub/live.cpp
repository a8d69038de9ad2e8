// Live mode: after a person has paused for 800 ms, the edits they made without
// asking are queued as one intent per project, spoken through the client
// "live".
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> Hub::run_live_mode() {
  const auto self = shared_from_this();
  for (;;) {
    co_await live_wake.wait();
    // Every wake-up while settling starts the quiet period again.
    for (;;) {
      auto quiet = clock->sleep(kLiveQuiet);
      const auto first = co_await (live_wake.wait() || std::move(quiet));
      if (first.index() == 1) break;
    }
    if (!live_mode_on()) continue;
    co_await queue_live_edits();
  }
}

boost::asio::awaitable<void> Hub::queue_live_edits() {
  std::vector<std::pair<protocol::ProjectId, std::optional<protocol::BindingId>>> pending;
  {
    auto locked = co_await host.lock();
    pending = locked->pending_live_edits();
  }
  const Actor live = Actor::human("live");
  // Named, not written inside the awaits: g++ 12 destroys such temporaries twice.
  const std::vector<protocol::ObjectId> references;
  const std::vector<protocol::ObjectKind> wanted;
  const std::vector<protocol::WorkspaceOp> ops;
  for (auto& [project, binding] : pending) {
    protocol::IntentPayload edits = protocol::IntentPayload::Edits{};
    auto queued = co_await queue_intent(project, live, std::nullopt, std::move(binding), references, wanted,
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
