// Git facts of a folder: its repository root, status word, file list,
// branch, upstream remote and uncommitted changes, each read by running the
// git command-line tool. Stateless and blocking (each call waits for git
// processes); safe to call from any number of threads at once. Every fact is
// optional: absent stands for every failure (git missing, failing, hung or
// too talkative, the folder missing or in no repository).
//
// Looking at a folder never runs a program the folder names: every git run
// goes through one invocation that leaves out the system's and the user's
// git settings and every GIT_ variable of this process, and sets over the
// repository's own settings no file system monitor, no hooks, no pager, no
// credential helper, no transport (so no ssh command) and every filter
// driver the repository defines (clean, smudge, process) emptied; diffs run
// without external diff programs and text conversions, and nothing looks
// into submodules' work trees, whose settings name drivers of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/protocol/views.hpp"

namespace corvane::folder::git {

// How git is started. The defaults are the system's; tests name another
// program or shorter limits.
struct Runner {
  // Looked up on PATH when it holds no "/".
  std::string program = "git";
  // A git run that outlives its limit is killed and counts as failed, so a
  // prompt, a lock or a dead network remote never holds its caller for long.
  std::chrono::milliseconds facts_limit = std::chrono::seconds(10);
  std::chrono::milliseconds diff_limit = std::chrono::seconds(60);
  // A git run that writes more than this to its output is killed and counts
  // as failed.
  std::size_t output_limit = 32 * 1024 * 1024;
};

// A repository look-up that could not be answered: git could not be
// started, or was killed at its time limit or output cap. Says nothing
// about the folder, unlike "in no repository".
struct Unanswered {
  std::string reason;
};

// Runs git in `folder` with `args` and returns what it wrote to standard
// output; absent when git cannot be started, exits with a failure status or
// outlives `limit` or its output cap. Through the safe invocation above.
std::optional<std::string> git(const std::filesystem::path& folder, std::span<const std::string> args,
                               std::chrono::milliseconds limit, const Runner& runner = {});
// The same under the runner's limit for facts.
std::optional<std::string> git(const std::filesystem::path& folder, std::span<const std::string> args,
                               const Runner& runner = {});

// The root of the main working tree of the outermost repository the folder
// belongs to: a submodule resolves to its superproject, a linked worktree to
// its main working tree, a bare repository to its git directory. None when
// the folder is in no repository; `Unanswered` when git could not tell.
std::expected<std::optional<std::filesystem::path>, Unanswered> repository(const std::filesystem::path& folder,
                                                                           const Runner& runner = {});

// The branch, the lines added and removed against HEAD under the folder,
// and a letter per changed or untracked file (keys relative to the folder).
// Absent only when the folder is in no work tree.
std::optional<protocol::GitWord> word(const std::filesystem::path& folder, const Runner& runner = {});

// Tracked files and untracked files no ignore rule excludes, relative to the
// folder, in git's order.
std::optional<std::vector<std::string>> files(const std::filesystem::path& folder, const Runner& runner = {});

// The short name of the checked-out branch; absent for a detached HEAD.
std::optional<std::string> branch(const std::filesystem::path& folder, const Runner& runner = {});

// The address of the upstream remote (or of "origin" when no upstream is
// set), as git prints it.
std::optional<std::string> remote(const std::filesystem::path& folder, const Runner& runner = {});

// The repository's whole uncommitted diff against HEAD, binary changes and
// new files included; absent when clean. Untracked, not ignored files under
// the folder are marked intent-to-add in a temporary copy of the index, so
// the diff shows them while the repository's own index stays untouched.
std::optional<std::string> changes(const std::filesystem::path& folder, const Runner& runner = {});

}  // namespace corvane::folder::git
