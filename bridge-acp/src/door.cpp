/*
 * Puts an agent's permission question to the person through the host, and turns the answer back
 * into one of the agent's options. relay runs the whole path on the calling thread: ask, poll
 * until answered, choose, then clear the answer's intent from the session's queue. Failing to ask
 * or to wait yields Cancelled, while failing to clear the queue is only logged. The functions
 * choose and answering are free of host calls and work on their arguments alone.
 */
#include "corvane/bridge_acp/door.hpp"

#include <algorithm>

#include "corvane/log/log.hpp"

namespace corvane::bridge_acp {
namespace {

spdlog::logger& door_log() { return log::target("corvane_bridge_acp::door"); }

// "{route}: {failure}", or "{route} answered unreadably: {error}" for an
// answer that was not the expected JSON. Neither holds an address.
std::string failure(std::string_view route, const mcp_tools::HostError& error) {
  if (const auto* unreadable = std::get_if<mcp_tools::HostError::Undecodable>(&error)) {
    return std::string(route) + " answered unreadably: " + unreadable->text;
  }
  return std::string(route) + ": " + error.message();
}

}  // namespace

Door::Door(const Launch& launch, const Waits& waits)
    : client_(mcp_tools::HostClient(launch.host_url, launch.session.text(), launch.runtime.text(), launch.token,
                                    waits.host_request)
                  .with_project(launch.project)),
      poll_(waits.answer_poll) {}

// Blocks until there is an answer, a host failure or gone() says the session has ended. The
// returned outcome is for the caller to send to the agent.
acp::PermissionOutcome Door::relay(const std::string& title, const std::vector<Choice>& options,
                                   const std::function<bool()>& gone) const {
  // Ask.
  protocol::AgentAsk ask{.prompt = title, .options = {}, .allow_free_text = false, .label = std::nullopt};
  // Only the names go to the host. The option ids stay here, and choose finds them again by name.
  for (const Choice& choice : options) ask.options.emplace_back(choice.name);
  auto accepted = client_.ask(ask, protocol::ObjectId::mint(), std::nullopt);
  if (!accepted) {
    door_log().warn("could not ask the permission question; cancelling err={}",
                    failure("/v0/agent/ask", accepted.error()));
    return acp::PermissionOutcome::Cancelled{};
  }
  const protocol::ObjectId question = accepted->object;

  // Wait, one long poll after another, while the session lives.
  std::optional<protocol::AgentAskAnswer> answer;
  // gone() is looked at between polls, so the end of the session is noticed only once the current
  // await_answer returns.
  while (!answer) {
    if (gone()) return acp::PermissionOutcome::Cancelled{};
    auto polled = client_.await_answer(question, poll_);
    if (!polled) {
      const bool unreadable = std::holds_alternative<mcp_tools::HostError::Undecodable>(polled.error());
      door_log().warn("could not wait for the permission answer; cancelling err={}",
                      unreadable ? "the answer route answered unreadably: " +
                                       std::get<mcp_tools::HostError::Undecodable>(polled.error()).text
                                 : "the answer route: " + polled.error().message());
      return acp::PermissionOutcome::Cancelled{};
    }
    // A poll that ends without an answer leaves the optional empty, and the loop asks again about
    // the same question.
    if (polled->answered) answer = std::move(*polled);
  }

  // Choose, then take the answer's own intent off the session's queue.
  const acp::PermissionOutcome outcome = choose(*answer, options);
  auto consumed = consume_answer(question);
  if (!consumed) {
    door_log().warn("could not claim the answer's intent err={}", consumed.error());
  } else {
    door_log().debug("the answer's intent was the relay's acknowledged={} kept={}", consumed->first,
                     consumed->second);
  }
  return outcome;
}

// The answer also waits in the session's queue as an intent, and is acknowledged here since the
// relay has already used it. Returns how many intents were acknowledged and how many were left.
std::expected<std::pair<std::size_t, std::size_t>, std::string> Door::consume_answer(
    const protocol::ObjectId& question) const {
  auto claimed = client_.take_intents();
  if (!claimed) return std::unexpected(failure("/v0/agent/intents/claim", claimed.error()));
  // Nothing was claimed, so there is no claim to acknowledge.
  if (!*claimed) return std::pair<std::size_t, std::size_t>{0, 0};
  const protocol::IntentBatch& batch = **claimed;
  std::vector<protocol::IntentId> taken = answering(batch, question);
  const std::size_t kept = batch.intents.size() - taken.size();
  // Everything else the person did meanwhile stays theirs to hand over.
  std::optional<std::vector<protocol::IntentId>> only;
  // The list is given only when something must be left out. Of three intents with one answering
  // this question, taken holds 1, kept is 2 and only names that one; if the answer is alone in the
  // batch, kept is 0 and only stays nullopt.
  if (kept > 0) only = taken;
  auto acknowledged = client_.ack_intents(batch.claim, only);
  if (!acknowledged) return std::unexpected(failure("/v0/agent/intents/ack", acknowledged.error()));
  return std::pair{taken.size(), kept};
}

// Prefers the picked option over free text and needs an exact match with a choice's name. No
// label, or one that matches nothing, gives Cancelled, so an unknown answer never grants anything.
// Should two choices share a name, the first one's id is returned.
acp::PermissionOutcome choose(const protocol::AgentAskAnswer& answer, const std::vector<Choice>& options) {
  const std::optional<std::string>& label = answer.option ? answer.option : answer.text;
  if (!label) return acp::PermissionOutcome::Cancelled{};
  const auto found = std::ranges::find(options, *label, &Choice::name);
  if (found == options.end()) return acp::PermissionOutcome::Cancelled{};
  return acp::PermissionOutcome::Selected{found->id};
}

// Picks by question id, since the batch may also hold answers to other questions and intents of
// other kinds. The result keeps the batch's order and may be empty.
std::vector<protocol::IntentId> answering(const protocol::IntentBatch& batch, const protocol::ObjectId& question) {
  std::vector<protocol::IntentId> out;
  for (const protocol::HumanIntent& intent : batch.intents) {
    const auto* answer = std::get_if<protocol::AnswerPayload>(&intent.payload);
    if (answer != nullptr && answer->question == question) out.push_back(intent.id);
  }
  return out;
}

}  // namespace corvane::bridge_acp
