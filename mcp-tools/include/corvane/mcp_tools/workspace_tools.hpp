// `WorkspaceTools`: the tools through which an agent works on the shared
// workspace, as a plain interface a server wraps — the tool list, a call by
// name with JSON arguments, and the server information a client receives at
// initialisation. The host is reached only through a `Reach`; the caller is
// named by an `Authoring`, asked afresh at every call.
//
// A tool set holds no per-call state and is cheap to build (one per server or
// per session). Its router and the input schemas are made once for the whole
// program and shared. Every call blocks the calling thread while it waits for
// the host, and a call that waits for the person's answer blocks it too,
// unless its caller takes the wait over (`begin`); calls may run at once on
// several threads when the `Authoring` allows it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/authoring.hpp"
#include "corvane/mcp_tools/reach.hpp"
#include "corvane/mcp_tools/tools/begun.hpp"
#include "corvane/mcp_tools/tools/host.hpp"
#include "corvane/mcp_tools/tools/requests.hpp"
#include "corvane/mcp_tools/tools/result.hpp"

namespace corvane::mcp_tools {

class WorkspaceTools;

namespace tools {

// One tool as a client sees it: nothing but its name, its description and
// its input schema.
struct Tool {
  std::string name;
  std::string description;
  json::Value input_schema;
  friend bool operator==(const Tool&, const Tool&) = default;
};

// The answer to "tools/list": every tool in one page.
struct ToolList {
  std::vector<Tool> tools;
  friend bool operator==(const ToolList&, const ToolList&) = default;
};

struct Implementation {
  std::string name;
  std::string version;
  friend bool operator==(const Implementation&, const Implementation&) = default;
};

// The answer to "initialize": the protocol version, the tools capability
// alone (no list-changed flag), the server's name and version, and the
// instructions.
struct ServerInfo {
  std::string protocol_version;
  json::Value capabilities;
  Implementation server_info;
  std::string instructions;
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// A tool paired with its body, which reads the arguments and runs the tool
// as far as it goes before a wait for the person.
struct Route {
  Tool tool;
  Begun<ToolOutcome<ToolResult>> (*body)(const WorkspaceTools& tools, const json::Value& arguments);
};

}  // namespace tools

class WorkspaceTools {
 public:
  // Tools that reach the host at `host` over HTTP.
  WorkspaceTools(tools::Host host, std::shared_ptr<Authoring> authoring);
  // Tools over any reach. `reach` and `authoring` must not be null.
  WorkspaceTools(std::shared_ptr<const Reach> reach, std::shared_ptr<Authoring> authoring);

  const Reach& reach() const { return *reach_; }
  Authoring& authoring() const { return *authoring_; }

  // Who the next host request speaks for: the `Authoring`'s session, then its
  // runtime, asked now.
  Speaking speaker() const;

  static const tools::ServerInfo& info();
  // The tools with their bodies, in the order they are registered.
  static const std::vector<tools::Route>& tool_router();
  // The tools sorted by name (byte-wise), as "tools/list" answers.
  static const tools::ToolList& list();

  // "tools/call": reads `arguments` (absent or null: an empty object) into
  // the named tool's request and runs it. Arguments that do not fit end the
  // call with -32602 "failed to deserialize parameters: {}" before anything
  // runs; an unknown name with -32602 "tool not found".
  tools::ToolOutcome<tools::ToolResult> call(std::string_view name, const json::Value* arguments) const;
  // The same call as far as it goes before it waits for the person: its
  // outcome, or the wait with the rest of the call (`call` waits through the
  // reach and runs it).
  tools::Begun<tools::ToolOutcome<tools::ToolResult>> begin(std::string_view name, const json::Value* arguments) const;

  // The tools. Each runs the `Authoring`'s before_call, takes the speaker,
  // and gives the text of its result or the error that ended it; a call
  // sends at most one batch of operations, and none when it fails.
  tools::ToolOutcome<std::string> workspace_show(const tools::ShowRequest& request) const;
  tools::ToolOutcome<std::string> workspace_update(const tools::UpdateRequest& request) const;
  tools::ToolOutcome<std::string> workspace_read(const tools::ReadRequest& request) const;
  tools::ToolOutcome<std::string> workspace_arrange(const tools::ArrangeRequest& request) const;
  tools::ToolOutcome<std::string> workspace_group(const tools::GroupRequest& request) const;
  // Asks, and waits for the answer as long as `wait_seconds` says, at most
  // the `Authoring`'s longest wait; or closes a question this session asked.
  tools::ToolOutcome<std::string> workspace_ask(const tools::AskRequest& request) const;
  // The same up to the wait for the answer, which it hands back with the
  // rest of the call instead of waiting.
  tools::Begun<tools::ToolOutcome<std::string>> begin_ask(const tools::AskRequest& request) const;
  tools::ToolOutcome<std::string> workspace_create_component(const tools::CreateComponentRequest& request) const;
  tools::ToolOutcome<std::string> workspace_update_component(const tools::UpdateComponentRequest& request) const;
  tools::ToolOutcome<std::string> workspace_place_component(const tools::PlaceComponentRequest& request) const;

 private:
  // The speaker of a call that is starting: before_call, then speaker().
  Speaking starting_call() const;

  std::shared_ptr<const Reach> reach_;
  std::shared_ptr<Authoring> authoring_;
};

}  // namespace corvane::mcp_tools

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::Tool> {
  using T = corvane::mcp_tools::tools::Tool;
  static constexpr std::string_view name = "Tool";
  static constexpr auto members = Table{
      required("name", &T::name),
      required("description", &T::description),
      required("inputSchema", &T::input_schema),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ToolList> {
  using T = corvane::mcp_tools::tools::ToolList;
  static constexpr std::string_view name = "ToolList";
  static constexpr auto members = Table{required("tools", &T::tools)};
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::Implementation> {
  using T = corvane::mcp_tools::tools::Implementation;
  static constexpr std::string_view name = "Implementation";
  static constexpr auto members = Table{required("name", &T::name), required("version", &T::version)};
};

template <>
struct corvane::json::Record<corvane::mcp_tools::tools::ServerInfo> {
  using T = corvane::mcp_tools::tools::ServerInfo;
  static constexpr std::string_view name = "ServerInfo";
  static constexpr auto members = Table{
      required("protocolVersion", &T::protocol_version),
      required("capabilities", &T::capabilities),
      required("serverInfo", &T::server_info),
      required("instructions", &T::instructions),
  };
};
