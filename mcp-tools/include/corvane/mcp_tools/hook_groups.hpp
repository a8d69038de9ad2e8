// Editing the hook groups of a runtime's hook configuration, the "hooks"
// object of Claude Code's settings.json and of Codex's hooks.json: for each
// event an array of groups, each group {"hooks": [handlers]}, ours one
// handler {"type": "command", "command": ..., "timeout": ...}. Ours are found
// by their command: exactly the one written, or, when ours is written anew,
// any that ends with the callback's mark (`hooks::command_mark`) wherever the
// executable was. The person's groups and events keep their order. Plain
// functions over JSON values.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "corvane/json/json.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::mcp_tools::hook_groups {

// The "hooks" member of a configuration's top level, added empty when
// missing; refused ("`hooks` is not an object; refusing to touch it") when
// it is something else.
std::expected<json::Object*, protocol::AdapterError> section(json::Object& root);

// Puts our group for `event` in place: the first group that runs a command
// with the mark of `event` and `runtime_id` gives way to it, the others that
// do go, and it is appended when there is none. Our group is one command
// handler running `command`, waited for `timeout` seconds. The event's array
// is made when missing; refused ("hooks.<event> is not an array; refusing to
// touch it") when the event holds something else. Gives the group's index.
std::expected<std::size_t, protocol::AdapterError> place(json::Object& hooks, std::string_view event,
                                                         std::string_view command, std::string_view runtime_id,
                                                         int timeout);

// The index of the first group of `event` that runs exactly `command`; none
// when there is none or the event holds no array.
std::optional<std::size_t> find(const json::Object& hooks, std::string_view event, std::string_view command);

// What `remove` took out.
struct Taken {
  bool groups = false;  // groups that ran the command
  bool event = false;   // the event, its array left empty
};

// Takes out every group of `event` that runs exactly `command`, and the
// event itself when its array is then empty. An event that holds no array is
// left as it is.
Taken remove(json::Object& hooks, std::string_view event, std::string_view command);

}  // namespace corvane::mcp_tools::hook_groups
