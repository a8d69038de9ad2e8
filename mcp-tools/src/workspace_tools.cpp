/*
 * Offers the workspace tools by name and runs them. One static table joins each name and
 * description to an input schema and a body, and both the sorted list and the dispatch are drawn
 * from it. A call finds its route, the body reads the JSON arguments into the tool's request type,
 * and the tool's text is wrapped as a result. Host access goes through the shared reach, and
 * session and runtime come from the shared authoring state.
 */
#include "corvane/mcp_tools/workspace_tools.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "corvane/mcp_tools/http_reach.hpp"
#include "corvane/mcp_tools/tools/schema.hpp"
#include "corvane/mcp_tools/tools/texts.hpp"

namespace corvane::mcp_tools {
namespace {

using tools::ToolOutcome;
using tools::ToolResult;

using Begun = tools::Begun<ToolOutcome<ToolResult>>;

ToolOutcome<ToolResult> as_result(ToolOutcome<std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return ToolResult::text(std::move(*text));
}

// A route's body: the arguments read into `Request`, then the tool, whose
// text becomes the result (`Tool` gives the text, or begins with a wait).
template <class Request, auto Tool>
Begun routed(const WorkspaceTools& set, const json::Value& arguments) {
  // The request is a local that ends with this function, so a tool that only begins here must own
  // whatever it needs after its wait.
  auto request = json::from_value<Request>(arguments);
  if (!request) {
    return std::unexpected(tools::invalid(tools::texts::filled(tools::texts::undeserializable, {request.error().message})));
  }
  auto text = (set.*Tool)(*request);
  // Chosen at compile time from the tool's return type: workspace_update returns its text at once
  // and is wrapped here, while a begun tool has as_result attached for when its text arrives.
  if constexpr (std::is_same_v<decltype(text), ToolOutcome<std::string>>) {
    return as_result(std::move(text));
  } else {
    return tools::then(std::move(text), &as_result);
  }
}

template <class Request, auto Tool>
tools::Route route(std::string_view name, std::string_view description) {
  // Schema and argument reading use the same `Request`, so a member added to that type concerns
  // both what is advertised and what is accepted.
  return tools::Route{tools::Tool{std::string(name), std::string(description), tools::input_schema<Request>()},
                      &routed<Request, Tool>};
}

}  // namespace

// Wraps the host in an HttpReach and hands over to the constructor below, which takes any Reach
// and so allows another transport.
WorkspaceTools::WorkspaceTools(tools::Host host, std::shared_ptr<Authoring> authoring)
    : WorkspaceTools(std::make_shared<HttpReach>(std::move(host)), std::move(authoring)) {}

WorkspaceTools::WorkspaceTools(std::shared_ptr<const Reach> reach, std::shared_ptr<Authoring> authoring)
    : reach_(std::move(reach)), authoring_(std::move(authoring)) {}

Speaking WorkspaceTools::speaker() const {
  std::string session = authoring_->session();
  return Speaking{std::move(session), authoring_->runtime()};
}

// The hook runs before session and runtime are read, so the speaker reflects whatever the hook
// changed. A tool calls this once and uses the result for all its requests.
Speaking WorkspaceTools::starting_call() const {
  authoring_->before_call();
  return speaker();
}

const tools::ServerInfo& WorkspaceTools::info() {
  static const tools::ServerInfo info{
      .protocol_version = std::string(tools::texts::protocol_version),
      .capabilities = json::Object{{"tools", json::Object{}}},
      .server_info = {std::string(tools::texts::server_name), std::string(tools::texts::server_version)},
      .instructions = std::string(tools::texts::instructions),
  };
  return info;
}

// Built on first use and then shared, so the returned reference stays valid. A new tool needs only
// an entry here to be both listed and callable.
const std::vector<tools::Route>& WorkspaceTools::tool_router() {
  static const std::vector<tools::Route> routes{
      route<tools::ShowRequest, &WorkspaceTools::workspace_show>("workspace_show", tools::texts::tool::show),
      route<tools::UpdateRequest, &WorkspaceTools::workspace_update>("workspace_update", tools::texts::tool::update),
      route<tools::AskRequest, &WorkspaceTools::begin_ask>("workspace_ask", tools::texts::tool::ask),
      route<tools::ArrangeRequest, &WorkspaceTools::workspace_arrange>("workspace_arrange", tools::texts::tool::arrange),
      route<tools::GroupRequest, &WorkspaceTools::workspace_group>("workspace_group", tools::texts::tool::group),
      route<tools::ReadRequest, &WorkspaceTools::workspace_read>("workspace_read", tools::texts::tool::read),
      route<tools::CreateComponentRequest, &WorkspaceTools::workspace_create_component>(
          "workspace_create_component", tools::texts::tool::create_component),
      route<tools::UpdateComponentRequest, &WorkspaceTools::workspace_update_component>(
          "workspace_update_component", tools::texts::tool::update_component),
      route<tools::PlaceComponentRequest, &WorkspaceTools::workspace_place_component>(
          "workspace_place_component", tools::texts::tool::place_component),
  };
  return routes;
}

const tools::ToolList& WorkspaceTools::list() {
  static const tools::ToolList sorted = [] {
    tools::ToolList list;
    for (const tools::Route& route : tool_router()) list.tools.push_back(route.tool);
    // Sorts copies of the tools, leaving the table in its own order: workspace_show is first
    // there, while workspace_arrange is first in the list.
    std::sort(list.tools.begin(), list.tools.end(),
              [](const tools::Tool& a, const tools::Tool& b) { return a.name < b.name; });
    return list;
  }();
  return sorted;
}

ToolOutcome<ToolResult> WorkspaceTools::call(std::string_view name, const json::Value* arguments) const {
  return tools::finish(reach(), begin(name, arguments));
}

Begun WorkspaceTools::begin(std::string_view name, const json::Value* arguments) const {
  const auto& routes = tool_router();
  const auto found =
      std::find_if(routes.begin(), routes.end(), [&](const tools::Route& route) { return route.tool.name == name; });
  // An unknown name is reported as invalid input, before any argument is looked at.
  if (found == routes.end()) return std::unexpected(tools::invalid(std::string(tools::texts::tool_not_found)));
  // Absent arguments and a JSON null both count as `{}`, so a missing required member is reported
  // by the same path as for an empty object. It is static because the body receives a reference.
  static const json::Value none = json::Object{};
  return found->body(*this, arguments == nullptr || arguments->is_null() ? none : *arguments);
}

}  // namespace corvane::mcp_tools
