// Codex's hook callbacks: the shared callback procedure of the agent side
// told what is Codex's own (its adapter and runtime words, the prose of a
// rollout's last turn with the last assistant message as the fallback, its
// skills reported as the session's commands). Stateless; safe from any
// thread, though a callback is one process's whole work.
#pragma once

#include <string_view>

#include "corvane/mcp_tools/hooks.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_codex::hooks {

// Codex's side of the callbacks: adapter word and runtime word "codex".
const mcp_tools::hooks::Runtime& runtime();

// Answers one Codex hook callback: its payload on standard input, a
// decision on standard output where one is due. Never fails.
void handle(std::string_view event, const protocol::AdapterContext& context);

}  // namespace corvane::adapter_codex::hooks
