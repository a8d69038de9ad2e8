// How an MCP client reaches this host's workspace tools: the address of the
// host's MCP endpoint, or a command that serves the tools on stdio. Handed out
// as JSON and as an MCP bundle, a ZIP archive holding one `manifest.json`.
// Plain values and pure functions; the bundle is built in memory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

// The tool server's fixed name.
inline constexpr std::string_view kToolServerName = "corvane";
// The bundle's file name as it is offered for download.
inline constexpr std::string_view kBundleFileName = "corvane.mcpb";
// The "content-disposition" of a bundle download.
inline constexpr std::string_view kBundleDisposition = "attachment; filename=\"corvane.mcpb\"";

struct ConnectFacts {
  std::string name;
  // The MCP endpoint's address.
  std::string url;
  // The program that serves the tools on stdio.
  std::string command;
  std::vector<std::string> args;

  // The facts of an endpoint address and a program path: the address as
  // given, the path as UTF-8 with ill-formed bytes replaced by U+FFFD.
  static ConnectFacts of(std::string url, const std::filesystem::path& program);
  // The facts a host hands out: its MCP endpoint is the host URL and "mcp"
  // joined by exactly one "/" (trailing slashes of the URL are dropped).
  static ConnectFacts of_host(std::string_view host_url, const std::filesystem::path& program);

  // The compact JSON form: "name", "url", "command", "args", in this order.
  std::string to_json() const;

  // The bundle's bytes, or the sentence of the step that failed: "the
  // manifest serializes", "the bundle takes a manifest", "the manifest is
  // written" or "the bundle closes". The archive is the same, byte for byte,
  // for the same facts: one stored entry dated 1980-01-01 00:00:00, mode 0644.
  std::expected<std::string, std::string> bundle() const;

  friend bool operator==(const ConnectFacts&, const ConnectFacts&) = default;
};

// The error sentence of a bundle that could not be built.
std::string bundle_failure(std::string_view sentence);

}  // namespace corvane::host
