#include "corvane/mcp_tools/dispatch.hpp"

#include "corvane/log/log.hpp"
#include "corvane/mcp_tools/tools/texts.hpp"

namespace corvane::mcp_tools::dispatch {
namespace {

spdlog::logger& dispatch_log() { return log::target("corvane_mcp_tools::dispatch"); }

}  // namespace

void deliver_since_last_call(const WorkspaceTools& tools, tools::ToolResult& result) {
  const Speaking speaking = tools.speaker();
  auto batch = tools.reach().take_intents(speaking);
  if (!batch) {
    dispatch_log().debug("could not ask the host for what the human said err={}", batch.error().message());
    return;
  }
  if (!*batch) return;
  result.content.push_back(
      tools::ContentBlock{"text", tools::texts::filled(tools::texts::after_call_note, {(*batch)->rendered})});
  if (auto acknowledged = tools.reach().ack_intents(speaking, (*batch)->claim); !acknowledged) {
    dispatch_log().debug("the host did not hear the acknowledgment err={}", acknowledged.error().message());
  }
}

tools::ToolOutcome<tools::ToolResult> call_tool(const WorkspaceTools& tools, std::string_view name,
                                                const json::Value* arguments) {
  auto result = tools.call(name, arguments);
  if (result) deliver_since_last_call(tools, *result);
  return result;
}

}  // namespace corvane::mcp_tools::dispatch
