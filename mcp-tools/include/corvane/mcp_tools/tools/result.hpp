// What one tool call gives back: a result of content blocks, or an error in
// the form of a JSON-RPC error object (code and message, no data). Every tool
// refuses through `invalid` and passes the host's failures on through
// `host_error`. Plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/reach.hpp"

namespace corvane::mcp_tools::tools {

// JSON-RPC's codes for invalid parameters and for an internal error.
inline constexpr std::int32_t invalid_params = -32602;
inline constexpr std::int32_t internal_error = -32603;

struct ToolError {
  std::int32_t code = invalid_params;
  std::string message;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};

template <class T>
using ToolOutcome = std::expected<T, ToolError>;

// One item of a result's content; the tools give text only.
struct ContentBlock {
  std::string type{"text"};
  std::string text;
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// A successful call's result: the tool's one text, and whatever a server
// appends after it. Never marked as an error, never structured.
struct ToolResult {
  std::vector<ContentBlock> content;
  bool is_error = false;

  static ToolResult text(std::string text) { return ToolResult{{ContentBlock{"text", std::move(text)}}, false}; }
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// A tool's own refusal: -32602 with `message` unchanged.
ToolError invalid(std::string message);
// A failed host call: -32602 "the workspace refused this: {}" for a refusal,
// -32603 "the workspace host is not reachable ({}); continue without it" for
// a host that is away or answered something unreadable.
ToolError host_error(const HostError& error);

}  // namespace corvane::mcp_tools::tools

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ToolError> {
  using T = corvane::mcp_tools::tools::ToolError;
  static constexpr std::string_view name = "ToolError";
  static constexpr auto members = Table{required("code", &T::code), required("message", &T::message)};
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ContentBlock> {
  using T = corvane::mcp_tools::tools::ContentBlock;
  static constexpr std::string_view name = "ContentBlock";
  static constexpr auto members = Table{required("type", &T::type), required("text", &T::text)};
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ToolResult> {
  using T = corvane::mcp_tools::tools::ToolResult;
  static constexpr std::string_view name = "ToolResult";
  static constexpr auto members = Table{required("content", &T::content), required("isError", &T::is_error)};
};
