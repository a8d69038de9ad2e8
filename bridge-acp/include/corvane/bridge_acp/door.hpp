// `Door`: an ACP session's client of the host's agent API, through which its
// permission relay puts a question before the person, waits for the answer,
// and consumes the answer's own intent. Plain value over the agent host
// client: one try per request, every query value percent-encoded, and no
// address or token in any log line or error text. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/bridge_acp/acp.hpp"
#include "corvane/bridge_acp/launch.hpp"
#include "corvane/mcp_tools/client.hpp"
#include "corvane/protocol/agent_api.hpp"

namespace corvane::bridge_acp {

// One option of a permission request: the agent's option id and its name.
struct Choice {
  std::string id;
  std::string name;
  friend bool operator==(const Choice&, const Choice&) = default;
};

class Door {
 public:
  // The host at `launch.host_url` (trailing "/" removed), speaking for the
  // session with the envelope {"0", token, session, runtime, project}.
  Door(const Launch& launch, const Waits& waits);

  const protocol::AdapterHello& hello() const { return client_.hello(); }
  const std::string& base() const { return client_.base(); }

  // The relay of one permission request: asks `title` with the options'
  // names, waits for the answer while `gone` says no, maps it to an option
  // and consumes the answer's intent. Cancelled when the question cannot be
  // asked, the answer cannot be awaited, the session ends first, or the
  // answer names no option. Blocking.
  acp::PermissionOutcome relay(const std::string& title, const std::vector<Choice>& options,
                               const std::function<bool()>& gone) const;

  // Claims the session's pending intents and acknowledges only those that
  // answer `question`; every other intent of the claim goes back to pending
  // for the session's next turn. Gives how many were taken and how many
  // were given back, or the failure's text.
  std::expected<std::pair<std::size_t, std::size_t>, std::string> consume_answer(
      const protocol::ObjectId& question) const;

 private:
  mcp_tools::HostClient client_;
  std::chrono::milliseconds poll_;
};

// The outcome an answer stands for: the first option whose name is the
// answer's label (its option, else its free text), byte for byte; cancelled
// without a label or such an option.
acp::PermissionOutcome choose(const protocol::AgentAskAnswer& answer, const std::vector<Choice>& options);

// The intents of `batch` that answer `question`, in the batch's order.
std::vector<protocol::IntentId> answering(const protocol::IntentBatch& batch, const protocol::ObjectId& question);

}  // namespace corvane::bridge_acp
