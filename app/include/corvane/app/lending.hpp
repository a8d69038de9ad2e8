// Lending local folders to projects of the cloud workspace: the cloud's
// projects as its welcome lists them (`CloudProject`), the offers the tray
// menu makes to lend a folder to the cloud project of its repository
// (`Match`, `matches`), and how two repository addresses are found to name
// the same repository (`same_repository`). The lend itself is the account
// session's (`account::Session::lend`).
//
// Pure functions but `remote_of`, which runs git; all safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/protocol/ids.hpp"

namespace corvane::app::menu {
struct Folder;
}

namespace corvane::app::lending {

// A project of the cloud workspace.
struct CloudProject {
  protocol::ProjectId id;
  std::string name;
  std::optional<std::string> repository;
  friend bool operator==(const CloudProject&, const CloudProject&) = default;
};

// One offer: the local folder and its project, the cloud project and its
// name, and the folder's git remote.
struct Match {
  std::filesystem::path folder;
  std::string project;
  protocol::ProjectId cloud;
  std::string cloud_name;
  std::string remote;
  friend bool operator==(const Match&, const Match&) = default;
};

// The folder's git remote address as git gives it (the remote of the current
// branch's upstream, else "origin"); none when git fails, the folder is in
// no repository, or git prints nothing. Blocks while git runs.
std::optional<std::string> remote_of(const std::filesystem::path& folder);

// The key two repository addresses are compared by: trimmed; after "://"
// every ':' made '/', else only the first; only what follows the last '@';
// trailing '/' and every trailing ".git" removed; ASCII letters lower-cased.
// "https://host/Owner/Repo.git", "user@host:owner/repo.git" and
// "ssh://user@host/owner/repo/" all give "host/owner/repo".
std::string same_repository(std::string_view remote);

// One offer per folder, in the folders' order, for each folder with a remote
// whose key is not empty: the first cloud project, in the cloud's order,
// whose repository has the same key.
std::vector<Match> matches(const std::vector<std::pair<menu::Folder, std::optional<std::string>>>& folders,
                           const std::vector<CloudProject>& projects);

}  // namespace corvane::app::lending
