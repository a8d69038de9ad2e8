// The hook callbacks of the agent runtimes that run `corvane hook <event>`
// (Codex, Claude Code): one procedure for both, told what differs by the
// runtime's `Runtime`. A callback reads the runtime's JSON object from
// standard input, tells the host what happened in the session through the
// adapter's outbox, keeps the adapter's session index current for the tool
// server, reports the runtime's commands when they changed, and at
// "UserPromptSubmit" and "Stop" hands the person's pending intents to the
// agent as one JSON decision on standard output.
//
// It lives here, beside the host client, the outbox and the index it is made
// of, so that every runtime adapter can answer callbacks without depending
// on another. A callback never fails as the runtime sees it: whatever goes
// wrong is logged at debug level (target "corvane_mcp_tools::hooks").
// Synchronous; one callback per process, no state kept between callbacks.
// The access token comes from CORVANE_TOKEN when a request is made and is
// never stored.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/client.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/agent_api.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::mcp_tools::hooks {

// What the runtime writes on standard input; every member optional.
struct HookPayload {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> source;
  std::optional<std::string> reason;
  std::optional<std::string> transcript_path;
  std::optional<bool> stop_hook_active;
  std::optional<std::string> last_assistant_message;
  friend bool operator==(const HookPayload&, const HookPayload&) = default;
};

// The payload `text` holds; one without members when the text is not
// exactly one such object (empty, not JSON, a member given twice or of the
// wrong type, text after the object).
HookPayload read_payload(std::string_view text);

// Standard input read to its end; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_standard_input();

// What differs between the runtimes whose callbacks are answered here.
struct Runtime {
  // Names the adapter's directory of the outbox and the session index.
  std::string_view adapter;
  // The envelope's runtime word, the runtime of session_started, the
  // outbox's sender.
  std::string_view runtime;
  // Whether `last_assistant_message` is the turn's text when the transcript
  // gives no prose.
  bool last_message_fallback = false;
  // The prose of the last turn of the transcript at a path; none when
  // there is none.
  std::function<std::optional<std::string>(const protocol::AdapterContext&, const std::filesystem::path&)> turn_prose;
  // The commands (or skills) the runtime offers for a project directory;
  // none when they cannot be found at all.
  std::function<std::optional<std::vector<protocol::RuntimeCommand>>(const protocol::AdapterContext&,
                                                                     const std::filesystem::path&)>
      commands;
  // The fingerprint by which an unchanged list is not reported again.
  std::function<std::string(const std::vector<protocol::RuntimeCommand>&)> fingerprint;
  // The debug message when reporting fails.
  std::string_view report_failure;
};

// The session of every request when the payload names none.
inline constexpr std::string_view unknown_session = "ses_unknown";
// The fixed sentences before the intents of a refusal to stop.
inline constexpr std::string_view stop_reason =
    "The human acted on the shared workspace while you were working. Take it into account before you finish.\n\n";

// Extra context for the prompt just submitted: {"hookSpecificOutput":
// {"hookEventName": "UserPromptSubmit", "additionalContext": rendered}}.
json::Value user_prompt_context(std::string_view rendered);
// A refusal to stop that carries the intents: {"decision": "block",
// "reason": the fixed sentences, then the batch's rendered intents}.
json::Value stop_block(const protocol::IntentBatch& batch);
// Writes the decision's compact JSON and a line break to standard output
// and flushes; failures are ignored.
void emit(const json::Value& decision);

// Where decisions go: `emit` in a callback process, elsewhere in tests.
using Decide = std::function<void(const json::Value&)>;

// One callback: standard input read and answered, decisions on standard
// output. Never fails.
void handle(const Runtime& runtime, std::string_view event, const protocol::AdapterContext& context);

// The same for an input already read.
void answer(const Runtime& runtime, std::string_view event, const protocol::AdapterContext& context,
            std::string_view input, const Decide& decide);

// The work of one event, through `client`: the host error that ended it
// when delivering, claiming or acknowledging failed.
HostResult<void> handle_event(const Runtime& runtime, std::string_view event, const protocol::AdapterContext& context,
                              const HookPayload& payload, const protocol::SessionId& session, const HostClient& client,
                              const Decide& decide);

// Reports the runtime's commands for the payload's project (`cwd`, else the
// current directory) unless they are those last reported for the session
// (only checked when not `fresh`). Never fails; a failed report is tried
// again at the next callback.
void report(const Runtime& runtime, const HostClient& client, const protocol::AdapterContext& context,
            const HookPayload& payload, const protocol::SessionId& session, bool fresh);

// The callback's mark: " hook <event> --runtime <runtime id>", how every
// command line of ours for that event ends, wherever the executable is.
std::string command_mark(std::string_view event, std::string_view runtime_id);
// The command line a runtime runs for the callback `event`: the executable
// in single quotes (a single quote in it written '\''; bytes that are not
// UTF-8 as U+FFFD), then the mark.
std::string command_line(const std::filesystem::path& executable, std::string_view event, std::string_view runtime_id);

// The label of a session started in `cwd`: its last component, when that is
// a name (not the root, not "..").
std::optional<std::string> label_of(std::string_view cwd);

}  // namespace corvane::mcp_tools::hooks

template <>
struct corvane::json::Record<corvane::mcp_tools::hooks::HookPayload> {
  using T = corvane::mcp_tools::hooks::HookPayload;
  static constexpr std::string_view name = "HookPayload";
  static constexpr auto members = Table{
      optional("session_id", &T::session_id),
      optional("cwd", &T::cwd),
      optional("source", &T::source),
      optional("reason", &T::reason),
      optional("transcript_path", &T::transcript_path),
      optional("stop_hook_active", &T::stop_hook_active),
      optional("last_assistant_message", &T::last_assistant_message),
  };
};
