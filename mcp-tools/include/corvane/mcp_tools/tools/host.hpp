// Where the workspace tools find the host: its base address and the access
// token sent in every agent request. Plain value. The token is a secret: this
// type has no debug form, and nothing prints it.
#pragma once

#include <optional>
#include <string>

namespace corvane::mcp_tools::tools {

struct Host {
  // The host's base address; the agent API's paths are appended to it.
  std::string base_url;
  // The host's access token; absent when the host has none.
  std::optional<std::string> token;

  friend bool operator==(const Host&, const Host&) = default;
};

}  // namespace corvane::mcp_tools::tools
