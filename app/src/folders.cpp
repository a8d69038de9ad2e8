/*
 * Lists the hub's projects that have a folder, and adds a project for a folder the person picks.
 * `add_folder` resolves the path, looks for it among what `folders` lists, and only then reads its
 * repository and has the hub create a project. File system and git work goes through
 * `run_blocking`, since it can block. Paths are compared as paths, and turned into UTF-8 only for
 * names, messages and the hub's records.
 */
#include "corvane/app/folders.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "corvane/async/blocking.hpp"
#include "corvane/async/frames.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/projects.hpp"
#include "corvane/json/utf8.hpp"

namespace corvane::app::folders {

namespace {

using corvane::host::Hub;

// What the file system says of a path the person gave.
struct Looked {
  std::filesystem::path canonical;
  bool directory = false;
};

// What a new project for a folder is made of.
struct Made {
  std::string name;
  std::optional<std::string> repository;
  std::string path;
};

// Nothing comes back when the path cannot be resolved, as when it does not exist; a path that
// resolves to a file comes back with `directory` false, so the caller can name the resolved path
// in its refusal.
std::optional<Looked> look_at(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  const bool directory = std::filesystem::is_directory(canonical, ec);
  return Looked{std::move(canonical), directory && !ec};
}

// A folder without a repository, or one whose repository could not be read, still makes a project,
// just without that field.
Made make(const std::filesystem::path& canonical, const folder::git::Runner& git) {
  Made made{.name = name_of(canonical), .repository = std::nullopt, .path = json::lossy_utf8(canonical.native())};
  if (auto root = folder::git::repository(canonical, git); root && *root) {
    made.repository = json::lossy_utf8((*root)->native());
  }
  return made;
}

}  // namespace

// `text` is only the path for `not_a_folder`, and the whole message otherwise.
std::string AddFolderError::message() const {
  return kind == Kind::not_a_folder ? text + " is not a folder on this machine" : text;
}

CORVANE_COROUTINE_FRAMES_BEGIN

boost::asio::awaitable<std::vector<menu::Folder>> folders(std::shared_ptr<Hub> hub) {
  std::vector<menu::Folder> listed;
  for (auto& record : co_await hub->projects().records()) {
    if (!record.path) continue;
    std::filesystem::path path(*record.path);
    auto name = record.name ? std::move(*record.name) : name_of(path);
    listed.push_back(menu::Folder{.project = std::move(record.id), .name = std::move(name), .path = std::move(path)});
  }
  co_return listed;
}

std::string name_of(const std::filesystem::path& path) {
  // The last component that names something: "a/b/" and "a/b/." end in "b".
  std::optional<std::filesystem::path> last;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") last = part;
  }
  // With no naming component the whole path serves as the name: "/" stays "/", and "a/.." stays
  // "a/..".
  if (!last || *last == ".." || *last == path.root_directory()) return json::lossy_utf8(path.native());
  return json::lossy_utf8(last->native());
}

// Compares component by component without asking the file system. Empty components are skipped, so
// "a/b/" equals "a/b", but "a/./b" does not, nor does a link equal its target.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto next = [](std::filesystem::path::const_iterator at, std::filesystem::path::const_iterator end) {
    while (at != end && at->empty()) ++at;
    return at;
  };
  auto i = next(a.begin(), a.end());
  auto j = next(b.begin(), b.end());
  while (i != a.end() && j != b.end()) {
    if (*i != *j) return false;
    i = next(++i, a.end());
    j = next(++j, b.end());
  }
  return i == a.end() && j == b.end();
}

boost::asio::awaitable<std::expected<menu::Folder, AddFolderError>> add_folder(std::shared_ptr<Hub> hub,
                                                                              std::filesystem::path path) {
  using Kind = AddFolderError::Kind;
  // The lambda takes a copy, as `path` is still needed for the refusal's text.
  auto look = [path] { return look_at(path); };
  auto looked = co_await async::run_blocking(hub->blocking, "the folder could not be looked at", std::move(look));
  if (!looked || !*looked) co_return std::unexpected(AddFolderError{Kind::not_a_folder, json::lossy_utf8(path.native())});
  // Only the path is moved out; `directory` is still read below.
  const auto canonical = std::move((*looked)->canonical);
  if (!(*looked)->directory) {
    co_return std::unexpected(AddFolderError{Kind::not_a_folder, json::lossy_utf8(canonical.native())});
  }

  // A folder already listed is given back as it is, so adding it twice makes no second project.
  for (auto& folder : co_await folders(hub)) {
    if (same_folder(folder.path, canonical)) co_return std::move(folder);
  }

  auto describe = [canonical, git = hub->projects().git] { return make(canonical, git); };
  auto made = co_await async::run_blocking(hub->blocking, "the folder's repository could not be read",
                                           std::move(describe));
  if (!made) co_return std::unexpected(AddFolderError{Kind::refused, made.error().message});
  auto created = co_await hub->projects().create(made->name, made->path, made->repository);
  if (!created) {
    // A reason held as a string is taken for the refused path, which `message` completes into a
    // sentence.
    if (const auto* named = std::get_if<std::string>(&created.error().reason)) {
      co_return std::unexpected(AddFolderError{Kind::not_a_folder, *named});
    }
    co_return std::unexpected(AddFolderError{Kind::refused, created.error().message()});
  }
  // The path returned is the resolved one, not `made->path`, whose conversion to UTF-8 may have
  // lost bytes.
  co_return menu::Folder{.project = created->project, .name = std::move(made->name), .path = canonical};
}

CORVANE_COROUTINE_FRAMES_END

}  // namespace corvane::app::folders
