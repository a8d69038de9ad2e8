/*
 * Puts a question to the person, or closes an earlier one with an answer the agent supplies.
 * begin_ask does the sending and returns either a finished outcome or an AnswerWait that says what
 * to wait for and how to turn the reply into a result. workspace_ask passes whichever it gets to
 * tools::finish. A question that is not answered in time is reported as still standing, not as an
 * error.
 */
#include "corvane/mcp_tools/tools/ask.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "corvane/mcp_tools/tools/texts.hpp"
#include "corvane/mcp_tools/workspace_tools.hpp"

namespace corvane::mcp_tools::tools {

// Limits the requested wait to the longest allowed one. With a longest wait of 2500 ms, 2 seconds
// gives 2000 ms, while 3 seconds exceeds the 2 whole seconds and gives 2500 ms. No request, or a
// longest wait of zero or less, means not waiting at all.
std::chrono::milliseconds answer_wait(std::optional<std::uint64_t> seconds, std::chrono::milliseconds longest) {
  using std::chrono::milliseconds;
  if (longest <= milliseconds::zero() || !seconds) return milliseconds::zero();
  // longest is above zero here, so the cast to unsigned cannot wrap.
  const auto whole_seconds = static_cast<std::uint64_t>(longest.count() / 1000);
  if (*seconds > whole_seconds) return longest;
  // At most the longest wait's whole seconds: a thousand times it still fits.
  return std::min(milliseconds(static_cast<milliseconds::rep>(*seconds) * 1000), longest);
}

protocol::QuestionOption question_option(const AskOption& option) {
  if (const auto* candidate = std::get_if<AskCandidate>(&option)) {
    return protocol::QuestionCandidate{.label = candidate->label, .object = candidate->object_id};
  }
  return std::get<std::string>(option);
}

}  // namespace corvane::mcp_tools::tools

namespace corvane::mcp_tools {

using tools::ToolOutcome;

namespace {

// The answer of a question that is still waiting for the person.
std::string still_standing(const protocol::ObjectId& question) {
  return json::write(json::Object{
      {"object_id", question.text()}, {"answered", false}, {"note", tools::texts::question_stands}});
}

// Keeps the key in the answer with a null, so an absent choice is still visible to the reader.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

ToolOutcome<std::string> WorkspaceTools::workspace_ask(const tools::AskRequest& request) const {
  return tools::finish(reach(), begin_ask(request));
}

tools::Begun<ToolOutcome<std::string>> WorkspaceTools::begin_ask(const tools::AskRequest& request) const {
  const Speaking speaking = starting_call();

  // A named question means closing it: prompt, options and wait_seconds are not looked at. The
  // answer is recorded as text only, with no option or object chosen.
  if (request.question) {
    if (!request.answer) return std::unexpected(tools::invalid(std::string(tools::texts::closing_needs_answer)));
    const std::vector<protocol::WorkspaceOp> ops{protocol::ops::AnswerQuestion{
        .id = *request.question,
        .answer = protocol::QuestionAnswer{
            .option = std::nullopt, .object = std::nullopt, .text = *request.answer, .answered_at = protocol::Timestamp::now()}}};
    if (auto applied = reach().apply_ops(speaking, ops); !applied) {
      return std::unexpected(tools::host_error(applied.error()));
    }
    return json::write(json::Object{
        {"object_id", request.question->text()}, {"answered", true}, {"note", tools::texts::question_closed}});
  }

  if (!request.prompt) return std::unexpected(tools::invalid(std::string(tools::texts::ask_needs_prompt)));
  const protocol::ObjectId question = protocol::ObjectId::mint();
  protocol::AgentAsk ask{.prompt = *request.prompt,
                         .options = {},
                         .allow_free_text = request.allow_free_text.value_or(true),
                         .label = *request.prompt};
  for (const tools::AskOption& option : request.options) ask.options.push_back(tools::question_option(option));
  // The host's acceptance names the question too; the identifier minted here
  // is the one the agent is given.
  if (auto accepted = reach().ask(speaking, ask, question, std::nullopt); !accepted) {
    return std::unexpected(tools::host_error(accepted.error()));
  }

  const auto wait = tools::answer_wait(request.wait_seconds, authoring().longest_wait());
  // The host has already accepted the question at this point, so not waiting is a success that
  // carries its id.
  if (wait == std::chrono::milliseconds::zero()) return still_standing(question);
  // A wait that fails leaves the question standing on the host; its answer
  // reaches the agent later as workspace context.
  auto answered = [question](HostResult<protocol::AgentAskAnswer> answer) -> ToolOutcome<std::string> {
    // A failed wait is an error, while a wait that ends without an answer is a normal result with
    // answered set to false.
    if (!answer) return std::unexpected(tools::host_error(answer.error()));
    if (!answer->answered) return still_standing(question);
    return json::write(json::Object{
        {"object_id", question.text()},
        {"answered", true},
        {"option", text_or_null(answer->option)},
        {"chose_object_id", answer->chose ? json::Value(answer->chose->text()) : json::Value(nullptr)},
        {"text", text_or_null(answer->text)},
    });
  };
  // The continuation runs after this method has returned, which is why it captured its own copy of
  // the question's id.
  return tools::AnswerWait<ToolOutcome<std::string>>{speaking, question, wait, std::move(answered)};
}

}  // namespace corvane::mcp_tools
