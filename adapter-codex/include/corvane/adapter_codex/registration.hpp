// Registering the integration in Codex's own configuration and taking it out
// again: four hook groups in hooks.json, the `corvane` MCP server table and
// one trust entry per hook in config.toml, and a record of what was written
// in registration.json under the data directory. Both configuration files
// are the person's: whatever is not ours stays, config.toml byte for byte.
// An unexpected shape is never overwritten but refused with a sentence.
// Every file is replaced whole through a temporary file and a rename,
// keeping its mode (new files are private to their owner). Plain functions
// over the file system; nothing is cached, nothing is locked, so two of them
// at once on one Codex home may lose one's change.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/adapter_codex/toml_document.hpp"
#include "corvane/json/json.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_codex::registration {

// The hook events we register, in the order of every loop over them.
struct HookEvent {
  std::string_view name;
  int timeout;  // seconds Codex waits for the callback
};
inline constexpr std::array<HookEvent, 4> hook_events{{
    {"SessionStart", 5},
    {"UserPromptSubmit", 5},
    {"Stop", 5},
    {"SessionEnd", 3},
}};

// The name of our MCP server table under `mcp_servers`.
inline constexpr std::string_view server_name = "corvane";

// What registration.json holds: what the last install wrote.
struct Registration {
  std::uint32_t version = 1;
  std::string hooks_path;
  std::string config_path;
  std::string server_name;
  // (event, hook command), in event order.
  std::vector<std::pair<std::string, std::string>> hook_commands;
  // The trust entries' keys under `hooks.state`.
  std::vector<std::string> hook_states;
  // Whether the file did not exist before the registration first wrote it;
  // only then may uninstall delete it, and only when nothing else is left.
  bool created_hooks_file = false;
  bool created_config_file = false;

  friend bool operator==(const Registration&, const Registration&) = default;
};

// Whether Codex will run one of our hooks.
enum class Trust { trusted, untrusted };

// Registers the integration: writes hooks.json, then config.toml, then
// registration.json. A failure leaves the files written before it; running
// install again completes the registration.
std::expected<void, protocol::AdapterError> install(const protocol::AdapterContext& context);

// Takes the registration out; the items removed, in the order of removal
// ("hook SessionStart", ..., "MCP server `corvane`", "trust for 4 hooks").
std::expected<std::vector<std::string>, protocol::AdapterError> uninstall(const protocol::AdapterContext& context);

// One line per hook, one for the MCP server, and one more when Codex's hooks
// are switched off; each line's first word and its spaces fill 12 columns.
std::expected<std::vector<std::string>, protocol::AdapterError> inspect(const protocol::AdapterContext& context);

// Whether every line of `inspect` begins with "registered:".
std::expected<bool, protocol::AdapterError> is_connected(const protocol::AdapterContext& context);

// The record at `path`; none when it cannot be read or is not a record.
std::optional<Registration> recorded(const std::filesystem::path& path);

// The command of a hook: the executable's path in single quotes (each single
// quote in it written '\''), then "hook", the event and "--runtime codex".
std::string hook_command(const std::filesystem::path& executable, std::string_view event);

// "SessionStart" -> "session_start": capitals lowered, "_" before each but a
// first one.
std::string event_key_word(std::string_view event);

// The key of a hook's trust entry: "{hooks.json}:{event key word}:{group}:{handler}".
std::string state_key(const std::filesystem::path& hooks_path, std::string_view event, std::size_t group,
                      std::size_t handler);

// "sha256:" and the hex SHA-256 of the compact canonical JSON of the hook's
// identity, as Codex computes it to decide whether a hook is trusted.
std::string trust_hash(std::string_view event, std::string_view command, int timeout);

// The value with every object's members sorted by key in byte order, at
// every depth.
json::Value canonical(json::Value value);

// Our MCP server table, `mcp_servers.corvane`.
TomlTable server_table(const std::filesystem::path& executable);

// Each hook event's standing: none when our group is not found.
std::vector<std::optional<Trust>> hooks_standing(const json::Value& hooks, const TomlDocument& config,
                                                 const std::filesystem::path& executable,
                                                 const std::filesystem::path& hooks_path);

}  // namespace corvane::adapter_codex::registration

namespace corvane::json {

template <>
struct Record<adapter_codex::registration::Registration> {
  using R = adapter_codex::registration::Registration;
  static constexpr std::string_view name = "Registration";
  static constexpr auto members = Table{
      required("version", &R::version),
      required("hooks_path", &R::hooks_path),
      required("config_path", &R::config_path),
      required("server_name", &R::server_name),
      required("hook_commands", &R::hook_commands),
      defaulted("hook_states", &R::hook_states),
      defaulted("created_hooks_file", &R::created_hooks_file),
      defaulted("created_config_file", &R::created_config_file),
  };
};

}  // namespace corvane::json
