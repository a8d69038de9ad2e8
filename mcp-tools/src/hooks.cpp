/*
 * Serves the callbacks an agent runtime makes by running a command. `handle` reads the payload
 * from standard input, `answer` builds the session's host client from it, and `handle_event`
 * delivers the event to the host, reports changed commands and hands pending intents back as a
 * JSON decision on standard output. Host failures end in the debug log and produce no decision of
 * their own. `command_line` and `command_mark` make the text under which a callback is registered.
 */
#include "corvane/mcp_tools/hooks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "corvane/file/unicode_text.hpp"
#include "corvane/log/log.hpp"
#include "corvane/mcp_tools/keep/index.hpp"
#include "corvane/mcp_tools/keep/outbox.hpp"

namespace corvane::mcp_tools::hooks {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::AgentEventKind;

namespace {

spdlog::logger& hooks_log() { return log::target("corvane_mcp_tools::hooks"); }

// Every request of a callback is bounded, well inside the runtime's own limit.
constexpr auto kRequestTime = 2s;
constexpr auto kSessionEndTime = 1s;

// Records the session in the index under the terminal handle and `cwd`.
void record_session(const Runtime& runtime, const protocol::AdapterContext& context, const HookPayload& payload,
                    const protocol::SessionId& session) {
  keep::index::record(context.data_dir, runtime.adapter, payload.cwd, context.terminal, session);
}

HostResult<void> deliver(const Runtime& runtime, const protocol::AdapterContext& context,
                         const protocol::SessionId& session, const AgentEventKind& event,
                         std::chrono::milliseconds timeout = kRequestTime) {
  return keep::outbox::deliver(context, runtime.adapter, runtime.runtime, session, event, timeout);
}

// Claims the pending intents and hands them out as `decision` of the batch,
// before the claim is acknowledged.
template <class Decision>
HostResult<void> hand_out_intents(const HostClient& client, const Decide& decide, Decision decision) {
  auto batch = client.take_intents();
  if (!batch) return std::unexpected(batch.error());
  if (!*batch) return {};
  // If the process ends between these two steps, the claim is still unacknowledged; the other
  // order could settle words the runtime never received. An error from the acknowledgment
  // therefore reaches the caller after the decision is already out.
  decide(decision(**batch));
  return client.ack_intents((*batch)->claim);
}

// The turn's text: the transcript's prose, else (for Codex) the last
// message the runtime handed over, trimmed.
std::optional<std::string> turn_text(const Runtime& runtime, const protocol::AdapterContext& context,
                                     const HookPayload& payload) {
  if (payload.transcript_path && runtime.turn_prose) {
    // A transcript that yields no prose is not the end: the last message is tried next.
    if (auto prose = runtime.turn_prose(context, fs::path(*payload.transcript_path))) return prose;
  }
  if (runtime.last_message_fallback && payload.last_assistant_message) {
    const std::string_view trimmed = file::unicode_text::trim_white_space(*payload.last_assistant_message);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace

// Malformed input becomes an empty payload, so the event is still handled, under `unknown_session`
// and with no `cwd`.
HookPayload read_payload(std::string_view text) { return json::from_text<HookPayload>(text).value_or(HookPayload{}); }

// Reads to the end of the input. Empty input gives an empty string; nullopt means a read error or
// text that is not UTF-8.
std::optional<std::string> read_standard_input() {
  std::string text;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A signal broke off the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, because a chunk may end in the middle of a character.
  if (!file::unicode_text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

json::Value user_prompt_context(std::string_view rendered) {
  return json::Object{{"hookSpecificOutput", json::Object{
                                                 {"hookEventName", "UserPromptSubmit"},
                                                 {"additionalContext", rendered},
                                             }}};
}

json::Value stop_block(const protocol::IntentBatch& batch) {
  return json::Object{{"decision", "block"}, {"reason", std::string(stop_reason) + batch.rendered}};
}

// Locked so that other threads' output cannot cut into the line, and flushed at once because
// `hand_out_intents` acknowledges the claim right after this returns.
void emit(const json::Value& decision) {
  const std::string line = json::write(decision) + "\n";
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

// `hook_groups::place` recognises our commands by this ending, so a change here makes it miss
// entries already registered. The leading space parts it from the quoted executable.
std::string command_mark(std::string_view event, std::string_view runtime_id) {
  return " hook " + std::string(event) + " --runtime " + std::string(runtime_id);
}

std::string command_line(const std::filesystem::path& executable, std::string_view event,
                         std::string_view runtime_id) {
  std::string quoted = "'";
  for (const char c : file::unicode_text::lossy_utf8(executable.native())) {
    if (c == '\'') {
      // Within single quotes a shell has no escape, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted + command_mark(event, runtime_id);
}

// "/home/me/app/./" loses "/", then "/.", and gives "app". "/" and "/." leave nothing and ".."
// names nothing, so they give no label.
std::optional<std::string> label_of(std::string_view cwd) {
  // The last component as a path reads it: trailing separators and "."
  // components do not count.
  while (true) {
    if (cwd.size() > 1 && cwd.ends_with('/')) {
      cwd.remove_suffix(1);
    } else if (cwd.ends_with("/.")) {
      cwd.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = cwd.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? cwd : cwd.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

// Sends the commands when `fresh` is set or their fingerprint differs from the recorded one.
// Returns nothing, so a failure here never keeps the caller from handing out intents.
void report(const Runtime& runtime, const HostClient& client, const protocol::AdapterContext& context,
            const HookPayload& payload, const protocol::SessionId& session, bool fresh) {
  fs::path project;
  if (payload.cwd) {
    project = *payload.cwd;
  } else {
    std::error_code ec;
    project = fs::current_path(ec);
    if (ec) return;
  }
  if (!runtime.commands || !runtime.fingerprint) return;
  const auto commands = runtime.commands(context, project);
  if (!commands) return;
  const std::string fingerprint = runtime.fingerprint(*commands);
  if (!fresh && keep::index::commands_fingerprint(context.data_dir, runtime.adapter, session) == fingerprint) return;
  if (auto reported = client.report_commands(*commands); !reported) {
    hooks_log().debug("{} err={}", runtime.report_failure, reported.error().message());
    return;
  }
  // Recorded only after the host took the report; a failed one leaves the old fingerprint, and the
  // next event tries again.
  keep::index::record_commands(context.data_dir, runtime.adapter, session, fingerprint);
}

// Each event is delivered first, and a failed delivery returns at once: no commands are reported
// and no intents claimed for a host that did not get the event.
HostResult<void> handle_event(const Runtime& runtime, std::string_view event, const protocol::AdapterContext& context,
                              const HookPayload& payload, const protocol::SessionId& session, const HostClient& client,
                              const Decide& decide) {
  if (event == "SessionStart") {
    // Recorded before delivery, so the index is written even if the host cannot be reached.
    record_session(runtime, context, payload, session);
    const AgentEventKind started = protocol::agent_event::SessionStarted{
        .runtime = protocol::RuntimeId(std::string(runtime.runtime)),
        .origin = payload.cwd,
        .label = payload.cwd ? label_of(*payload.cwd) : std::nullopt,
        .capabilities = protocol::Capabilities::full(),
    };
    if (auto delivered = deliver(runtime, context, session, started); !delivered) return delivered;
    hooks_log().debug("session attached source={}", payload.source.value_or(""));
    // A starting session reports regardless of the recorded fingerprint.
    report(runtime, client, context, payload, session, true);
    return {};
  }
  if (event == "UserPromptSubmit") {
    record_session(runtime, context, payload, session);
    if (auto delivered = deliver(runtime, context, session, protocol::agent_event::TurnStarted{}); !delivered) {
      return delivered;
    }
    report(runtime, client, context, payload, session, false);
    return hand_out_intents(client, decide, [](const protocol::IntentBatch& batch) {
      return user_prompt_context(batch.rendered);
    });
  }
  if (event == "Stop") {
    const AgentEventKind ended = protocol::agent_event::TurnEnded{.text = turn_text(runtime, context, payload)};
    if (auto delivered = deliver(runtime, context, session, ended); !delivered) return delivered;
    report(runtime, client, context, payload, session, false);
    // The runtime sets this when the turn already goes on because of a stop hook. Blocking again
    // could keep it from ever stopping, so the intents are left unclaimed. An absent flag counts
    // as false.
    if (payload.stop_hook_active == true) return {};
    return hand_out_intents(client, decide, stop_block);
  }
  if (event == "SessionEnd") {
    const AgentEventKind ended = protocol::agent_event::SessionEnded{.reason = payload.reason};
    if (auto delivered = deliver(runtime, context, session, ended, kSessionEndTime); !delivered) return delivered;
    // Reached only after the host heard of the end; otherwise the session stays in the index.
    keep::index::forget(context.data_dir, runtime.adapter, session);
    return {};
  }
  hooks_log().debug("unregistered hook event, ignoring other={}", event);
  // An unknown event counts as success, so a runtime may send more than is handled here.
  return {};
}

void answer(const Runtime& runtime, std::string_view event, const protocol::AdapterContext& context,
            std::string_view input, const Decide& decide) {
  const HookPayload payload = read_payload(input);
  const protocol::SessionId session(payload.session_id.value_or(std::string(unknown_session)));
  const HostClient client(context.host_url, session.text(), std::string(runtime.runtime), client::token_from_env(),
                          kRequestTime);
  if (auto done = handle_event(runtime, event, context, payload, session, client, decide); !done) {
    hooks_log().debug("workspace hook could not reach the host event={} err={}", event, done.error().message());
  }
}

void handle(const Runtime& runtime, std::string_view event, const protocol::AdapterContext& context) {
  const auto input = read_standard_input();
  // Without readable input there is neither an event for the host nor any output.
  if (!input) return;
  answer(runtime, event, context, *input, emit);
}

}  // namespace corvane::mcp_tools::hooks
