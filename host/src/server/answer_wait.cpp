#include "answer_wait.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api_kit.hpp"
#include "corvane/async/frames.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/answer_watch.hpp"
#include "corvane/host/hub/sessions.hpp"

namespace corvane::host::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::ObjectId;
using protocol::ProjectId;

namespace {

// One look for the question's answer: in the named project, else in the
// first project (host order) that holds the object as a question.
asio::awaitable<std::optional<protocol::AgentAskAnswer>> look(Hub& hub, const ObjectId& object,
                                                              const std::optional<ProjectId>& project) {
  auto host = co_await hub.lock_host();
  if (project) {
    auto store = host->store(*project);
    if (!store) co_return std::nullopt;
    co_return (*store)->question_answer(object);
  }
  for (const auto& store : host->stores()) {
    if (auto answer = store.question_answer(object)) co_return answer;
  }
  co_return std::nullopt;
}

asio::awaitable<void> ended_by(const std::function<asio::awaitable<void>()>& end) {
  if (end) {
    co_await end();
  } else {
    co_await kit::never();
  }
}

}  // namespace

CORVANE_COROUTINE_FRAMES_BEGIN
asio::awaitable<std::expected<protocol::AgentAskAnswer, ApiError>> wait_for_answer(
    std::shared_ptr<Hub> hub, ObjectId object, std::optional<ProjectId> project,
    std::optional<protocol::SessionId> session, std::chrono::milliseconds wait, WaitEnds ends) {
  std::optional<AtTheDoor> door;
  if (session) door.emplace(co_await AtTheDoor::arrive(hub, std::move(*session), true));
  wait = std::clamp(wait, std::chrono::milliseconds::zero(), kLongestAnswerWait);
  const auto deadline = hub->clock->now() + wait;
  // Made before the first look, so that a change between a look and the wait
  // after it still wakes the wait.
  std::unique_ptr<AnswerWatch::Waiter> waiter;
  if (wait > std::chrono::milliseconds::zero()) waiter = hub->answers().watch(object);
  bool left = false;
  while (true) {
    auto answer = co_await look(*hub, object, project);
    if (!answer) co_return std::unexpected(ApiError{404, object.text() + " is not a question object"});
    const auto now = hub->clock->now();
    if (answer->answered || now >= deadline || left) co_return std::move(*answer);
    auto changed = waiter->changed();
    auto due = hub->clock->sleep(deadline - now);
    auto stopping = ended_by(ends.stopping);
    auto leaving = ended_by(ends.leaving);
    const auto woke =
        co_await (std::move(changed) || std::move(due) || std::move(stopping) || std::move(leaving));
    if (woke.index() == 2) co_return std::unexpected(ApiError{503, "the host is stopping"});
    // A caller that left waits no longer: it is answered as things then stand.
    if (woke.index() == 3) left = true;
  }
}
CORVANE_COROUTINE_FRAMES_END

}  // namespace corvane::host::server
