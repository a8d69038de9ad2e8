/*
 * Registers the integration with Claude Code and takes it out again: hook groups in settings.json,
 * an MCP server in .claude.json and a bundle in the skills folder. A registration record in the
 * data folder holds what was written and what install had to create, so that removal can tell the
 * two apart from the user's own settings. Both JSON files are changed through edit_json, which
 * runs an edit on a copy and starts over when the file changed meanwhile. inspect and uninstall
 * work where the record points, which may differ from the folder CLAUDE_CONFIG_DIR names now.
 * install saves the record last, and uninstall deletes it last.
 */
#include "corvane/adapter_claude/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "corvane/adapter_claude/bundle.hpp"
#include "corvane/adapter_claude/json_text.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/replace.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/mcp_tools/hook_groups.hpp"
#include "corvane/mcp_tools/hooks.hpp"

namespace corvane::adapter_claude::settings {

namespace fs = std::filesystem;
using protocol::AdapterError;

namespace {

// Goes into the hook command and the server's arguments, which inspect and add_server compare with
// what a file holds. Changing it can make entries written earlier look foreign to them.
constexpr std::string_view kRuntime = "claude";

// Bytes that are not UTF-8 do not survive this, so the text of such a path no longer leads back to
// the file. Paths::written therefore compares texts and keeps the resolved path where they agree.
std::string displayed(const fs::path& path) { return file::unicode_text::lossy_utf8(path.native()); }

AdapterError refusal(std::string sentence) { return AdapterError::Other{std::move(sentence)}; }

AdapterError system_error(int code, const fs::path& path) {
  return AdapterError::Io{std::error_code(code, std::generic_category()), path};
}

// The whole file; none when it does not exist.
std::expected<std::optional<std::string>, AdapterError> read_file(const fs::path& path) {
  auto text = file::read_file(path);
  if (!text) return std::unexpected(AdapterError::Io{text.error(), path});
  return std::move(*text);
}

// A missing file gives a default document, so callers need no case of their own for it. Text that
// is not UTF-8 is reported as an I/O error with EILSEQ before the parser sees it, broken JSON as a
// parse error.
std::expected<JsonText, AdapterError> parsed(const fs::path& path, const std::optional<std::string>& text) {
  if (!text) return JsonText();
  if (!file::unicode_text::is_valid_utf8(*text)) return std::unexpected(system_error(EILSEQ, path));
  auto document = JsonText::parse(*text);
  if (!document) return std::unexpected(AdapterError::Parse{path, document.error()});
  return std::move(*document);
}

// Looks at the path itself without following a link, so a dangling link counts as existing and
// install does not record it as a file it made. A failed lookup counts as not existing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// Removes `key` from the object, the other members keeping their order.
bool erase_member(json::Object& object, std::string_view key) {
  auto& members = object.members();
  // Only the first member of that name goes; the result tells whether there was one.
  const auto at = std::ranges::find(members, key, &json::Object::Member::first);
  if (at == members.end()) return false;
  members.erase(at);
  return true;
}

// Writes our hook groups into settings.json's value; the pairs written.
std::expected<void, AdapterError> add_hooks(json::Value& root, const fs::path& settings_path,
                                            const fs::path& executable,
                                            std::vector<std::pair<std::string, std::string>>& pairs) {
  // edit_json may run this again after a retry, so pairs from the earlier run must go first;
  // otherwise the record would list them twice.
  pairs.clear();
  if (!root.is_object()) {
    return std::unexpected(refusal(displayed(settings_path) + " is not a JSON object; refusing to touch it"));
  }
  auto hooks = mcp_tools::hook_groups::section(root.as_object());
  if (!hooks) return std::unexpected(hooks.error());
  for (const std::string_view event : hook_events) {
    const std::string command = hook_command(executable, event);
    // A failure here can leave earlier events already placed in `root`. They stay in memory,
    // because `root` is edit_json's copy and the error ends the edit before anything is written.
    if (auto placed = mcp_tools::hook_groups::place(**hooks, event, command, kRuntime, hook_timeout); !placed) {
      return std::unexpected(placed.error());
    }
    pairs.emplace_back(event, command);
  }
  return {};
}

// Writes our MCP server into .claude.json's value; the notes of the edit.
std::expected<void, AdapterError> add_server(json::Value& root, const fs::path& mcp_path, const fs::path& executable,
                                             std::vector<std::string>& notes, bool& created_section) {
  notes.clear();
  if (!root.is_object()) {
    return std::unexpected(refusal(displayed(mcp_path) + " is not a JSON object; refusing to touch it"));
  }
  // Has to be read before object_mut, which adds the section when it is missing. install records
  // it so that removal knows whether an emptied section may go.
  created_section = root.find("mcpServers") == nullptr;
  auto servers = object_mut(root.as_object(), "mcpServers");
  if (!servers) return std::unexpected(servers.error());
  if (const json::Value* former = (*servers)->find(former_server_name)) {
    const json::Value* command = former->find("command");
    const json::Value* args = former->find("args");
    // Either sign is enough: the command matches while the executable is where it was, and the
    // arguments still match after it has moved. An entry with neither is left alone.
    const bool ours = (command != nullptr && command->is_string() && command->as_string() == executable_text(executable)) ||
                      (args != nullptr && *args == server_args());
    // Erasing can invalidate `former`, `command` and `args`, so the decision is made before it and
    // server_name is looked up afresh afterwards.
    if (ours) {
      erase_member(**servers, former_server_name);
      notes.push_back("removed the entry under our former name `" + std::string(former_server_name) + "` in " +
                      displayed(mcp_path));
    }
  }
  // An existing entry is replaced whole, so members added to it by hand are lost.
  if (json::Value* existing = (*servers)->find(server_name)) {
    *existing = mcp_server(executable);
  } else {
    (*servers)->emplace(std::string(server_name), mcp_server(executable));
  }
  return {};
}

// Takes our hook groups out of settings.json's value; the events whose
// groups went.
std::expected<void, AdapterError> remove_hooks(json::Value& root,
                                               const std::vector<std::pair<std::string, std::string>>& pairs,
                                               std::vector<std::string>& removed) {
  removed.clear();
  if (!root.is_object()) return {};
  json::Value* section = root.as_object().find("hooks");
  if (section == nullptr) return {};
  if (!section->is_object()) return std::unexpected(refusal("`hooks` is not an object; refusing to touch it"));
  json::Object& hooks = section->as_object();
  for (const auto& [event, command] : pairs) {
    if (mcp_tools::hook_groups::remove(hooks, event, command).groups) removed.push_back("hook " + event);
  }
  // With the last event gone the section goes too. A settings file that install made can so become
  // an empty object, which edit_json then deletes.
  if (hooks.empty()) erase_member(root.as_object(), "hooks");
  return {};
}

// `keep_section` is true when a record says mcpServers was there before install; an emptied
// section then stays. A root that is not an object, or has no such section, means there is nothing
// to remove, while a section of another type is refused.
std::expected<void, AdapterError> remove_server(json::Value& root, const std::string& name, bool keep_section,
                                                std::vector<std::string>& removed) {
  removed.clear();
  if (!root.is_object()) return {};
  json::Value* section = root.as_object().find("mcpServers");
  if (section == nullptr) return {};
  if (!section->is_object()) return std::unexpected(refusal("`mcpServers` is not an object; refusing to touch it"));
  if (erase_member(section->as_object(), name)) removed.push_back("MCP server `" + name + "`");
  if (section->as_object().empty() && !keep_section) erase_member(root.as_object(), "mcpServers");
  return {};
}

// Whether the settings' "hooks" hold a group that runs exactly `command`
// for `event`; a value of another shape counts as absent.
bool has_hook(const json::Value& settings, std::string_view event, const std::string& command) {
  const json::Value* hooks = settings.find("hooks");
  return hooks != nullptr && hooks->is_object() && mcp_tools::hook_groups::find(hooks->as_object(), event, command);
}

// is_connected tests for the prefix `registered:`, so this wording is part of that check and not
// only for display.
std::string status_word(bool registered) { return registered ? "registered:" : "missing:  "; }

// The configuration folder CLAUDE_CONFIG_DIR names; none when it is unset or
// empty.
std::optional<fs::path> configured_dir() {
  const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
  if (configured == nullptr || *configured == '\0') return std::nullopt;
  std::error_code ec;
  // A relative value is taken against the working directory and tidied: `work/../conf` in /home/u
  // gives /home/u/conf. If that fails, the value is used as it stands.
  fs::path absolute = fs::absolute(configured, ec);
  return ec ? fs::path(configured) : absolute.lexically_normal();
}

// The folders on the way to `folder`, itself included, that do not exist
// yet, outermost first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  // Walks up and stops at the first folder that exists. With only /home/u present,
  // /home/u/.claude/skills gives /home/u/.claude and then /home/u/.claude/skills.
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    if (file_exists(at)) break;
    missing.insert(missing.begin(), at);
    // The parent of a root is the root itself, so without this the walk would not end when even
    // the root cannot be looked up.
    if (at == at.parent_path()) break;
  }
  return missing;
}

// The folders an install at `paths` is about to make, outermost first.
std::vector<std::string> folders_to_make(const Paths& paths) {
  std::vector<std::string> made;
  for (const fs::path& folder : {paths.mcp_path.parent_path(), paths.settings_path.parent_path(), paths.skills_dir}) {
    for (const fs::path& missing : missing_folders(folder)) {
      // The three folders can share ancestors: a missing .claude turns up for settings.json and
      // again for skills, but is listed once.
      if (std::ranges::find(made, displayed(missing)) == made.end()) made.push_back(displayed(missing));
    }
  }
  return made;
}

// Removes the folders install made, innermost first, each only when it is
// empty; what still holds something stays, without an error.
void remove_made_folders(const std::vector<std::string>& folders) {
  std::vector<std::string> innermost_first = folders;
  // A folder's path is longer than its parent's, so the longest go first: /home/u/.claude/skills
  // (22 characters) before /home/u/.claude (15). Tried first, the parent would still hold its
  // child and rmdir would refuse it.
  std::ranges::sort(innermost_first, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : innermost_first) ::rmdir(folder.c_str());
}

// Takes out what `previous` names (without a record: this executable's
// hooks, our server name and the bundle's own files) from the files at
// `where`, and the folders the record says install made.
std::expected<Removal, AdapterError> take_out(const std::optional<Registration>& previous, const Paths& where,
                                              const protocol::AdapterContext& context) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (previous) {
    // Recorded commands are used as they were written, so the hooks can be found even when this
    // executable now lives elsewhere. Without a record only the current executable's commands can
    // be looked for.
    pairs = previous->hook_commands;
  } else {
    for (const std::string_view event : hook_events) pairs.emplace_back(event, hook_command(context.executable, event));
  }

  Removal removal;
  std::vector<std::string> removed;
  // The file itself is deleted only when the record says install made it and the edit leaves an
  // empty object.
  auto hooks = edit_json(
      where.settings_path, [&](json::Value& root) { return remove_hooks(root, pairs, removed); },
      {.delete_when_empty = previous && previous->created_settings_file});
  if (!hooks) return std::unexpected(hooks.error());
  // `removed` is moved from here and used again below; remove_server clears it before it adds
  // anything.
  removal.removed = std::move(removed);

  const std::string name = previous ? previous->server_name : std::string(server_name);
  auto server = edit_json(
      where.mcp_path,
      [&](json::Value& root) { return remove_server(root, name, previous && !previous->created_servers_section, removed); },
      {.delete_when_empty = previous && previous->created_mcp_file});
  if (!server) return std::unexpected(server.error());
  removal.removed.insert(removal.removed.end(), removed.begin(), removed.end());

  if (auto bundle_removed = bundle::remove_bundle(previous, where, removal); !bundle_removed) {
    return std::unexpected(bundle_removed.error());
  }
  // Comes last, since rmdir takes only empty folders and the files above must be gone first.
  if (previous) remove_made_folders(previous->created_folders);
  return removal;
}

// Where the record puts the integration, or where Claude Code reads now
// when there is no record.
Paths recorded_or(const std::optional<Registration>& record, const Paths& now) {
  return record ? Paths::written(*record, now) : now;
}

}  // namespace

fs::path configuration_dir(const protocol::AdapterContext& context) {
  return configured_dir().value_or(context.home / ".claude");
}

// The record's path comes from the data folder and not from CLAUDE_CONFIG_DIR, so it is still
// found after the variable changes and install can notice the move. With home /home/u and the
// variable unset, the files are /home/u/.claude/settings.json and /home/u/.claude.json; with it
// set to /w, they are /w/settings.json and /w/.claude.json.
Paths Paths::resolve(const protocol::AdapterContext& context) {
  // With the variable set Claude Code keeps .claude.json inside that folder
  // too, not in the home.
  const std::optional<fs::path> configured = configured_dir();
  const fs::path claude = configured.value_or(context.home / ".claude");
  const fs::path skills = claude / "skills";
  return Paths{
      .settings_path = claude / "settings.json",
      .mcp_path = (configured ? claude : context.home) / ".claude.json",
      .skills_dir = skills,
      .bundle_dir = skills / bundle::bundle_name,
      .registration_path = context.data_dir / "adapters" / "claude" / "registration.json",
  };
}

// Starts from `now`, so the registration path stays the current one. A recorded path that is empty
// or relative falls back to `now` as well.
Paths Paths::written(const Registration& record, const Paths& now) {
  // A recorded text that names the file `now` names keeps `now`'s own bytes
  // (the record holds paths as UTF-8 text).
  const auto at = [](const std::string& recorded, const fs::path& resolved) {
    const fs::path path(recorded);
    return !path.is_absolute() || recorded == displayed(resolved) ? resolved : path;
  };
  Paths paths = now;
  paths.settings_path = at(record.settings_path, now.settings_path);
  paths.mcp_path = at(record.mcp_path, now.mcp_path);
  // A record without a skills folder gets the one beside its own settings.json, not the current
  // one.
  paths.skills_dir = record.skills_dir.empty() ? paths.settings_path.parent_path() / "skills"
                                               : at(record.skills_dir, now.skills_dir);
  // Covers the derived path too, so that comparing two Paths shows a move only where the texts
  // differ.
  if (displayed(paths.skills_dir) == displayed(now.skills_dir)) paths.skills_dir = now.skills_dir;
  paths.bundle_dir = paths.skills_dir / bundle::bundle_name;
  return paths;
}

std::string executable_text(const fs::path& executable) { return displayed(executable); }

// install, inspect and a removal without a record all build the command here. The same executable
// and event must keep giving the same text, or the hooks are not found again.
std::string hook_command(const fs::path& executable, std::string_view event) {
  return mcp_tools::hooks::command_line(executable, event, kRuntime);
}

json::Value server_args() { return json::Array{"mcp", "--runtime", std::string(kRuntime)}; }

json::Value mcp_server(const fs::path& executable) {
  return json::Object{{"type", "stdio"}, {"command", executable_text(executable)}, {"args", server_args()}};
}

// The result points into `root` and may dangle once members of `root` are added or erased. A
// missing member is created empty; one of another type is refused and left as it was.
std::expected<json::Object*, AdapterError> object_mut(json::Object& root, std::string_view key) {
  json::Value* member = root.find(key);
  if (member == nullptr) member = &root.emplace(std::string(key), json::Object{});
  if (!member->is_object()) {
    return std::unexpected(refusal("`" + std::string(key) + "` is not an object; refusing to touch it"));
  }
  return &member->as_object();
}

std::expected<json::Value, AdapterError> read_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  auto document = parsed(path, *text);
  if (!document) return std::unexpected(document.error());
  return document->value();
}

// Reads, edits a copy, reads again and writes only if both readings agree; otherwise the round
// starts over from the new text, up to edit_attempts times. `edit` can therefore run more than
// once and must reset what it collects. An error from it ends the call with nothing written.
std::expected<void, AdapterError> edit_json(const fs::path& path, const Edit& edit, const EditOptions& options) {
  for (int attempt = 0; attempt < edit_attempts; ++attempt) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    auto document = parsed(path, *text);
    if (!document) return std::unexpected(document.error());
    json::Value value = document->value();
    if (auto edited = edit(value); !edited) return edited;
    // No change means no write and no deletion either: a file that already held an empty object
    // stays, even with delete_when_empty.
    if (value == document->value()) return {};
    const bool deleting = options.delete_when_empty && value.is_object() && value.as_object().empty();
    const std::string bytes = document->edited(value);
    if (options.before_replace) options.before_replace();
    // What was edited must still be what the file holds.
    auto again = read_file(path);
    if (!again) return std::unexpected(again.error());
    // The optionals are compared, so a file that appeared or vanished in between counts as
    // changed, just like one with other text.
    if (*again != *text) continue;
    if (deleting) {
      auto target = file::link_target(path);
      if (!target) return std::unexpected(AdapterError::Io{target.error(), path});
      // Unlinks what a link leads to, not the link. A file that is already gone is the wanted
      // result, so ENOENT passes.
      if (::unlink(target->c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error(errno, *target));
      return {};
    }
    if (auto replaced = file::replace_through_link(path, bytes); !replaced) {
      return std::unexpected(AdapterError::Io{replaced.error().code, replaced.error().failed});
    }
    return {};
  }
  return std::unexpected(refusal(displayed(path) + " kept changing while it was being edited; nothing was written to it"));
}

// An absent, an unreadable and a malformed record all come out as none, and callers then act as if
// nothing had been recorded.
std::optional<Registration> recorded(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !*text) return std::nullopt;
  auto record = json::from_text<Registration>(**text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The record is saved last because it holds what the earlier steps report: the hook commands,
// whether mcpServers was created and the bundle's files.
std::expected<std::vector<std::string>, AdapterError> install(const protocol::AdapterContext& context) {
  const Paths paths = Paths::resolve(context);
  std::optional<Registration> previous = recorded(paths.registration_path);
  std::vector<std::string> notes;
  if (previous) {
    // Claude Code reads another folder than the one we wrote to: ours goes
    // from there first, so that the record, rewritten below, never forgets
    // what is still written somewhere.
    const Paths before = Paths::written(*previous, paths);
    if (before != paths) {
      const std::string from = displayed(before.settings_path.parent_path());
      const auto taken = take_out(previous, before, context);
      if (!taken) {
        // A failure becomes a note, so an old folder that cannot be edited does not stop the
        // install at the new one.
        notes.push_back("could not take the integration out of " + from + ": " + taken.error().message());
      } else {
        notes.push_back("took the integration out of " + from + ": Claude Code now reads " +
                        displayed(paths.settings_path.parent_path()));
        notes.insert(notes.end(), taken->notes.begin(), taken->notes.end());
      }
      // The old flags and folders describe the other place. Carried over, they could make a later
      // uninstall delete a file at the new place that was there before.
      previous.reset();
    }
  }
  const bundle::Plan plan = bundle::plan_bundle(previous, paths);
  // Refused before the hooks and the server are written at `paths`, so that neither is added for a
  // bundle that cannot be placed.
  if (!plan.ours) {
    return std::unexpected(refusal(displayed(paths.bundle_dir) + " exists and is not ours; refusing to touch it"));
  }
  // The existence checks must come before the edits, which create the files. A reinstall finds
  // them existing, so the earlier flag is kept: if the first install made settings.json, the
  // second computes false or true and still records true. Without that, uninstall would leave an
  // empty file behind.
  Registration record{
      .settings_path = displayed(paths.settings_path),
      .mcp_path = displayed(paths.mcp_path),
      .server_name = std::string(server_name),
      .created_settings_file = !file_exists(paths.settings_path) || (previous && previous->created_settings_file),
      .created_mcp_file = !file_exists(paths.mcp_path) || (previous && previous->created_mcp_file),
      .skills_dir = displayed(paths.skills_dir),
      .created_folders = previous ? previous->created_folders : std::vector<std::string>{},
  };
  // Looked up before the first write for the same reason. A folder already in the earlier record
  // is not listed twice, even if it was deleted and has to be made again.
  for (std::string& folder : folders_to_make(paths)) {
    if (std::ranges::find(record.created_folders, folder) == record.created_folders.end()) {
      record.created_folders.push_back(std::move(folder));
    }
  }

  auto hooks = edit_json(paths.settings_path, [&](json::Value& root) {
    return add_hooks(root, paths.settings_path, context.executable, record.hook_commands);
  });
  if (!hooks) return std::unexpected(hooks.error());

  std::vector<std::string> server_notes;
  bool created_section = false;
  auto server = edit_json(paths.mcp_path, [&](json::Value& root) {
    return add_server(root, paths.mcp_path, context.executable, server_notes, created_section);
  });
  if (!server) return std::unexpected(server.error());
  notes.insert(notes.end(), server_notes.begin(), server_notes.end());
  // On a reinstall the section is already there and created_section is false, so the earlier
  // record decides.
  record.created_servers_section = created_section || (previous && previous->created_servers_section);

  auto written = bundle::write_bundle(paths.bundle_dir);
  if (!written) return std::unexpected(written.error());
  record.files = std::move(*written);
  for (const fs::path& edited : plan.edited) notes.push_back("replaced an edited copy: " + displayed(edited));

  if (auto saved = file::replace_keeping_mode(paths.registration_path, json::to_text(record, json::Style::pretty) + "\n");
      !saved) {
    return std::unexpected(AdapterError::Io{saved.error().code, saved.error().failed});
  }
  return notes;
}

// Looks where the record says the integration was written, but for the commands of the current
// executable, so hooks of a moved executable show as missing. The server is checked by name only,
// not by its command.
std::expected<std::vector<std::string>, AdapterError> inspect(const protocol::AdapterContext& context) {
  const Paths now = Paths::resolve(context);
  const std::optional<Registration> record = recorded(now.registration_path);
  const Paths paths = recorded_or(record, now);
  auto settings = read_json(paths.settings_path);
  if (!settings) return std::unexpected(settings.error());
  auto mcp = read_json(paths.mcp_path);
  if (!mcp) return std::unexpected(mcp.error());

  std::vector<std::string> lines;
  for (const std::string_view event : hook_events) {
    const bool registered = has_hook(*settings, event, hook_command(context.executable, event));
    lines.push_back(status_word(registered) + " hook " + std::string(event) + " in " + displayed(paths.settings_path));
  }
  const json::Value* servers = mcp->find("mcpServers");
  const bool server = servers != nullptr && servers->find(server_name) != nullptr;
  lines.push_back(status_word(server) + " MCP server `" + std::string(server_name) + "` in " +
                  displayed(paths.mcp_path));
  lines.push_back(bundle::skill_line(record, paths));
  // This line does not begin with `registered:`, so is_connected answers false after a move even
  // if the old place is complete.
  if (paths != now) {
    lines.push_back("moved:      Claude Code now reads " + displayed(now.settings_path.parent_path()) +
                    "; connecting again takes the integration there");
  }
  return lines;
}

std::expected<bool, AdapterError> is_connected(const protocol::AdapterContext& context) {
  auto lines = inspect(context);
  if (!lines) return std::unexpected(lines.error());
  return std::ranges::all_of(*lines, [](const std::string& line) { return line.starts_with("registered:"); });
}

// The record is deleted only after take_out succeeded; after an error it stays, so that another
// try still knows what to remove. A failure to delete it is ignored.
std::expected<Removal, AdapterError> uninstall(const protocol::AdapterContext& context) {
  const Paths now = Paths::resolve(context);
  const std::optional<Registration> previous = recorded(now.registration_path);
  auto removal = take_out(previous, recorded_or(previous, now), context);
  if (!removal) return removal;
  std::error_code ignored;
  fs::remove(now.registration_path, ignored);
  return removal;
}

}  // namespace corvane::adapter_claude::settings
