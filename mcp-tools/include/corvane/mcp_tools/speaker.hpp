// The party an MCP connection speaks for, as the agent side's dispatch meets
// it: what a client says of itself at initialisation, what a transport knows
// of one request besides its message, and `Speaker`, which takes part at
// initialisation and before every tool call. Plain values and one contract.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::mcp_tools::dispatch {

// What an MCP client says of itself at initialisation.
struct ClientInfo {
  std::string name;
  std::string version;
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// What a transport knows of one request besides its message: for HTTP the
// request's headers (names in lower case); empty over stdio.
struct RequestContext {
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string_view> header(std::string_view name) const;
};

// The party a connection speaks for. Shared by the server and its tools, so
// it must be safe to use from several threads. Neither operation fails: what
// goes wrong is handled inside.
class Speaker {
 public:
  Speaker() = default;
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;
  virtual ~Speaker() = default;

  // Once, while "initialize" is answered, with what the client says of itself.
  virtual void introduce(const ClientInfo& client) = 0;
  // At the start of every "tools/call", before the tool runs.
  virtual void attend(const RequestContext& context) = 0;
};

}  // namespace corvane::mcp_tools::dispatch
