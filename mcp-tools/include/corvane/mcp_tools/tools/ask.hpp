// The steps of workspace_ask that need no host: how long a call waits for
// the person's answer, and an option in the protocol's words. Pure; safe on
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "corvane/mcp_tools/tools/requests.hpp"
#include "corvane/protocol/content.hpp"

namespace corvane::mcp_tools::tools {

// The smaller of `seconds` (none: 0) and `longest`. The seconds are compared
// before they become a duration, so that no number an agent can write
// overflows on the way.
std::chrono::milliseconds answer_wait(std::optional<std::uint64_t> seconds, std::chrono::milliseconds longest);

// A word as the bare-label form, a candidate as the candidate form naming its
// object; nothing is checked or created.
protocol::QuestionOption question_option(const AskOption& option);

}  // namespace corvane::mcp_tools::tools
