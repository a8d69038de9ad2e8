/*
 * Lists the slash commands and skills that a working folder can use, from the project's folders,
 * the user's configuration and the installed plugins. discover drives it: skills and walk find the
 * files, push reads each file's front matter and appends a command or drops it, and one_per_name
 * settles duplicates by keeping the first found. The order in which sources are visited therefore
 * decides which command wins. What cannot be read or parsed is passed over without an error.
 */
#include "corvane/adapter_claude/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unordered_set>

#include "corvane/file/content_hash.hpp"
#include "corvane/file/front_matter.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"

namespace corvane::adapter_claude::commands {
namespace {

namespace fs = std::filesystem;
namespace text = file::unicode_text;
using protocol::RuntimeCommand;

// The longest command, skill or settings file read: text a person writes is
// far shorter, and a longer file is never held whole.
constexpr std::uint64_t kLongestFile = 4 << 20;

// The whole content of a regular file of at most `kLongestFile` bytes; none
// otherwise (a fifo in a command's place is never waited on).
std::optional<std::string> file_text(const fs::path& path) {
  auto content = file::read_regular_file(path, kLongestFile);
  // A read error and an absent file are treated alike, so callers see only text or nothing.
  if (!content || !*content) return std::nullopt;
  return std::move(**content);
}

// A missing, oversized or malformed file all give none; callers then go on as if the file had not
// been there.
std::optional<json::Value> json_file(const fs::path& path) {
  const auto content = file_text(path);
  if (!content) return std::nullopt;
  auto value = json::parse(*content);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// stat follows links, so a command that is a link to a regular file counts.
bool is_regular(const fs::path& path) {
  struct stat about {};
  return ::stat(path.c_str(), &about) == 0 && S_ISREG(about.st_mode);
}

// Builds one level of a name: prefix "git" and rest "push" give "git:push". walk passes the result
// on as the next prefix, which yields names such as "git:remote:add".
std::string named(std::optional<std::string_view> prefix, std::string_view rest) {
  if (!prefix) return std::string(rest);
  return std::string(*prefix) + ":" + std::string(rest);
}

// A path made canonical when it can be, else as it is.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? path : real;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  // Comparing components keeps /w/application from counting as inside /w/app, which a plain prefix
  // test would allow. The second condition accepts an `outer` that ends in a slash and so has an
  // empty last component.
  const auto [in_outer, in_inner] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return in_outer == outer.end() || (std::next(in_outer) == outer.end() && in_outer->empty());
}

// Trims the ends and lowers ASCII letters only, enough for the words push compares: " No " becomes
// "no".
std::string lowered(std::string_view value) {
  std::string out(text::trim_white_space(value));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether an installation record applies to the working folder.
bool applies(const json::Value& record, const fs::path& working_folder) {
  const json::Value* scope = record.find("scope");
  // A record with no readable scope is treated like a user-wide one and applies everywhere.
  if (scope == nullptr || !scope->is_string() || scope->as_string() == "user") return true;
  const json::Value* project = record.find("projectPath");
  if (project == nullptr || !project->is_string()) return false;
  // Both sides are resolved so that a link to the project still matches. With projectPath /w/app,
  // a working folder /w/app/lib applies and /w/application does not.
  return within(resolved(working_folder), resolved(fs::path(project->as_string())));
}

}  // namespace

// Returns project commands, then the user's, then those of plugins, each group sorted by name. A
// user command hides a project command of the same name; plugin commands are checked for
// duplicates only among themselves.
std::vector<RuntimeCommand> discover(const fs::path& configuration, const fs::path& working_folder,
                                     const fs::path& plugin_manifest) {
  std::vector<RuntimeCommand> user;
  // Skills are gathered before commands here and in the other groups, so a skill wins over a
  // command of the same name. Only this call lets a skill folder be a whole plugin bundle.
  skills(configuration / "skills", std::nullopt, "user", true, user);
  walk(configuration / "commands", std::nullopt, "user", user);
  user = one_per_name(std::move(user));
  std::unordered_set<std::string> user_names;
  for (const RuntimeCommand& command : user) user_names.insert(command.name);

  // Climbing from a working folder below the home folder reaches the user's own .claude. Leaving
  // it out keeps the user's commands from being listed a second time as the project's.
  std::vector<fs::path> excluded{resolved(configuration)};
  if (const char* home = std::getenv("HOME"); home != nullptr) excluded.push_back(resolved(fs::path(home) / ".claude"));
  std::vector<RuntimeCommand> project;
  std::error_code ec;
  // Goes from the working folder up to the root, so for equal names the nearest folder is met
  // first and wins. At the root parent_path returns the same path, which ends the loop.
  for (fs::path folder = fs::absolute(working_folder, ec).lexically_normal();;) {
    const fs::path claude = folder / ".claude";
    if (std::ranges::find(excluded, resolved(claude)) == excluded.end()) {
      skills(claude / "skills", std::nullopt, "project", false, project);
      walk(claude / "commands", std::nullopt, "project", project);
    }
    fs::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) break;
    folder = std::move(parent);
  }
  project = one_per_name(std::move(project));
  // Has to come after the user's names were collected. It compares full names, prefix included.
  std::erase_if(project, [&](const RuntimeCommand& command) { return user_names.contains(command.name); });

  std::vector<RuntimeCommand> result = std::move(project);
  result.insert(result.end(), user.begin(), user.end());

  std::vector<RuntimeCommand> plugins;
  for (const Plugin& plugin : installed_plugins(configuration, working_folder, plugin_manifest)) {
    const json::Value manifest =
        json_file(plugin.root / ".claude-plugin" / "plugin.json").value_or(json::Value(json::Object{}));
    // The plugin's standard folder is read even when the manifest names others: manifest paths add
    // to it and come after it, so the standard folder wins on equal names.
    std::vector<fs::path> skill_folders{plugin.root / "skills"};
    for (fs::path& path : manifest_paths(manifest, "skills", plugin.root)) skill_folders.push_back(std::move(path));
    for (const fs::path& folder : skill_folders) skills(folder, plugin.name, plugin.name, false, plugins);
    std::vector<fs::path> command_paths{plugin.root / "commands"};
    for (fs::path& path : manifest_paths(manifest, "commands", plugin.root)) command_paths.push_back(std::move(path));
    for (const fs::path& path : command_paths) {
      // A manifest may point at a single file or at a folder. Whatever is not a regular file goes
      // to walk, which finds nothing if the path does not exist.
      if (!is_regular(path)) {
        walk(path, plugin.name, plugin.name, plugins);
        continue;
      }
      const std::string stem = path.stem().native();
      if (!text::is_valid_utf8(stem)) continue;
      // Only the file's stem goes into the name: for plugin "p", a listed tools/deploy.md becomes
      // "p:deploy", without "tools".
      if (const auto content = file_text(path)) push(named(plugin.name, stem), *content, plugin.name, plugins);
    }
  }
  plugins = one_per_name(std::move(plugins));
  result.insert(result.end(), plugins.begin(), plugins.end());
  return result;
}

// The order of the list is part of the hashed text, so an unchanged set of commands keeps its
// fingerprint only because discover sorts each group.
std::string fingerprint(const std::vector<RuntimeCommand>& commands) { return file::hash(json::to_text(commands)); }

std::vector<Plugin> installed_plugins(const fs::path& configuration, const fs::path& working_folder,
                                      const fs::path& plugin_manifest) {
  std::vector<Plugin> found;
  const auto manifest = json_file(plugin_manifest);
  if (!manifest) return found;
  std::unordered_set<std::string> disabled;
  if (const auto settings = json_file(configuration / "settings.json")) {
    if (const json::Value* enabled = settings->find("enabledPlugins"); enabled != nullptr && enabled->is_object()) {
      for (const auto& [key, value] : enabled->as_object()) {
        // Only an explicit false disables a plugin; one not mentioned stays enabled. The whole key
        // is kept, including what follows '@', so plugins that share a name can be disabled
        // separately.
        if (value.is_bool() && !value.as_bool()) disabled.insert(key);
      }
    }
  }
  const json::Value* plugins = manifest->find("plugins");
  if (plugins == nullptr || !plugins->is_object()) return found;
  for (const auto& [key, value] : plugins->as_object()) {
    if (disabled.contains(key)) continue;
    // A plugin may have one record or an array of them; a single one is wrapped so that both take
    // the same path. `chosen` points into this copy, which has to live until installPath is read.
    const json::Array records = value.is_array() ? value.as_array() : json::Array{value};
    // The first record that applies is final: if it has no usable installPath the plugin is
    // skipped, and later records are not tried.
    const auto chosen = std::ranges::find_if(records, [&](const json::Value& r) { return applies(r, working_folder); });
    if (chosen == records.end()) continue;
    const json::Value* install = chosen->find("installPath");
    if (install == nullptr || !install->is_string()) continue;
    // "tools@market" gives "tools". Without '@', find returns npos and substr keeps the whole key.
    found.push_back(Plugin{key.substr(0, key.find('@')), fs::path(install->as_string())});
  }
  std::ranges::stable_sort(found, {}, &Plugin::name);
  return found;
}

// Each direct subfolder with a readable SKILL.md is one skill, named after the folder.
void skills(const fs::path& folder, std::optional<std::string_view> prefix, std::string_view scope, bool bundles,
            std::vector<RuntimeCommand>& out) {
  for (const fs::path& sub : directories(folder)) {
    const std::string name = sub.filename().native();
    if (!text::is_valid_utf8(name)) continue;
    // A subfolder with a plugin manifest is read as a bundle whose own name becomes prefix and
    // scope: corvane/skills/build-component gives "corvane:build-component". The nested call
    // passes false, so bundles are not looked for inside bundles, and a SKILL.md directly in such
    // a folder is not read.
    if (bundles && is_regular(sub / ".claude-plugin" / "plugin.json")) {
      skills(sub / "skills", name, name, false, out);
      walk(sub / "commands", name, name, out);
      continue;
    }
    if (const auto content = file_text(sub / "SKILL.md")) push(named(prefix, name), *content, scope, out);
  }
}

void walk(const fs::path& folder, std::optional<std::string_view> prefix, std::string_view scope,
          std::vector<RuntimeCommand>& out) {
  for (const fs::path& sub : directories(folder)) {
    const std::string name = sub.filename().native();
    if (!text::is_valid_utf8(name)) continue;
    const std::string inner = named(prefix, name);
    walk(sub, inner, scope, out);
  }
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path& path = entries->path();
    if (path.extension() == ".md" && is_regular(path)) files.push_back(path);
  }
  // Directory order is not fixed, and since the first of two equal names wins later, the files are
  // sorted to give the same result each time.
  std::ranges::sort(files, [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  for (const fs::path& path : files) {
    const std::string stem = path.stem().native();
    if (!text::is_valid_utf8(stem) || stem.starts_with('.')) continue;
    if (const auto content = file_text(path)) push(named(prefix, stem), *content, scope, out);
  }
}

// Appends at most one command. If the front matter yields a key more than once, the last value
// counts.
void push(std::string name, std::string_view text_of_file, std::string_view scope, std::vector<RuntimeCommand>& out) {
  std::optional<std::string> description, hint;
  bool user_invocable = true, model_invocation_disabled = false;
  for (const auto& [key, value] : file::front_matter(text_of_file)) {
    if (key == "description") {
      description = value;
    } else if (key == "argument-hint") {
      hint = value;
    } else if (key == "user-invocable") {
      const std::string word = lowered(value);
      // Anything but "no" or "false" leaves the command available, while below only "yes" or
      // "true" disables it; an unknown word therefore changes neither default.
      user_invocable = word != "no" && word != "false";
    } else if (key == "disable-model-invocation") {
      const std::string word = lowered(value);
      model_invocation_disabled = word == "yes" || word == "true";
    }
  }
  if (!user_invocable || model_invocation_disabled) return;
  std::optional<std::string> shown_hint;
  if (hint) {
    // A hint of nothing but white space is treated as absent, whereas a missing description
    // becomes an empty string.
    if (std::string collapsed = text::collapse_white_space(*hint); !collapsed.empty()) shown_hint = std::move(collapsed);
  }
  out.push_back(RuntimeCommand{
      .name = std::move(name),
      .description = description ? text::collapse_white_space(*description) : std::string(),
      .hint = std::move(shown_hint),
      .scope = std::string(scope),
  });
}

std::vector<fs::path> directories(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return found;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path& path = entries->path();
    const std::string name = path.filename().native();
    // Hidden folders are left out. A hidden name that is not valid UTF-8 gets past this line, but
    // skills and walk both drop such names themselves.
    if (name.starts_with('.') && text::is_valid_utf8(name)) continue;
    struct stat about {};
    if (::stat(path.c_str(), &about) == 0 && S_ISDIR(about.st_mode)) found.push_back(path);
  }
  std::ranges::sort(found, [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  return found;
}

// Keeps the first command of each name, so callers must append in order of precedence. The sort
// comes only after that choice, because sorting earlier would not be needed and the order of
// arrival is what decides.
std::vector<RuntimeCommand> one_per_name(std::vector<RuntimeCommand> commands) {
  std::vector<RuntimeCommand> kept;
  std::unordered_set<std::string> seen;
  for (RuntimeCommand& command : commands) {
    if (seen.insert(command.name).second) kept.push_back(std::move(command));
  }
  std::ranges::stable_sort(kept, {}, &RuntimeCommand::name);
  return kept;
}

// Accepts a string or an array of strings under `member`; other values and non-string items are
// ignored.
std::vector<fs::path> manifest_paths(const json::Value& manifest, std::string_view member, const fs::path& root) {
  std::vector<std::string> texts;
  if (const json::Value* given = manifest.find(member)) {
    if (given->is_string()) {
      texts.push_back(given->as_string());
    } else if (given->is_array()) {
      for (const json::Value& item : given->as_array()) {
        if (item.is_string()) texts.push_back(item.as_string());
      }
    }
  }
  std::vector<fs::path> paths;
  const fs::path real_root = resolved(root);
  for (std::string_view given : texts) {
    while (given.starts_with("./")) given.remove_prefix(2);
    // Normalising before the check exposes hidden climbs: "a/../../b" becomes "../b" and is
    // refused below.
    const fs::path relative = fs::path(given).lexically_normal();
    // Nothing outside the plugin's own folder: not an absolute path, not one
    // that climbs out, not one whose links lead out.
    if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") continue;
    fs::path path = root / relative;
    std::error_code ec;
    // Links can be resolved only for a path that exists. One that does not is passed on, and the
    // readers find nothing there.
    if (fs::exists(path, ec) && !within(resolved(path), real_root)) continue;
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace corvane::adapter_claude::commands
