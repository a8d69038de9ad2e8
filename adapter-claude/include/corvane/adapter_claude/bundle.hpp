// The skill bundle registration gives Claude Code: one skill,
// "build-component", laid out like a plugin (a manifest and the skill's
// SKILL.md) in its own folder under Claude Code's skills folder, both texts
// built into the program. Deciding whether that folder may be touched,
// writing the bundle, noticing copies the person edited, and removing it
// again without destroying such edits.
//
// Only the bundle's folder is ever written or removed: a bundle folder that
// is itself a symbolic link is refused, and a symbolic link found inside it
// is never followed (it is listed, not descended; a file is never
// written or deleted through one), and removal deletes only recorded files
// that lie under the bundle folder. Plain functions over the file system.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/adapter_claude/settings.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_claude::bundle {

// The bundle's name: its folder's and its manifest's "name", the one both
// Claude Code and our discovery put before the skill's name.
inline constexpr std::string_view bundle_name = "corvane";
inline constexpr std::string_view skill_name = "build-component";

// "corvane:build-component", as Claude Code lists the skill.
std::string display_name();

// A file of the bundle: its path relative to the bundle folder, its content.
struct BundleFile {
  std::string_view path;
  std::string_view content;
};

// The manifest `.claude-plugin/plugin.json`, then `skills/build-component/SKILL.md`.
const std::array<BundleFile, 2>& bundle_files();

// The SHA-256 of `bytes`, 64 lowercase hexadecimal digits.
std::string digest(std::string_view bytes);

// Every entry under `directory` that is not a directory, as paths relative
// to it, sorted component by component. A symbolic link is an entry of its
// own, never descended. What cannot be read adds nothing.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& directory);

// Whether the bundle folder may be written, and which bundle files the
// person edited since the last install.
struct Plan {
  bool ours = true;
  std::vector<std::filesystem::path> edited;
};

// Free when the folder holds nothing; ours when the record lists a file
// under it, or when it holds exactly the bundle's files with the bundle's
// content; never ours when it is a symbolic link or no folder. Edited: a recorded bundle file whose content now has another
// digest.
Plan plan_bundle(const std::optional<settings::Registration>& record, const settings::Paths& paths);

// Writes both files (through a temporary file each, replacing what is
// there), making their folders; refused when a folder on the way is a
// symbolic link or no folder. The files as written.
std::expected<std::vector<settings::WrittenFile>, protocol::AdapterError> write_bundle(
    const std::filesystem::path& bundle_dir);

// Deletes the recorded files (the bundle's own without a record) that lie
// under the bundle folder and still hold what was written; an edited one is
// kept with the note "left an edited copy: {}". Adds "skill {}" to the
// removed items when a file went, then prunes the empty folders. A failed
// deletion is the error.
std::expected<void, protocol::AdapterError> remove_bundle(const std::optional<settings::Registration>& record,
                                                          const settings::Paths& paths, settings::Removal& removal);

// The status line of the skill: "{registered:|missing:  } skill {} in {}",
// with " (edited since connect)" when a recorded file was edited.
std::string skill_line(const std::optional<settings::Registration>& record, const settings::Paths& paths);

// Removes every empty folder under `directory`, and the folder itself when
// it ends up empty; symbolic links are never followed, failures ignored.
void prune_empty(const std::filesystem::path& directory);

// Whether `path` lies strictly below `directory`, compared component by
// component after lexical normalisation (no ".." that climbs out), with no
// symbolic link at `directory` nor among the folders between them.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& directory);

}  // namespace corvane::adapter_claude::bundle
