// Claude Code's hook callbacks: the shared callback procedure of the agent
// side (mcp_tools::hooks) told what is Claude Code's own: the adapter word
// "claude", the runtime word "claude-code", the prose of a transcript's last
// turn, and the commands and skills Claude Code offers, found from its
// configuration folder (CLAUDE_CONFIG_DIR, else `.claude` under HOME; none
// without HOME). Stateless; safe from any thread, though a callback is one
// process's whole work.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "corvane/mcp_tools/hooks.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_claude::hooks {

// Claude Code's side of the callbacks.
const mcp_tools::hooks::Runtime& runtime();

// Claude Code's configuration folder as its hooks see it; none when neither
// CLAUDE_CONFIG_DIR nor HOME is set.
std::optional<std::filesystem::path> configuration_dir();

// Answers one Claude Code hook callback: its payload on standard input, a
// decision on standard output where one is due. Never fails.
void handle(std::string_view event, const protocol::AdapterContext& context);

}  // namespace corvane::adapter_claude::hooks
