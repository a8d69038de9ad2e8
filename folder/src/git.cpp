#include "corvane/folder/git.hpp"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "corvane/process/process.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace corvane::folder::git {
namespace fs = std::filesystem;
namespace {

using Args = std::vector<std::string>;

// At most this many passes of looking for an outer repository.
constexpr int kRepositoryPasses = 16;

// Why a run gave no output: git ran and failed (itself an answer, such as
// "in no repository"), or no answer could be had.
struct Missed {
  bool answered = true;
  std::string reason;
};
using Ran = std::expected<std::string, Missed>;

// What every git run is given, whatever the folder. The process's own GIT_
// variables go (GIT_DIR, GIT_EXTERNAL_DIFF, GIT_SSH_COMMAND, trace targets);
// neither the system's nor the user's settings are read; settings given this
// way win over the repository's own.
const std::vector<std::pair<std::string, std::string>> kEnvironment = {
    {"LC_ALL", "C"},
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_CONFIG_NOSYSTEM", "1"},
    {"GIT_CONFIG_GLOBAL", "/dev/null"},
    {"GIT_ATTR_NOSYSTEM", "1"},
    {"GIT_PAGER", "cat"},
    {"GIT_ASKPASS", ""},
};
const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"core.pager", "cat"},
    {"credential.helper", ""},
    {"protocol.allow", "never"},
    {"gc.auto", "0"},
    {"maintenance.auto", "false"},
};

// The filter drivers among the names of settings git lists, NUL-separated:
// "filter.<driver>.<key>". A key holds no dot, so the driver is everything
// between the first dot and the last: it may hold dots, or be empty ("[filter
// \"\"]", which an attribute "filter=" with no value selects). A name with
// one dot ("filter.clean") names no driver, and git runs nothing for it.
std::vector<std::string> drivers_in(std::string_view names) {
  std::vector<std::string> drivers;
  while (!names.empty()) {
    const std::size_t end = std::min(names.find('\0'), names.size());
    const std::string_view name = names.substr(0, end);
    names.remove_prefix(std::min(end + 1, names.size()));
    const std::size_t first = name.find('.');
    const std::size_t last = name.rfind('.');
    if (first == std::string_view::npos || last == first) continue;
    std::string driver(name.substr(first + 1, last - first - 1));
    if (std::ranges::find(drivers, driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
  return drivers;
}

// One folder's safe invocation: the settings above, and every filter driver
// of the folder's repository emptied and made optional, its names asked of
// git first (through the same invocation, which runs no filter). Everything
// else is turned off whatever its name: external diffs and text conversions
// by the diff commands' own switches, hooks, the monitor and the pager by
// the settings above, merge drivers and helpers by never merging or dialling.
// Filters alone have no such switch: the repository's attributes choose them,
// by the name of a driver its settings (and the files they include) define.
class Invocation {
 public:
  static std::expected<Invocation, Missed> at(const fs::path& folder, const Runner& runner) {
    Invocation invocation(folder, runner, kSettings);
    const Args list = {"config", "--includes", "-z", "--name-only", "--get-regexp", "^filter\\."};
    Ran names = invocation.run(list, runner.facts_limit);
    // Without such settings (or outside a repository) git lists nothing and fails.
    if (!names && !names.error().answered) return std::unexpected(std::move(names.error()));
    if (names) {
      for (const std::string& driver : drivers_in(*names)) {
        for (const char* key : {"clean", "smudge", "process"}) {
          invocation.settings_.emplace_back("filter." + driver + "." + key, "");
        }
        invocation.settings_.emplace_back("filter." + driver + ".required", "false");
      }
    }
    return invocation;
  }

  // `extra` goes over the variables above (a temporary index, say).
  Ran run(const Args& args, std::chrono::milliseconds limit,
          const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    process::Command command{.program = runner_.program};
    command.args = {"-C", folder_.string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.dropped = {"GIT_"};
    command.set = kEnvironment;
    // Given as variables, so that no driver's name is ever parsed as part of a command line.
    command.set.emplace_back("GIT_CONFIG_COUNT", std::to_string(settings_.size()));
    for (std::size_t i = 0; i < settings_.size(); ++i) {
      command.set.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), settings_[i].first);
      command.set.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), settings_[i].second);
    }
    command.set.insert(command.set.end(), extra.begin(), extra.end());
    auto finished = process::run(command, process::Limits{.time = limit, .output = runner_.output_limit});
    if (!finished) return std::unexpected(Missed{false, std::move(finished.error().message)});
    if (!finished->exit.success()) return std::unexpected(Missed{true, "git failed"});
    return std::move(finished->output);
  }

  // The same under the runner's limit for facts, read as text.
  std::optional<std::string> text(const Args& args) const {
    Ran out = run(args, runner_.facts_limit);
    if (!out) return std::nullopt;
    return text::lossy_utf8(*out);
  }

  std::optional<std::string> trimmed(const Args& args) const {
    std::optional<std::string> out = text(args);
    if (!out) return std::nullopt;
    return std::string(text::trim_ascii_white_space(*out));
  }

 private:
  Invocation(fs::path folder, const Runner& runner, std::vector<std::pair<std::string, std::string>> settings)
      : folder_(std::move(folder)), runner_(runner), settings_(std::move(settings)) {}

  fs::path folder_;
  const Runner& runner_;
  std::vector<std::pair<std::string, std::string>> settings_;
};

// The folder's invocation; none for a folder that names no folder (git takes
// an empty "-C" as no folder at all and would answer for this process's
// working directory) or when git could not be asked.
std::optional<Invocation> invocation_at(const fs::path& folder, const Runner& runner) {
  if (folder.empty()) return std::nullopt;
  auto invocation = Invocation::at(folder, runner);
  if (!invocation) return std::nullopt;
  return std::move(*invocation);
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
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return b > max - a ? max : a + b;
}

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
  if (x == 'D' || y == 'D') return GitLetter::deleted;
  if (x == 'A') return GitLetter::added;
  if (x == 'R' || x == 'C') return GitLetter::renamed;
  return GitLetter::modified;
}

std::string branch_of_word(const Invocation& git) {
  if (auto name = git.trimmed({"rev-parse", "--abbrev-ref", "HEAD"})) return *name;
  if (auto name = git.trimmed({"symbolic-ref", "--short", "HEAD"})) return *name;
  return "HEAD";
}

void count_lines(const Invocation& git, protocol::GitWord& word) {
  const std::optional<std::string> numstat = git.text(
      {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--numstat", "HEAD", "--", "."});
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

void list_changed(const Invocation& git, const fs::path& folder, const fs::path& top, protocol::GitWord& word) {
  const fs::path canonical_folder = canonical_or_same(folder);
  const fs::path canonical_top = canonical_or_same(top);
  std::vector<fs::path> prefix;
  if (auto relative = strip_prefix(canonical_folder.string(), components(canonical_top))) {
    prefix = components(fs::path(*relative));
  }

  const std::optional<std::string> status =
      git.text({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty", "--", "."});
  if (!status) return;
  const std::vector<std::string_view> pieces = split(*status, '\0');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.size() < 4) continue;
    const char x = piece[0];
    const char y = piece[1];
    if (x == 'R' || x == 'C') {
      // The next non-empty piece is the path it came from.
      std::size_t from = i + 1;
      while (from < pieces.size() && pieces[from].empty()) ++from;
      i = from;
    }
    std::optional<std::string> key = strip_prefix(piece.substr(3), prefix);
    if (!key) continue;
    word.files.insert_or_assign(std::move(*key), letter_of(x, y));
  }
}

// A copy of a repository's index in a private temporary folder, removed with
// the object. Move-only.
class ScratchIndex {
 public:
  // None when git cannot name the index or the copy cannot be made. A
  // repository without an index yet gets none either: git then starts empty.
  static std::optional<ScratchIndex> copy_of(const Invocation& git, const fs::path& folder) {
    std::optional<std::string> named = git.trimmed({"rev-parse", "--git-path", "index"});
    if (!named || named->empty()) return std::nullopt;
    fs::path original(*named);
    if (original.is_relative()) original = folder / original;
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::string pattern = (temporary / "corvane-index-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    ScratchIndex index{fs::path(pattern)};
    if (!fs::exists(original, ec)) return ec ? std::nullopt : std::optional<ScratchIndex>(std::move(index));
    if (!fs::copy_file(original, index.path(), ec)) return std::nullopt;
    // git trusts the stat data of entries older than the index file itself;
    // a copy made now would hide a same-size change made in the second the
    // original index was written.
    fs::last_write_time(index.path(), fs::last_write_time(original, ec), ec);
    if (ec) return std::nullopt;
    return index;
  }

  ScratchIndex(ScratchIndex&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  ScratchIndex& operator=(ScratchIndex&&) = delete;
  ScratchIndex(const ScratchIndex&) = delete;
  ~ScratchIndex() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  fs::path path() const { return folder_ / "index"; }

 private:
  explicit ScratchIndex(fs::path folder) : folder_(std::move(folder)) {}
  fs::path folder_;
};

}  // namespace

std::optional<std::string> git(const fs::path& folder, std::span<const std::string> args,
                               std::chrono::milliseconds limit, const Runner& runner) {
  auto git = invocation_at(folder, runner);
  if (!git) return std::nullopt;
  Ran out = git->run(Args(args.begin(), args.end()), limit);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<std::string> git(const fs::path& folder, std::span<const std::string> args, const Runner& runner) {
  return git(folder, args, runner.facts_limit, runner);
}

std::expected<std::optional<fs::path>, Unanswered> repository(const fs::path& folder, const Runner& runner) {
  fs::path current = folder;
  for (int pass = 0; pass < kRepositoryPasses; ++pass) {
    if (current.empty()) return std::nullopt;
    auto git = Invocation::at(current, runner);
    if (!git) return std::unexpected(Unanswered{std::move(git.error().reason)});
    Ran common_text = git->run({"rev-parse", "--git-common-dir"}, runner.facts_limit);
    if (!common_text) {
      if (!common_text.error().answered) return std::unexpected(Unanswered{std::move(common_text.error().reason)});
      return std::nullopt;
    }
    fs::path common(std::string(text::trim_ascii_white_space(text::lossy_utf8(*common_text))));
    if (common.is_relative()) common = current / common;
    common = canonical_or_same(common);
    const std::vector<fs::path> parts = components(common);

    if (std::optional<fs::path> super = superproject_of_modules(parts)) {
      current = *super;
      continue;
    }
    std::optional<std::string> super = git->trimmed({"rev-parse", "--show-superproject-working-tree"});
    if (super && !super->empty()) {
      current = *super;
      continue;
    }
    if (!parts.empty() && parts.back() == ".git") return parent_of(parts);
    return common;
  }
  return std::nullopt;
}

std::optional<protocol::GitWord> word(const fs::path& folder, const Runner& runner) {
  auto git = invocation_at(folder, runner);
  if (!git) return std::nullopt;
  std::optional<std::string> top = git->trimmed({"rev-parse", "--show-toplevel"});
  if (!top) return std::nullopt;
  protocol::GitWord word;
  word.branch = branch_of_word(*git);
  count_lines(*git, word);
  list_changed(*git, folder, fs::path(*top), word);
  return word;
}

std::optional<std::vector<std::string>> files(const fs::path& folder, const Runner& runner) {
  auto git = invocation_at(folder, runner);
  if (!git) return std::nullopt;
  std::optional<std::string> listing = git->text({"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", "."});
  if (!listing) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view piece : split(*listing, '\0')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::optional<std::string> branch(const fs::path& folder, const Runner& runner) {
  auto git = invocation_at(folder, runner);
  if (!git) return std::nullopt;
  std::optional<std::string> name = git->trimmed({"symbolic-ref", "--short", "HEAD"});
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> remote(const fs::path& folder, const Runner& runner) {
  auto git = invocation_at(folder, runner);
  if (!git) return std::nullopt;
  std::string name = "origin";
  if (auto upstream = git->trimmed({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"})) {
    name = upstream->substr(0, upstream->find('/'));
  }
  std::optional<std::string> address = git->trimmed({"remote", "get-url", name});
  if (!address || address->empty()) return std::nullopt;
  return address;
}

std::optional<std::string> changes(const fs::path& folder, const Runner& runner) {
  auto git = invocation_at(folder, runner);
  if (!git) return std::nullopt;
  // Submodules are left out: adding one has git look into its work tree,
  // whose own settings name filters of their own.
  const Ran staged = git->run({"ls-files", "-z", "--stage", "--", "."}, runner.facts_limit);
  if (!staged) return std::nullopt;
  Args mark = {"add", "-N", "--", "."};
  for (std::string_view entry : split(*staged, '\0')) {
    const std::size_t tab = entry.find('\t');
    if (entry.starts_with("160000 ") && tab != std::string_view::npos) {
      mark.push_back(":(exclude,literal)" + std::string(entry.substr(tab + 1)));
    }
  }
  // New files are marked in a copy of the index: the person's own index,
  // and so what they staged, stays exactly as it was.
  std::optional<ScratchIndex> index = ScratchIndex::copy_of(*git, folder);
  if (!index) return std::nullopt;
  const std::vector<std::pair<std::string, std::string>> scratch = {{"GIT_INDEX_FILE", index->path().string()}};
  if (!git->run(mark, runner.diff_limit, scratch)) return std::nullopt;
  Ran out = git->run({"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "HEAD", "--binary"},
                     runner.diff_limit, scratch);
  if (!out) return std::nullopt;
  std::string text = text::lossy_utf8(*out);
  if (text::trim_ascii_white_space(text).empty()) return std::nullopt;
  return text;
}

}  // namespace corvane::folder::git
