/*
 * Edits the `hooks` object of a runtime's settings in memory; nothing here reads or writes a file.
 * `section` gives the object that the other functions work on, `place` puts our group under an
 * event, `find` tells where it stands and `remove` takes it out. `place` knows our groups by the
 * end of their command, while `find` and `remove` want the whole command to match.
 */
#include "corvane/mcp_tools/hook_groups.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "corvane/mcp_tools/hooks.hpp"

namespace corvane::mcp_tools::hook_groups {
namespace {

protocol::AdapterError refusal(std::string sentence) { return protocol::AdapterError::Other{std::move(sentence)}; }

// Whether the group's "hooks" array holds a handler whose command meets `test`.
template <class Test>
bool runs(const json::Value& group, Test test) {
  // A group without a `hooks` array, or a handler without a text command, is no match rather than
  // an error, so groups of another shape stay as they are.
  const json::Value* handlers = group.find("hooks");
  if (handlers == nullptr || !handlers->is_array()) return false;
  return std::ranges::any_of(handlers->as_array(), [&](const json::Value& handler) {
    const json::Value* command = handler.find("command");
    return command != nullptr && command->is_string() && test(command->as_string());
  });
}

// Our group: one command handler.
json::Value group(std::string_view command, int timeout) {
  return json::Object{{"hooks", json::Array{json::Object{
                                    {"type", "command"},
                                    {"command", command},
                                    {"timeout", timeout},
                                }}}};
}

}  // namespace

// Makes the object if it is absent, but refuses one of another type, null included. The pointer
// reaches into `root` and holds only while that member stays in place.
std::expected<json::Object*, protocol::AdapterError> section(json::Object& root) {
  json::Value* hooks = root.find("hooks");
  if (hooks == nullptr) hooks = &root.emplace("hooks", json::Object{});
  if (!hooks->is_object()) return std::unexpected(refusal("`hooks` is not an object; refusing to touch it"));
  return &hooks->as_object();
}

// Leaves exactly one group of ours and returns its index. From [A, ours, B, ours] it makes [A,
// new, B] and returns 1; from [A, B] it makes [A, B, new] and returns 2.
std::expected<std::size_t, protocol::AdapterError> place(json::Object& hooks, std::string_view event,
                                                         std::string_view command, std::string_view runtime_id,
                                                         int timeout) {
  json::Value* groups = hooks.find(event);
  if (groups == nullptr) groups = &hooks.emplace(std::string(event), json::Array{});
  if (!groups->is_array()) {
    return std::unexpected(refusal("hooks." + std::string(event) + " is not an array; refusing to touch it"));
  }
  const std::string mark = hooks::command_mark(event, runtime_id);
  json::Array rebuilt;
  std::optional<std::size_t> place;
  for (json::Value& old : groups->as_array()) {
    // Matching by ending finds our group even when the executable's path in front has changed, so
    // a moved program replaces its old entry instead of adding a second.
    if (!runs(old, [&](const std::string& c) { return c.ends_with(mark); })) {
      rebuilt.push_back(std::move(old));
    } else if (!place) {
      place = rebuilt.size();
      rebuilt.push_back(group(command, timeout));
    }
  }
  if (!place) {
    place = rebuilt.size();
    rebuilt.push_back(group(command, timeout));
  }
  *groups = std::move(rebuilt);
  return *place;
}

std::optional<std::size_t> find(const json::Object& hooks, std::string_view event, std::string_view command) {
  const json::Value* groups = hooks.find(event);
  if (groups == nullptr || !groups->is_array()) return std::nullopt;
  const auto& list = groups->as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (runs(list[i], [&](const std::string& c) { return c == command; })) return i;
  }
  return std::nullopt;
}

Taken remove(json::Object& hooks, std::string_view event, std::string_view command) {
  json::Value* groups = hooks.find(event);
  if (groups == nullptr || !groups->is_array()) return {};
  auto& list = groups->as_array();
  const std::size_t before = list.size();
  // Every match goes, not just the first.
  std::erase_if(list, [&](const json::Value& group) {
    return runs(group, [&](const std::string& c) { return c == command; });
  });
  Taken taken{.groups = list.size() < before};
  // Also true for a list that was empty to begin with: then `event` is set while `groups` stays
  // false.
  if (list.empty()) {
    // The person's other events keep their order.
    auto& members = hooks.members();
    // `groups` was found under this key, so the search cannot miss. After the erase neither
    // `groups` nor `list` may be used.
    members.erase(std::ranges::find(members, event, &json::Object::Member::first));
    taken.event = true;
  }
  return taken;
}

}  // namespace corvane::mcp_tools::hook_groups
