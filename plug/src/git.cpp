/*
 * Asks the git program about a folder and turns its answers into values. Each query goes through
 * git(), which gives output only when git exits with 0, so a program that cannot start, a passed
 * time limit and a git error look the same to callers. word() first makes sure there is a working
 * tree, then fills one GitWord step by step; a failed count or status leaves its part as it was.
 */
#include "corvane/plug/git.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "process.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace corvane::plug::git {
namespace fs = std::filesystem;
namespace {

using Args = std::vector<std::string>;

// At most this many passes of looking for an outer repository.
constexpr int kRepositoryPasses = 16;

// Settings that keep a repository's configuration from starting programs.
const Args kSafeSettings = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};

// The first keeps a status query from taking the index lock just to refresh the index, the second
// keeps messages untranslated, and the third makes git fail instead of asking for credentials.
const std::pair<std::string, std::string> kEnvironment[] = {
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"LC_ALL", "C"},
    {"GIT_TERMINAL_PROMPT", "0"},
};

std::optional<std::string> run_text(const fs::path& folder, const Args& args, const Runner& runner) {
  std::optional<std::string> out = git(folder, args, runner);
  if (!out) return std::nullopt;
  return text::lossy_utf8(*out);
}

// Fits answers of one value. A status listing must not be trimmed, because its first record may
// begin with a space that is a status column.
std::optional<std::string> run_trimmed(const fs::path& folder, const Args& args, const Runner& runner) {
  std::optional<std::string> out = run_text(folder, args, runner);
  if (!out) return std::nullopt;
  return std::string(text::trim(*out));
}

using paths::canonical_or_same;
using paths::components;

// The path with its last component removed (empty when it has none).
fs::path parent_of(const std::vector<fs::path>& parts) {
  fs::path out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out /= parts[i];
  return out;
}

// The superproject's folder when `common` is a submodule's git directory kept
// in "<superproject>/.git/modules/...".
std::optional<fs::path> superproject_of_modules(const std::vector<fs::path>& parts) {
  // The first match wins, so a submodule nested in another, /w/app/.git/modules/a/modules/b, leads
  // straight to /w/app.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == ".git" && parts[i + 1] == "modules") {
      if (i == 0) return std::nullopt;
      fs::path super;
      for (std::size_t j = 0; j < i; ++j) super /= parts[j];
      if (super.empty()) return std::nullopt;
      return super;
    }
  }
  return std::nullopt;
}

// `path` relative to `prefix`, compared component by component; absent when
// it does not lie under it.
std::optional<std::string> strip_prefix(std::string_view path, const std::vector<fs::path>& prefix) {
  const std::vector<fs::path> parts = components(fs::path(std::string(path)));
  if (parts.size() < prefix.size()) return std::nullopt;
  // Under the prefix "sub", "sub/a/b.txt" gives "a/b.txt" while "subway/x" is absent; a path equal
  // to the prefix gives an empty string.
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (parts[i] != prefix[i]) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = prefix.size(); i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i].string();
  }
  return out;
}

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> count_of(std::string_view field) {
  // from_chars takes no plus sign, so it is dropped first. The "-" that numstat prints for a
  // binary file is no number and yields absent.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // Rejects leftovers such as "12x" and values past 4294967295.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // Comparing with max - a cannot wrap: for a = 4294967290 and b = 10 the room is 5, so the result
  // is the maximum.
  return b > max - a ? max : a + b;
}

// Gives one piece more than there are separators, so even empty text yields one empty piece. The
// views point into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

protocol::GitLetter letter_of(char x, char y) {
  using protocol::GitLetter;
  if (x == '?') {
    if (y == '?') return GitLetter::untracked;
    if (y == 'D') return GitLetter::deleted;
    return GitLetter::modified;
  }
  // Deletion is tested before the other index letters, so "AD" is deleted while "AM" is added.
  if (x == 'D' || y == 'D') return GitLetter::deleted;
  if (x == 'A') return GitLetter::added;
  if (x == 'R' || x == 'C') return GitLetter::renamed;
  return GitLetter::modified;
}

std::string branch_of_word(const fs::path& folder, const Runner& runner) {
  if (auto name = run_trimmed(folder, {"rev-parse", "--abbrev-ref", "HEAD"}, runner)) return *name;
  // Before the first commit rev-parse cannot resolve HEAD, but symbolic-ref can still name the
  // branch. On a detached HEAD the first call already answers "HEAD".
  if (auto name = run_trimmed(folder, {"symbolic-ref", "--short", "HEAD"}, runner)) return *name;
  return "HEAD";
}

void count_lines(const fs::path& folder, const Runner& runner, protocol::GitWord& word) {
  // Comparing with HEAD counts staged and unstaged edits together.
  const std::optional<std::string> numstat = run_text(
      folder, {"diff", "--no-ext-diff", "--no-textconv", "--numstat", "HEAD", "--", "."}, runner);
  if (!numstat) return;
  std::vector<std::string_view> lines = split(*numstat, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> fields = split(line, '\t');
    if (auto added = count_of(fields[0])) word.added = saturating_add(word.added, *added);
    if (fields.size() > 1) {
      if (auto removed = count_of(fields[1])) word.removed = saturating_add(word.removed, *removed);
    }
  }
}

void list_changed(const fs::path& folder, const fs::path& top, const Runner& runner, protocol::GitWord& word) {
  // Status paths start at the top folder, while the keys start at `folder`: with top /w/app and
  // folder /w/app/lib the prefix is "lib", and "lib/a.c" becomes "a.c". Both go through the same
  // step so that a symbolic link does not hide the match.
  const fs::path canonical_folder = canonical_or_same(folder);
  const fs::path canonical_top = canonical_or_same(top);
  std::vector<fs::path> prefix;
  if (auto relative = strip_prefix(canonical_folder.string(), components(canonical_top))) {
    prefix = components(fs::path(*relative));
  }

  const std::optional<std::string> status = run_text(
      folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."}, runner);
  if (!status) return;
  const std::vector<std::string_view> pieces = split(*status, '\0');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // A record is two status letters, a space and a path, hence at least four characters; this
    // also skips the empty piece after the last NUL.
    if (piece.size() < 4) continue;
    const char x = piece[0];
    const char y = piece[1];
    if (x == 'R' || x == 'C') {
      // The next non-empty piece is the path it came from.
      std::size_t from = i + 1;
      while (from < pieces.size() && pieces[from].empty()) ++from;
      // Steps over the old path, which would otherwise be read as a record of its own.
      i = from;
    }
    std::optional<std::string> key = strip_prefix(piece.substr(3), prefix);
    if (!key) continue;
    word.files.insert_or_assign(std::move(*key), letter_of(x, y));
  }
}

}  // namespace

std::optional<std::string> git(const fs::path& folder, std::span<const std::string> args,
                               std::chrono::milliseconds limit, const Runner& runner) {
  // git takes an empty "-C" as no folder at all and would answer for this
  // process's working directory.
  if (folder.empty()) return std::nullopt;
  // -c and -C are options of git itself and must come before the subcommand in `args`.
  Args all = kSafeSettings;
  all.push_back("-C");
  all.push_back(folder.string());
  all.insert(all.end(), args.begin(), args.end());
  std::optional<process::Outcome> outcome = process::run(runner.program, all, kEnvironment, limit);
  if (!outcome || !outcome->exited_zero) return std::nullopt;
  return std::move(outcome->output);
}

std::optional<std::string> git(const fs::path& folder, std::span<const std::string> args, const Runner& runner) {
  return git(folder, args, runner.facts_limit, runner);
}

std::optional<fs::path> repository(const fs::path& folder, const Runner& runner) {
  fs::path current = folder;
  for (int pass = 0; pass < kRepositoryPasses; ++pass) {
    // Linked worktrees share the common directory, so they resolve to the main repository.
    std::optional<std::string> common_text = run_trimmed(current, {"rev-parse", "--git-common-dir"}, runner);
    if (!common_text) return std::nullopt;
    fs::path common(*common_text);
    // git answers relative to the folder -C gave it, for example ".git".
    if (common.is_relative()) common = current / common;
    common = canonical_or_same(common);
    const std::vector<fs::path> parts = components(common);

    if (std::optional<fs::path> super = superproject_of_modules(parts)) {
      current = *super;
      continue;
    }
    // Catches a submodule whose git directory lies outside .git/modules; git prints nothing when
    // there is no superproject.
    std::optional<std::string> super =
        run_trimmed(current, {"rev-parse", "--show-superproject-working-tree"}, runner);
    if (super && !super->empty()) {
      current = *super;
      continue;
    }
    // /w/app/.git gives /w/app; a bare repository such as /w/app.git is returned as is.
    if (!parts.empty() && parts.back() == ".git") return parent_of(parts);
    return common;
  }
  return std::nullopt;
}

std::optional<protocol::GitWord> word(const fs::path& folder, const Runner& runner) {
  std::optional<std::string> top = run_trimmed(folder, {"rev-parse", "--show-toplevel"}, runner);
  if (!top) return std::nullopt;
  protocol::GitWord word;
  word.branch = branch_of_word(folder, runner);
  count_lines(folder, runner, word);
  list_changed(folder, fs::path(*top), runner, word);
  return word;
}

std::optional<std::vector<std::string>> files(const fs::path& folder, const Runner& runner) {
  // Tracked files plus untracked ones that are not ignored; NUL separators leave unusual names
  // unquoted.
  std::optional<std::string> listing =
      run_text(folder, {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", "."}, runner);
  if (!listing) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view piece : split(*listing, '\0')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::optional<std::string> branch(const fs::path& folder, const Runner& runner) {
  // Fails on a detached HEAD, so the result is absent there, where word() reports "HEAD".
  std::optional<std::string> name = run_trimmed(folder, {"symbolic-ref", "--short", "HEAD"}, runner);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> remote(const fs::path& folder, const Runner& runner) {
  std::string name = "origin";
  if (auto upstream = run_trimmed(folder, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}, runner)) {
    // "fork/main" gives "fork"; without an upstream the name stays "origin".
    name = upstream->substr(0, upstream->find('/'));
  }
  std::optional<std::string> address = run_trimmed(folder, {"remote", "get-url", name}, runner);
  if (!address || address->empty()) return std::nullopt;
  return address;
}

std::optional<std::string> changes(const fs::path& folder, const Runner& runner) {
  // Marks untracked files as intended additions, so that the diff shows them as new files. This
  // writes to the repository's index.
  const Args mark = {"add", "-N", "--", "."};
  if (!git(folder, mark, runner.diff_limit, runner)) return std::nullopt;
  const Args diff = {"diff", "--no-ext-diff", "--no-textconv", "HEAD", "--binary"};
  std::optional<std::string> out = git(folder, diff, runner.diff_limit, runner);
  if (!out) return std::nullopt;
  std::string text = text::lossy_utf8(*out);
  // An absent result can mean no changes as well as a failed git call.
  if (text::trim(text).empty()) return std::nullopt;
  return text;
}

}  // namespace corvane::plug::git
