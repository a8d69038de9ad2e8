/*
 * Writes, removes and reports our entries in Codex's hooks.json and config.toml. A hook's command
 * and its place in hooks.json determine its trust entry in config.toml, so `install` has to place
 * the hooks before it can write their trust, and `uninstall` has to look up the places before it
 * takes the groups out. The record in registration.json carries over what the two files cannot
 * tell: the exact commands and keys written, and whether we created the files. `inspect` ignores
 * that record and judges the files against the current executable.
 */
#include "corvane/adapter_codex/registration.hpp"

#include <algorithm>
#include <cerrno>

#include "corvane/adapter_codex/settings.hpp"
#include "corvane/file/content_hash.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/replace.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/mcp_tools/hook_groups.hpp"
#include "corvane/mcp_tools/hooks.hpp"

namespace corvane::adapter_codex::registration {

namespace fs = std::filesystem;
using protocol::AdapterError;

namespace {

// Ends every hook command, and `install` recognises groups of ours by that ending. With another
// word here, hooks already installed would no longer be found and replaced.
constexpr std::string_view kRuntime = "codex";

// The environment the tool server is to receive from Codex.
const std::vector<std::string> kServerEnvironment = {
    "CORVANE_HOST_URL", "CORVANE_TOKEN",   "CORVANE_DATA_DIR", "CORVANE_HOME_DIR",
    "CORVANE_PROJECT",  "CORVANE_SESSION", "CORVANE_LOG",
};

// JSON and TOML text must be UTF-8 while a path may hold any bytes, so invalid ones are replaced.
// The result is for writing and showing; files are opened through the path itself.
std::string displayed(const fs::path& path) { return file::unicode_text::lossy_utf8(path.native()); }

AdapterError refusal(std::string sentence) { return AdapterError::Other{std::move(sentence)}; }

// The whole file; none when it does not exist.
std::expected<std::optional<std::string>, AdapterError> read_file(const fs::path& path) {
  auto text = file::read_file(path);
  if (!text) return std::unexpected(AdapterError::Io{text.error(), path});
  return std::move(*text);
}

// Replaces the file whole, keeping its mode; a link is written through to
// the file it names, so that a configuration kept elsewhere stays linked.
std::expected<void, AdapterError> write_file(const fs::path& path, std::string_view bytes) {
  if (auto written = file::replace_through_link(path, bytes); !written) {
    return std::unexpected(AdapterError::Io{written.error().code, written.error().failed});
  }
  return {};
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A file that is missing, empty or only white space reads as an empty object, so `install` can
// start from nothing. Other text that does not parse is an error, which keeps it from being
// overwritten.
std::expected<json::Value, AdapterError> read_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  if (!*text || std::ranges::all_of(**text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })) {
    return json::Object{};
  }
  auto value = json::parse(**text);
  if (!value) return std::unexpected(AdapterError::Parse{path, value.error()});
  return std::move(*value);
}

std::expected<void, AdapterError> write_json(const fs::path& path, const json::Value& value) {
  return write_file(path, json::write(value, json::Style::pretty) + "\n");
}

// A missing file reads as the empty document, whose text is empty too; `uninstall` relies on this
// to see that nothing changed and to leave the file uncreated.
std::expected<TomlDocument, AdapterError> read_toml(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return TomlDocument();
  auto document = TomlDocument::parse(std::move(**text));
  if (!document) return std::unexpected(refusal("could not parse " + displayed(path) + ": " + document.error()));
  return std::move(*document);
}

TomlPath state_path(const std::string& key) { return {"hooks", "state", key}; }

// Trust entries can be edited only when both levels are open tables. Where one is absent, inline
// or another value, callers skip the removal of entries.
bool tables_hold_state(const TomlDocument& config) {
  return config.kind({"hooks"}) == TomlKind::table && config.kind({"hooks", "state"}) == TomlKind::table;
}

// `mcp_servers`, `hooks` or `state` that install cannot add a headed table to.
std::expected<void, AdapterError> check_table(const TomlDocument& config, const TomlPath& path) {
  // An absent table is fine, since the appended header creates it. An inline one, such as
  // `mcp_servers = {}`, is refused: TOML does not let a later header add to it.
  const TomlKind kind = config.kind(path);
  if (kind == TomlKind::absent || kind == TomlKind::table) return {};
  return std::unexpected(refusal("`" + path.back() + "` is not a table; refusing to touch it"));
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

std::string hook_command(const fs::path& executable, std::string_view event) {
  return mcp_tools::hooks::command_line(executable, event, kRuntime);
}

std::string event_key_word(std::string_view event) {
  std::string word;
  for (std::size_t i = 0; i < event.size(); ++i) {
    const char c = event[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) word += '_';
      word += static_cast<char>(c - 'A' + 'a');
    } else {
      word += c;
    }
  }
  return word;
}

// For the first handler of the first Stop group in /home/u/.codex/hooks.json this gives
// "/home/u/.codex/hooks.json:stop:0:0". The key holds a position, so it goes stale when the group
// moves within its event.
std::string state_key(const fs::path& hooks_path, std::string_view event, std::size_t group, std::size_t handler) {
  return displayed(hooks_path) + ":" + event_key_word(event) + ":" + std::to_string(group) + ":" +
         std::to_string(handler);
}

// The members are sorted at this level first, then each value is made canonical in turn. Arrays
// keep their order, because there the order carries meaning.
json::Value canonical(json::Value value) {
  if (value.is_object()) {
    auto& members = value.as_object().members();
    std::ranges::sort(members, {}, &json::Object::Member::first);
    for (auto& member : members) member.second = canonical(std::move(member.second));
  } else if (value.is_array()) {
    for (json::Value& item : value.as_array()) item = canonical(std::move(item));
  }
  return value;
}

// For SessionStart with a timeout of 5 the hashed text is
// {"event_name":"session_start","hooks":[{"async":false,"command":"...","timeout":5,"type":"command"}]}.
// A change of the command or the timeout changes the hash, so an entry written earlier no longer
// counts as trust; the fields must match the handler written to hooks.json.
std::string trust_hash(std::string_view event, std::string_view command, int timeout) {
  const json::Value identity = json::Object{
      {"event_name", event_key_word(event)},
      {"hooks", json::Array{json::Object{
                    {"type", "command"},
                    {"command", command},
                    {"timeout", timeout},
                    {"async", false},
                }}},
  };
  return "sha256:" + file::hash(json::write(canonical(identity)));
}

// The path stands here without the shell quoting of `hook_command`, because the arguments are
// listed apart from it.
TomlTable server_table(const fs::path& executable) {
  return TomlTable{
      .path = {"mcp_servers", std::string(server_name)},
      .members =
          {
              {"command", displayed(executable)},
              {"args", std::vector<std::string>{"mcp", "--runtime", "codex"}},
              {"env_vars", kServerEnvironment},
              {"default_tools_approval_mode", std::string("approve")},
          },
  };
}

// A missing, unreadable or malformed record all give none. Callers then go on without it:
// `install` has no old trust entries to clear, and `uninstall` works out the commands from the
// current executable.
std::optional<Registration> recorded(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !*text) return std::nullopt;
  auto record = json::from_text<Registration>(**text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::vector<std::optional<Trust>> hooks_standing(const json::Value& hooks, const TomlDocument& config,
                                                 const fs::path& executable, const fs::path& hooks_path) {
  std::vector<std::optional<Trust>> standing;
  const json::Value* events = hooks.find("hooks");
  for (const HookEvent& event : hook_events) {
    const std::string command = hook_command(executable, event.name);
    std::optional<std::size_t> group;
    if (events != nullptr && events->is_object()) {
      group = mcp_tools::hook_groups::find(events->as_object(), event.name, command);
    }
    if (!group) {
      standing.emplace_back();
      continue;
    }
    // The handler index is 0 because our group is looked up by its command and only its first
    // handler is ours. A missing entry gives no string, which never equals the hash, so the hook
    // counts as untrusted.
    const auto trusted = config.string_at({"hooks", "state", state_key(hooks_path, event.name, *group, 0), "trusted_hash"});
    standing.emplace_back(trusted == trust_hash(event.name, command, event.timeout) ? Trust::trusted
                                                                                     : Trust::untrusted);
  }
  return standing;
}

std::expected<void, AdapterError> install(const protocol::AdapterContext& context) {
  const auto paths = settings::Paths::resolve(context);
  const auto previous = recorded(paths.registration_file);
  // Both are asked before anything is written; afterwards the files exist and the question could
  // not be answered.
  const bool had_hooks_file = file_exists(paths.hooks_file);
  const bool had_config_file = file_exists(paths.config_file);

  auto root = read_json(paths.hooks_file);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) {
    return std::unexpected(refusal(displayed(paths.hooks_file) + " is not a JSON object; refusing to touch it"));
  }
  auto hooks = mcp_tools::hook_groups::section(root->as_object());
  if (!hooks) return std::unexpected(hooks.error());

  Registration record{
      .hooks_path = displayed(paths.hooks_file),
      .config_path = displayed(paths.config_file),
      .server_name = std::string(server_name),
      .created_hooks_file = !had_hooks_file || (previous && previous->created_hooks_file),
      .created_config_file = !had_config_file || (previous && previous->created_config_file),
  };
  // The group index of each hook, in step with `hook_events` and `record.hook_commands`; the trust
  // entries below are built from all three by the same index.
  std::vector<std::size_t> places;
  for (const HookEvent& event : hook_events) {
    const std::string command = hook_command(context.executable, event.name);
    // Ours are found by the command's ending, wherever the executable was.
    const auto place = mcp_tools::hook_groups::place(**hooks, event.name, command, kRuntime, event.timeout);
    if (!place) return std::unexpected(place.error());
    record.hook_commands.emplace_back(event.name, command);
    places.push_back(*place);
  }
  // `hooks` points into `root`, so the groups placed above are part of what is written here.
  if (auto written = write_json(paths.hooks_file, *root); !written) return written;

  auto config = read_toml(paths.config_file);
  if (!config) return std::unexpected(config.error());
  if (auto checked = check_table(*config, {"mcp_servers"}); !checked) return checked;
  // The old server table is taken out and a new one appended, so a repeated install replaces it
  // and picks up a moved executable.
  std::vector<TomlPath> remove = {{"mcp_servers", std::string(server_name)}};
  std::vector<TomlTable> append = {server_table(context.executable)};
  if (previous && tables_hold_state(*config)) {
    // A group may have moved since the last install. If its key ended in "stop:1:0" and now ends
    // in "stop:0:0", only the old record still knows the first one, which would otherwise stay
    // behind.
    for (const std::string& key : previous->hook_states) remove.push_back(state_path(key));
  }
  // `hooks` has to be checked before `hooks.state`: below a value that is no table, `state` reads
  // as absent and would pass on its own.
  if (auto checked = check_table(*config, {"hooks"}); !checked) return checked;
  if (auto checked = check_table(*config, {"hooks", "state"}); !checked) return checked;
  for (std::size_t i = 0; i < hook_events.size(); ++i) {
    const HookEvent& event = hook_events[i];
    const std::string key = state_key(paths.hooks_file, event.name, places[i], 0);
    // Taken out even when the record does not list it, since an entry may already stand under this
    // key and TOML forbids defining a table twice.
    remove.push_back(state_path(key));
    append.push_back(TomlTable{
        .path = state_path(key),
        .members = {{"trusted_hash", trust_hash(event.name, record.hook_commands[i].second, event.timeout)}},
    });
    record.hook_states.push_back(key);
  }
  auto edited = config->edited(remove, append);
  if (!edited) {
    return std::unexpected(refusal("could not edit " + displayed(paths.config_file) + ": " + edited.error()));
  }
  if (auto written = write_file(paths.config_file, edited->text()); !written) return written;

  // Written last, so a record that names new keys exists only once both configuration files hold
  // them.
  return write_file(paths.registration_file, json::to_text(record, json::Style::pretty) + "\n");
}

std::expected<std::vector<std::string>, AdapterError> uninstall(const protocol::AdapterContext& context) {
  const auto paths = settings::Paths::resolve(context);
  const auto previous = recorded(paths.registration_file);
  std::vector<std::pair<std::string, std::string>> pairs;
  if (previous) {
    // The recorded commands are used because the executable may have moved since; a command worked
    // out from its present path would then not match the one in hooks.json.
    pairs = previous->hook_commands;
  } else {
    for (const HookEvent& event : hook_events) {
      pairs.emplace_back(event.name, hook_command(context.executable, event.name));
    }
  }

  std::vector<std::string> removed;
  auto root = read_json(paths.hooks_file);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) {
    remove_quietly(paths.registration_file);
    return removed;
  }
  std::vector<std::string> state_keys = previous ? previous->hook_states : std::vector<std::string>{};
  auto hooks = mcp_tools::hook_groups::section(root->as_object());
  if (!hooks) return std::unexpected(hooks.error());
  bool emptied = false;
  for (const auto& [event, command] : pairs) {
    if (const auto group = mcp_tools::hook_groups::find(**hooks, event, command)) {
      // The key needs the group's index, which is lost once `remove` has run. Looking it up here
      // also covers a missing record and a group that has moved since the install.
      const std::string key = state_key(paths.hooks_file, event, *group, 0);
      if (std::ranges::find(state_keys, key) == state_keys.end()) state_keys.push_back(key);
    }
    const auto taken = mcp_tools::hook_groups::remove(**hooks, event, command);
    if (taken.groups) removed.push_back("hook " + event);
    emptied = emptied || taken.event;
  }
  const json::Object& top = root->as_object();
  // The file is deleted only if an empty `hooks` is its sole member and the record says we created
  // it. Any other member, or a file that was there before us, means it is written back instead.
  if (top.size() == 1 && (*hooks)->empty() && top.find("hooks") != nullptr && previous &&
      previous->created_hooks_file) {
    std::error_code ec;
    fs::remove(paths.hooks_file, ec);
    if (ec) return std::unexpected(AdapterError::Io{ec, paths.hooks_file});
  } else if (!removed.empty() || emptied) {
    // Untouched otherwise: not created, not laid out anew.
    if (auto written = write_json(paths.hooks_file, *root); !written) return std::unexpected(written.error());
  }

  auto config = read_toml(paths.config_file);
  if (!config) return std::unexpected(config.error());
  // The name comes from the record, so a server registered under another name is still found.
  const std::string name = previous ? previous->server_name : std::string(server_name);
  std::vector<TomlPath> remove;
  if (config->kind({"mcp_servers"}) == TomlKind::table && config->kind({"mcp_servers", name}) != TomlKind::absent) {
    remove.push_back({"mcp_servers", name});
    removed.push_back("MCP server `" + name + "`");
  }
  std::size_t trusts = 0;
  if (tables_hold_state(*config)) {
    for (const std::string& key : state_keys) {
      // Entries already gone are not counted, so the summary gives the number of trust entries
      // really taken out.
      if (config->kind(state_path(key)) == TomlKind::absent) continue;
      remove.push_back(state_path(key));
      ++trusts;
    }
  }
  if (trusts > 0) removed.push_back("trust for " + std::to_string(trusts) + " hooks");
  // With nothing to remove the text comes back unchanged, and the comparison below then leaves the
  // file unwritten.
  auto edited = config->edited(remove, {});
  if (!edited) {
    return std::unexpected(refusal("could not edit " + displayed(paths.config_file) + ": " + edited.error()));
  }
  // A file this registration made goes when nothing is left in it; a
  // comment the person wrote there since keeps it.
  if (edited->holds_nothing() && blank(edited->text()) && previous && previous->created_config_file) {
    remove_quietly(paths.config_file);
  } else if (edited->text() != config->text()) {
    if (auto written = write_file(paths.config_file, edited->text()); !written) {
      return std::unexpected(written.error());
    }
  }

  // An error in editing either configuration file returns before this line, so the record is still
  // there for another attempt.
  remove_quietly(paths.registration_file);
  return removed;
}

// Each line's first word is data as well as text: `is_connected` decides by the "registered:"
// prefix, so rewording it changes that answer.
std::expected<std::vector<std::string>, AdapterError> inspect(const protocol::AdapterContext& context) {
  const auto paths = settings::Paths::resolve(context);
  auto hooks = read_json(paths.hooks_file);
  if (!hooks) return std::unexpected(hooks.error());
  auto config = read_toml(paths.config_file);
  if (!config) return std::unexpected(config.error());

  const std::string hooks_file = displayed(paths.hooks_file);
  const std::string config_file = displayed(paths.config_file);
  std::vector<std::string> lines;
  const auto standing = hooks_standing(*hooks, *config, context.executable, paths.hooks_file);
  for (std::size_t i = 0; i < hook_events.size(); ++i) {
    const std::string hook = "hook " + std::string(hook_events[i].name) + " in " + hooks_file;
    if (!standing[i]) {
      lines.push_back("missing:    " + hook);
    } else if (*standing[i] == Trust::trusted) {
      lines.push_back("registered: " + hook + ", trusted");
    } else {
      lines.push_back("untrusted:  " + hook +
                      " \u2014 Codex skips it until it is trusted in /hooks, or connect runs again");
    }
  }
  const bool server = config->kind({"mcp_servers", std::string(server_name)}) != TomlKind::absent;
  lines.push_back(std::string(server ? "registered:" : "missing:   ") + " MCP server `" + std::string(server_name) +
                  "` in " + config_file);
  // An absent setting does not equal false, so only an explicit `hooks = false` adds this line. It
  // makes `is_connected` false even when every hook is in place and trusted.
  if (config->boolean_at({"features", "hooks"}) == false) {
    lines.push_back("disabled:   hooks are off in " + config_file + " ([features] hooks = false)");
  }
  return lines;
}

std::expected<bool, AdapterError> is_connected(const protocol::AdapterContext& context) {
  auto lines = inspect(context);
  if (!lines) return std::unexpected(lines.error());
  return std::ranges::all_of(*lines, [](const std::string& line) { return line.starts_with("registered:"); });
}

}  // namespace corvane::adapter_codex::registration
