// Delivery of pending intents to idle bridged sessions.
#include "corvane/host/hub.hpp"

namespace corvane::host {

// Intents reach a session through the bridge that drives it, and sessions
// enter the handle map through session refresh; until that is built there is
// no session to hand intents to, so the follow-up's delivery ends here.
boost::asio::awaitable<void> Hub::deliver_idle(protocol::ProjectId, SessionId) { co_return; }

}  // namespace corvane::host
