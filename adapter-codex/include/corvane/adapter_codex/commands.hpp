// The skills Codex offers for a project, reported to the host as the
// session's commands: directories holding a SKILL.md, looked up in the
// project's, the repository's, the user's, the Codex home's and the system's
// skill directories. Plain functions over the file system: nothing is
// cached, nothing fails (what cannot be read is left out), safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/protocol/agent.hpp"

namespace corvane::adapter_codex::commands {

// Where discovery starts.
struct Roots {
  std::filesystem::path codex_home;
  std::filesystem::path home;
  // The session's working directory.
  std::filesystem::path project;
  // The system-wide skill directory; tests point it elsewhere.
  std::filesystem::path admin = "/etc/codex/skills";
};

// What a SKILL.md's front matter says.
struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  friend bool operator==(const FrontMatter&, const FrontMatter&) = default;
};

// The deepest level below a skill root whose directories are searched: a
// SKILL.md lies at most four directories below its root.
inline constexpr int deepest_skill_depth = 3;

// The nearest of the project directory and its ancestors that holds an entry
// named ".git"; the project directory itself when none does.
std::filesystem::path repository_root(const std::filesystem::path& project);

// The skills of every root in order ("project": `.agents/skills` of the
// project and each ancestor up to the repository root, then the root's
// `.codex/skills`; "user": `.agents/skills` of the home, then `skills` of the
// Codex home; "admin": the system directory). A name already found (byte for
// byte) is not added again. In discovery order, not sorted.
std::vector<protocol::RuntimeCommand> discover(const Roots& roots);

// Appends the skills under `directory`, searched at `depth`: each
// subdirectory with a readable UTF-8 SKILL.md is a skill and is not searched
// further; the others are searched one level deeper.
void skills(const std::filesystem::path& directory, std::string_view scope, int depth,
            std::vector<protocol::RuntimeCommand>& into);

// The subdirectories of `directory` (symbolic links to directories count),
// names beginning with "." left out, in byte order of their names; names
// that are not UTF-8 stay. None when it cannot be listed.
std::vector<std::filesystem::path> directories(const std::filesystem::path& directory);

// The `name` and `description` of the front matter that opens a SKILL.md
// (file::front_matter; a key given twice takes the later value).
FrontMatter front_matter(std::string_view text);

// The SHA-256, in lowercase hexadecimal, of the list's compact JSON: equal
// lists in equal order give equal fingerprints.
std::string fingerprint(const std::vector<protocol::RuntimeCommand>& commands);

}  // namespace corvane::adapter_codex::commands
