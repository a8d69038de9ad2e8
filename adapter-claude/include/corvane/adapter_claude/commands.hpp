// The slash commands and skills Claude Code offers in a working folder, as
// the session's commands: the user's command and skill folders (with plugin
// bundles kept among the skills), the ".claude" folders of the working
// folder and every folder above it, and the plugins Claude Code records as
// installed. Plain functions over the file system: nothing is cached,
// nothing fails (what cannot be listed, read or parsed adds nothing), safe
// from any thread.
//
// A plugin's manifest may name further skill and command paths; only those
// inside the plugin's own folder are read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/value.hpp"
#include "corvane/protocol/agent.hpp"

namespace corvane::adapter_claude::commands {

// One installed plugin that applies to the working folder.
struct Plugin {
  std::string name;
  std::filesystem::path root;
  friend bool operator==(const Plugin&, const Plugin&) = default;
};

// The project's commands (nearest ".claude" first, names the user has left
// out), then the user's, then the plugins'; each part one command a name,
// sorted by name. `configuration` is Claude Code's configuration folder,
// `plugin_manifest` its installed_plugins.json.
std::vector<protocol::RuntimeCommand> discover(const std::filesystem::path& configuration,
                                               const std::filesystem::path& working_folder,
                                               const std::filesystem::path& plugin_manifest);

// The SHA-256, in lowercase hexadecimal, of the list's compact JSON: equal
// lists in equal order give equal fingerprints.
std::string fingerprint(const std::vector<protocol::RuntimeCommand>& commands);

// The plugins of the manifest that are not switched off in the
// configuration's settings.json and that have an installation for the
// working folder (a user one, or a project one at the folder or above),
// by name in byte order.
std::vector<Plugin> installed_plugins(const std::filesystem::path& configuration,
                                      const std::filesystem::path& working_folder,
                                      const std::filesystem::path& plugin_manifest);

// The skills of `folder`: each non-hidden subfolder's SKILL.md, named by the
// subfolder (after `prefix` and ":"). With `bundles`, a subfolder holding
// `.claude-plugin/plugin.json` is a bundle: its skills and commands are
// named and scoped by the subfolder's name.
void skills(const std::filesystem::path& folder, std::optional<std::string_view> prefix, std::string_view scope,
            bool bundles, std::vector<protocol::RuntimeCommand>& out);

// The commands of `folder`: every ".md" file in it and its non-hidden
// subfolders, subfolders first, named by the subfolders and the stem
// joined with ":".
void walk(const std::filesystem::path& folder, std::optional<std::string_view> prefix, std::string_view scope,
          std::vector<protocol::RuntimeCommand>& out);

// Adds the command `name` as its file's front matter describes it, unless
// the front matter hides it from the person or from the model.
void push(std::string name, std::string_view text, std::string_view scope, std::vector<protocol::RuntimeCommand>& out);

// The subfolders of `folder` (links followed), hidden ones left out, sorted.
std::vector<std::filesystem::path> directories(const std::filesystem::path& folder);

// The first command of each name, sorted by name in byte order.
std::vector<protocol::RuntimeCommand> one_per_name(std::vector<protocol::RuntimeCommand> commands);

// The paths a plugin's manifest gives under `member` (a text or an array of
// texts), each with its leading "./" taken off and joined to `root`; paths
// that would lead out of the plugin's folder are left out.
std::vector<std::filesystem::path> manifest_paths(const json::Value& manifest, std::string_view member,
                                                  const std::filesystem::path& root);

}  // namespace corvane::adapter_claude::commands
