// A tool call as far as it goes before it waits for the person: its outcome,
// or the question whose answer it waits for together with the rest of the
// call. A server that can wait without holding a thread (the /mcp endpoint)
// takes the wait over and runs the rest once the wait has ended; every other
// caller waits through the reach with `finish`. Plain values; the rest runs
// once, on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane/mcp_tools/reach.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::mcp_tools::tools {

// A call that has asked and now waits up to `wait` for the person's answer to
// `question`, speaking for `speaking`, as `Reach::await_answer` waits; `rest`
// ends the call with how the wait ended.
template <class Outcome>
struct AnswerWait {
  Speaking speaking;
  protocol::ObjectId question;
  std::chrono::milliseconds wait{0};
  std::function<Outcome(HostResult<protocol::AgentAskAnswer>)> rest;
};

template <class Outcome>
using Begun = std::variant<Outcome, AnswerWait<Outcome>>;

// `begun` with `then` applied to its outcome: now, or at the end of its rest.
template <class Outcome, class Then>
auto then(Begun<Outcome> begun, Then then) -> Begun<std::invoke_result_t<Then&, Outcome>> {
  using Next = std::invoke_result_t<Then&, Outcome>;
  if (auto* done = std::get_if<Outcome>(&begun)) return then(std::move(*done));
  auto& waiting = std::get<AnswerWait<Outcome>>(begun);
  return AnswerWait<Next>{
      std::move(waiting.speaking), std::move(waiting.question), waiting.wait,
      [rest = std::move(waiting.rest), then = std::move(then)](HostResult<protocol::AgentAskAnswer> answer) mutable {
        return then(rest(std::move(answer)));
      }};
}

// The call's outcome: a wait it stands at is waited for through `reach`,
// blocking the calling thread, and the rest run.
template <class Outcome>
Outcome finish(const Reach& reach, Begun<Outcome> begun) {
  if (auto* done = std::get_if<Outcome>(&begun)) return std::move(*done);
  auto& waiting = std::get<AnswerWait<Outcome>>(begun);
  return waiting.rest(reach.await_answer(waiting.speaking, waiting.question, waiting.wait));
}

}  // namespace corvane::mcp_tools::tools
