// Registering the integration in Claude Code's own files and taking it out
// again: four hook groups in `settings.json`, the `corvane` MCP server in
// `.claude.json`, the skill bundle under `skills` (bundle.hpp), and a record
// of what was written, with digests, in registration.json under the data
// directory. The files are the ones Claude Code itself reads: its
// configuration folder is CLAUDE_CONFIG_DIR when that is set, else `.claude`
// under the home. The record names the files written, and taking the
// integration out, or reporting on it, goes where the record says first, so
// a later change of the variable leaves nothing of ours behind; installing
// in a folder other than the recorded one takes ours out of the old one.
//
// Both JSON files are the person's and Claude Code's: only members of ours
// change, everything else keeps its bytes and order (json_text.hpp), and a
// file of an unexpected shape is refused with a sentence ending "refusing to
// touch it". A file is replaced through a temporary file and a rename in its
// own directory, through a symbolic link to the file it names, keeping its
// mode (new files are private). Claude Code rewrites `.claude.json` while it
// runs, so each file is read again just before it is replaced and the edit
// is made again when it changed meanwhile. Plain functions over the file
// system; nothing is cached.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_claude::settings {

// The hook events we register, in the order of every loop over them.
inline constexpr std::array<std::string_view, 4> hook_events{"SessionStart", "UserPromptSubmit", "Stop",
                                                              "SessionEnd"};
// Seconds Claude Code waits for a callback.
inline constexpr int hook_timeout = 5;
// Our MCP server's name under "mcpServers", and the name it had before.
inline constexpr std::string_view server_name = "corvane";
inline constexpr std::string_view former_server_name = "workspace";
// How often an edit is made again while the file keeps changing under it.
inline constexpr int edit_attempts = 5;

// Claude Code's configuration folder: CLAUDE_CONFIG_DIR when it is set and
// not empty (made absolute against the working directory), else `.claude`
// under the context's home.
std::filesystem::path configuration_dir(const protocol::AdapterContext& context);

struct Registration;

// Where the integration lives.
struct Paths {
  std::filesystem::path settings_path;      // <configuration>/settings.json
  std::filesystem::path mcp_path;           // <home>/.claude.json; <configuration>/.claude.json with CLAUDE_CONFIG_DIR
  std::filesystem::path skills_dir;         // <configuration>/skills
  std::filesystem::path bundle_dir;         // <skills_dir>/corvane
  std::filesystem::path registration_path;  // <data>/adapters/claude/registration.json

  // Where Claude Code reads now.
  static Paths resolve(const protocol::AdapterContext& context);
  // Where the record says the integration was written; `now` wherever the
  // record names the same file, or names none.
  static Paths written(const Registration& record, const Paths& now);

  friend bool operator==(const Paths&, const Paths&) = default;
};

// A bundle file as written: its absolute path and the SHA-256 of its content.
struct WrittenFile {
  std::string path;
  std::string sha256;
  friend bool operator==(const WrittenFile&, const WrittenFile&) = default;
};

// What registration.json holds: what the last install wrote.
struct Registration {
  std::uint32_t version = 1;
  std::string settings_path;
  std::string mcp_path;
  std::string server_name;
  // (event, hook command), in event order.
  std::vector<std::pair<std::string, std::string>> hook_commands;
  std::vector<WrittenFile> files;
  // Whether install made the file; only then may uninstall delete it, and
  // only when it holds nothing else.
  bool created_settings_file = false;
  bool created_mcp_file = false;
  // Whether install made .claude.json's "mcpServers"; a section the person
  // had stays when uninstall leaves it empty.
  bool created_servers_section = false;
  // The skills folder written to; empty in a record that predates it, whose
  // skills folder lies beside its settings.json.
  std::string skills_dir;
  // The folders install made on the way to the files, outermost first;
  // uninstall removes each that is empty again.
  std::vector<std::string> created_folders;

  friend bool operator==(const Registration&, const Registration&) = default;
};

// What uninstall took out ("hook SessionStart", ..., "MCP server `corvane`",
// "skill corvane:build-component") and its notes on edited copies left.
struct Removal {
  std::vector<std::string> removed;
  std::vector<std::string> notes;
  friend bool operator==(const Removal&, const Removal&) = default;
};

// Registers the integration where Claude Code reads now: takes ours out of
// the recorded folder when that is another one, plans the bundle (refusing
// a directory that is not ours before anything is written), then writes
// settings.json, .claude.json, the bundle and the record, in that order. A
// failure leaves what was written before it. The notes: the integration
// moved from another folder, an entry under our former name taken out,
// edited bundle files replaced.
std::expected<std::vector<std::string>, protocol::AdapterError> install(const protocol::AdapterContext& context);

// Six lines on the files the record names (without one, those Claude Code
// reads now): the four hooks, the MCP server, the skill, each beginning
// "registered:" or "missing:"; and a seventh, beginning "moved:", when the
// record names another folder than the one Claude Code reads now.
std::expected<std::vector<std::string>, protocol::AdapterError> inspect(const protocol::AdapterContext& context);

// Whether every line of `inspect` begins with "registered:".
std::expected<bool, protocol::AdapterError> is_connected(const protocol::AdapterContext& context);

// Takes out what the record names, from the files it names (without one:
// the current executable's hooks, the name `corvane` and the bundle's own
// files, where Claude Code reads now) and deletes the record. A file is
// written only when something in it changed; one that install made is
// deleted when nothing else is left in it, and so is a folder it made.
std::expected<Removal, protocol::AdapterError> uninstall(const protocol::AdapterContext& context);

// The record at `path`; none when it is missing, unreadable or incomplete.
std::optional<Registration> recorded(const std::filesystem::path& path);

// The executable's path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string executable_text(const std::filesystem::path& executable);

// '<executable>' hook <event> --runtime claude, each single quote in the
// path written '\''.
std::string hook_command(const std::filesystem::path& executable, std::string_view event);

// Our MCP server entry: {"type": "stdio", "command": <executable>, "args": server_args()}.
json::Value mcp_server(const std::filesystem::path& executable);
// ["mcp", "--runtime", "claude"]
json::Value server_args();

// The member object `key` of `root`, appended empty when missing; refused
// when it is there and not an object.
std::expected<json::Object*, protocol::AdapterError> object_mut(json::Object& root, std::string_view key);

// The JSON value of a file: a missing, empty or white-space file reads as
// the empty object.
std::expected<json::Value, protocol::AdapterError> read_json(const std::filesystem::path& path);

// One edit of a JSON file: changes the value in place; an error ends the
// edit with nothing written. It may be called again (the file changed under
// it), so it starts afresh each time.
using Edit = std::function<std::expected<void, protocol::AdapterError>(json::Value&)>;

struct EditOptions {
  // Delete the file instead of writing an empty object.
  bool delete_when_empty = false;
  // Called between reading the file and reading it again before the
  // replacement: a seam for tests.
  std::function<void()> before_replace;
};

// Reads the file, applies `edit`, and when the value changed replaces the
// file with the edited text (json_text.hpp), made again while the file no
// longer holds what was read, at most `edit_attempts` times.
std::expected<void, protocol::AdapterError> edit_json(const std::filesystem::path& path, const Edit& edit,
                                                      const EditOptions& options = {});

}  // namespace corvane::adapter_claude::settings

namespace corvane::json {

template <>
struct Record<adapter_claude::settings::WrittenFile> {
  using R = adapter_claude::settings::WrittenFile;
  static constexpr std::string_view name = "WrittenFile";
  static constexpr auto members = Table{
      required("path", &R::path),
      required("sha256", &R::sha256),
  };
};

template <>
struct Record<adapter_claude::settings::Registration> {
  using R = adapter_claude::settings::Registration;
  static constexpr std::string_view name = "Registration";
  static constexpr auto members = Table{
      required("version", &R::version),
      required("settings_path", &R::settings_path),
      required("mcp_path", &R::mcp_path),
      required("server_name", &R::server_name),
      required("hook_commands", &R::hook_commands),
      required("files", &R::files),
      omit_default("created_settings_file", &R::created_settings_file),
      omit_default("created_mcp_file", &R::created_mcp_file),
      omit_default("created_servers_section", &R::created_servers_section),
      omit_default("skills_dir", &R::skills_dir),
      omit_default("created_folders", &R::created_folders),
  };
};

}  // namespace corvane::json
