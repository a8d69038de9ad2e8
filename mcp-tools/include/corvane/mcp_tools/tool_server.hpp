// The tool server a runtime with hook callbacks (Codex, Claude Code) starts
// as `corvane mcp --runtime <id>`: the bare tool set on standard input and
// output, speaking for the session the runtime's callbacks recorded. One
// procedure for those runtimes, told what differs by the runtime's
// `Runtime`, as the callbacks are.
//
// The server and the callbacks are separate processes the runtime starts for
// one agent session; what ties them is the adapter's session index and its
// outbox under the data directory. Before every tool call the events the
// callbacks kept while the host was away are sent, then the session is looked
// up afresh, so a session recorded after the server started speaks from the
// next call on. Tool results carry no intents: those reach the agent through
// the callbacks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvane/mcp_tools/authoring.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::mcp_tools::tool_server {

// What differs between the runtimes whose tool servers are served here.
struct Runtime {
  // Names the adapter's directory of the outbox and the session index.
  std::string_view adapter;
  // The envelope's runtime word and the outbox's sender.
  std::string_view runtime;
  // The session of a call when CORVANE_SESSION names none.
  protocol::SessionId (*session)(const protocol::AdapterContext& context);
};

// The tools' author for one runtime and context: the session CORVANE_SESSION
// names (the index then is not read), else the runtime's own answer; the
// runtime word; before each call, the adapter's kept events sent with 2 s per
// request, failures only logged; ten minutes for a question. Holds copies;
// safe from several threads.
class Correlated final : public Authoring {
 public:
  Correlated(const Runtime& runtime, protocol::AdapterContext context)
      : runtime_(runtime), context_(std::move(context)) {}

  std::string session() override;
  std::string runtime() override { return std::string(runtime_.runtime); }
  void before_call() override;

 private:
  const Runtime runtime_;
  const protocol::AdapterContext context_;
};

// Serves the workspace tools on standard input and output for the context's
// session, reaching the host at its host URL with CORVANE_TOKEN as the token
// when that is set, until the client closes them (`stdio::serve_standard`).
std::expected<void, protocol::AdapterError> serve(const Runtime& runtime, const protocol::AdapterContext& context);

}  // namespace corvane::mcp_tools::tool_server
