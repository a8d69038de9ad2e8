/*
 * Finds the skills a person can use from a project by walking several skill roots and reading the
 * front matter of each SKILL.md. `discover` decides the order of the roots, and the first skill of
 * a name wins, so that order is also the precedence. Directories are visited in sorted order,
 * which keeps both the winner and the fingerprint of the list the same from run to run. What
 * cannot be read is passed over without an error.
 */
#include "corvane/adapter_codex/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "corvane/file/content_hash.hpp"
#include "corvane/file/front_matter.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"

namespace corvane::adapter_codex::commands {
namespace {

namespace fs = std::filesystem;
namespace text = file::unicode_text;
using protocol::RuntimeCommand;

// The longest SKILL.md read: text a person writes is far shorter, and a
// longer file is never held whole.
constexpr std::uint64_t kLongestSkill = 4 << 20;

// The whole content of a regular file of at most `kLongestSkill` bytes that
// is valid UTF-8; none otherwise (a fifo in a SKILL.md's place is never
// waited on).
std::optional<std::string> utf8_file(const fs::path& path) {
  auto content = file::read_regular_file(path, kLongestSkill);
  if (!content || !*content || !text::is_valid_utf8(**content)) return std::nullopt;
  return std::move(**content);
}

// `skills` does not look for repeated names, so each root is gathered on its own and then filtered
// through `names`, which `discover` shares between all roots.
void add_root_skills(const fs::path& root, std::string_view scope, std::vector<RuntimeCommand>& found,
                     std::unordered_set<std::string>& names) {
  std::vector<RuntimeCommand> collected;
  skills(root, scope, 0, collected);
  for (RuntimeCommand& command : collected) {
    if (names.insert(command.name).second) found.push_back(std::move(command));
  }
}

}  // namespace

// `.git` may be a directory or a file, as in a linked worktree. The climb ends at the file
// system's root, which is its own parent, or at the empty parent of a relative path; the project
// itself is then the answer.
fs::path repository_root(const fs::path& project) {
  for (fs::path dir = project; !dir.empty();) {
    std::error_code ec;
    if (fs::exists(dir / ".git", ec)) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return project;
}

std::vector<RuntimeCommand> discover(const Roots& roots) {
  const fs::path repository = repository_root(roots.project);
  std::vector<RuntimeCommand> found;
  std::unordered_set<std::string> names;
  // Nearest directory first: with `.git` in /r and the project /r/a/b, this visits /r/a/b, /r/a
  // and /r. Without a repository, `repository` is the project and only that one directory is
  // visited.
  for (fs::path dir = roots.project; !dir.empty();) {
    add_root_skills(dir / ".agents" / "skills", "project", found, names);
    fs::path parent = dir.parent_path();
    if (dir == repository || parent == dir) break;
    dir = std::move(parent);
  }
  add_root_skills(repository / ".codex" / "skills", "project", found, names);
  add_root_skills(roots.home / ".agents" / "skills", "user", found, names);
  add_root_skills(roots.codex_home / "skills", "user", found, names);
  add_root_skills(roots.admin, "admin", found, names);
  return found;
}

void skills(const fs::path& directory, std::string_view scope, int depth, std::vector<RuntimeCommand>& into) {
  // Linked directories are followed, so this limit is also what ends a cycle of links.
  if (depth > deepest_skill_depth) return;
  for (const fs::path& sub : directories(directory)) {
    const auto content = utf8_file(sub / "SKILL.md");
    // Only a directory without a usable SKILL.md is searched further; nothing below a skill counts
    // as a skill of its own.
    if (!content) {
      skills(sub, scope, depth + 1, into);
      continue;
    }
    const FrontMatter about = front_matter(*content);
    std::string name;
    // A name that is absent or only white space gives way to the directory's name.
    if (const std::string_view given = about.name ? text::trim_white_space(*about.name) : ""; !given.empty()) {
      name = given;
    } else if (text::is_valid_utf8(sub.filename().native())) {
      name = sub.filename().native();
    } else {
      continue;
    }
    into.push_back(RuntimeCommand{
        .name = std::move(name),
        .description = about.description ? text::collapse_white_space(*about.description) : "",
        .hint = std::nullopt,
        .scope = std::string(scope),
    });
  }
}

std::vector<fs::path> directories(const fs::path& directory) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator entries(directory, ec);
  if (ec) return found;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path& path = entries->path();
    if (path.filename().native().starts_with('.')) continue;
    struct stat about {};
    // `stat` follows links, so a linked skill directory counts, while a broken link fails here and
    // is left out.
    if (::stat(path.c_str(), &about) == 0 && S_ISDIR(about.st_mode)) found.push_back(path);
  }
  std::ranges::sort(found, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return found;
}

FrontMatter front_matter(std::string_view content) {
  const auto entries = file::front_matter(content);
  FrontMatter about;
  if (const std::string* name = file::front_matter_value(entries, "name")) about.name = *name;
  if (const std::string* description = file::front_matter_value(entries, "description")) {
    about.description = *description;
  }
  return about;
}

std::string fingerprint(const std::vector<RuntimeCommand>& commands) {
  return file::hash(json::to_text(commands));
}

}  // namespace corvane::adapter_codex::commands
