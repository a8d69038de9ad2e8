// The wait for the person's answer to a question, as the answer long poll and
// the /mcp endpoint's tools wait: a look, then another at each change that may
// answer the question (the hub's `AnswerWatch`), until it is answered, the
// wait has passed on the hub's clock, the host stops or the caller leaves. A
// wait holds no thread and looks at nothing on a timer: one that nothing
// answers costs a timer and a waiter until its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvane/host/server/routes.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::host {
class Hub;
}

namespace corvane::host::server {

// The longest any wait for an answer lasts.
inline constexpr std::chrono::milliseconds kLongestAnswerWait{600'000};

// What ends a wait before its time, either of them empty when nothing will:
// `stopping` completes when the host stops (the wait is answered 503 "the host
// is stopping"), `leaving` when the caller has gone (it is answered as things
// stand, and its ask stops counting).
struct WaitEnds {
  std::function<boost::asio::awaitable<void>()> stopping;
  std::function<boost::asio::awaitable<void>()> leaving;
};

// Waits up to `wait` (at most `kLongestAnswerWait`) for the answer to
// `object`: looked for in `project`'s store when one is named (a project this
// host does not serve holds nothing), else in the first store in host order
// that knows it as a question, each look under the host lock. While it waits,
// `session`, when named, counts one ask at the door. Gives the question's
// `AgentAskAnswer` as it stands once it is answered, the wait has passed or
// the caller left; 404 "{} is not a question object" when a look finds no
// such question. A wait of zero looks once.
boost::asio::awaitable<std::expected<protocol::AgentAskAnswer, ApiError>> wait_for_answer(
    std::shared_ptr<Hub> hub, protocol::ObjectId object, std::optional<protocol::ProjectId> project,
    std::optional<protocol::SessionId> session, std::chrono::milliseconds wait, WaitEnds ends);

}  // namespace corvane::host::server
