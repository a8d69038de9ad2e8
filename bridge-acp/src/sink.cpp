/*
 * Hands each event to the callback set last, or logs it at debug level when there is none. The
 * callback runs with the mutex held, so set() waits for it.
 */
#include "corvane/bridge_acp/sink.hpp"

#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"

namespace corvane::bridge_acp {

void Sink::set(Callback callback) {
  std::scoped_lock lock(mutex_);
  callback_ = std::move(callback);
}

void Sink::emit(protocol::BridgeEvent event) {
  std::unique_lock lock(mutex_);
  if (callback_) {
    (*callback_)(std::move(event));
    return;
  }
  lock.unlock();
  auto& logger = log::target("corvane_bridge_acp::sink");
  if (logger.should_log(spdlog::level::debug)) {
    logger.debug("a bridge event with nobody watching event={}", json::to_text(event));
  }
}

}  // namespace corvane::bridge_acp
