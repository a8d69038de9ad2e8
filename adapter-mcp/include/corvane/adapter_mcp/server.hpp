// The stdio server `corvane mcp`: one process per client connection, one
// `McpServer` over a `Process` that speaks for one session and announces it
// to the host with the client's own name. Also `serve_stdio`, which serves a
// server on a pair of descriptors, newline-delimited JSON-RPC.
//
// Everything runs on the calling thread: a tool call that waits for the host,
// or for the person, holds the whole server until it returns.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "corvane/adapter_mcp/identity.hpp"
#include "corvane/adapter_mcp/surface.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_mcp::server {

// The reason the session end carries when the client goes.
inline constexpr std::string_view closed_reason = "the client closed the connection";

// The speaker and author of one stdio server process: its identity and its
// working directory (absent when it cannot be read).
class Process final : public Speaker, public mcp_tools::Authoring {
 public:
  Process(std::shared_ptr<Identity> identity, std::optional<std::string> cwd)
      : identity_(std::move(identity)), cwd_(std::move(cwd)) {}

  Identity& identity() const { return *identity_; }

  // As the speaker: announce and tell at once; before each call, tell again
  // when the start was not heard.
  void introduce(const ClientInfo& client) override;
  void attend(const RequestContext& context) override;

  // As the tools' author: the identity's session and runtime word.
  std::string session() override { return identity_->session(); }
  std::string runtime() override { return identity_->runtime(); }

 private:
  std::shared_ptr<Identity> identity_;
  std::optional<std::string> cwd_;
};

// Serves `server` on `in` and `out` until `in` ends or fails, or `stop`
// (when not -1) becomes readable. Requests before the client's "initialize"
// are answered as they come; when `in` ends before an "initialize" was
// answered, or the "initialize" is refused, "tool server failed to start:
// {}". Every other end is success.
std::expected<void, protocol::AdapterError> serve_stdio(McpServer& server, int in, int out, int stop = -1);

// The working directory as text, bytes that are not UTF-8 replaced; absent
// when it cannot be read.
std::optional<std::string> working_directory();

// `corvane mcp`: serves the tools on standard input and output for the
// session the context names (borrowed) or a new "ses_mcp_" one, reaching the
// host at the context's host URL with CORVANE_TOKEN as its token when set;
// then ends the session with "the client closed the connection". SIGINT and
// SIGTERM end it as the end of input does.
std::expected<void, protocol::AdapterError> serve(const protocol::AdapterContext& context);

}  // namespace corvane::adapter_mcp::server
