/*
 * Serves the machine the host itself runs on, where folders, files and git are reached directly.
 * Calls go straight to the folder library on the calling thread and return its result unchanged.
 * The one decision made here is which directory to list when no path is given.
 */
#include "corvane/host/local_machine.hpp"

#include <system_error>
#include <utility>

#include "corvane/file/unicode_text.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/folder/views.hpp"
#include "corvane/host/config.hpp"

namespace corvane::host {

LocalMachine::LocalMachine(std::string name, std::vector<std::shared_ptr<protocol::Bridge>> bridges,
                           std::optional<std::string> workspaces)
    : name_(std::move(name)), bridges_(std::move(bridges)), workspaces_(std::move(workspaces)) {}

std::string LocalMachine::debug() const {
  // Gives the number of bridges, not their names: a machine called desk with two bridges reads
  // LocalMachine { name: "desk", bridges: 2 }.
  return "LocalMachine { name: \"" + name_ + "\", bridges: " + std::to_string(bridges_.size()) + " }";
}

protocol::MachineId LocalMachine::id() const { return protocol::host_machine(); }

std::expected<protocol::DirectoryListing, protocol::ListError> LocalMachine::list_directory(
    const std::optional<std::string>& path) {
  // A given path never needs the home, so listing it works even where no home can be found.
  if (path) return folder::list_directory(*path);
  // The home is looked up on every call: `CORVANE_HOME_DIR` may change.
  const auto home = home_dir();
  // Without a home the caller gets an unreadable error carrying no_such_file_or_directory, not an
  // empty listing.
  if (!home) {
    return std::unexpected(protocol::ListError{protocol::ListError::Kind::unreadable, "this machine's home",
                                               std::make_error_code(std::errc::no_such_file_or_directory)});
  }
  return folder::list_directory(file::unicode_text::lossy_utf8(home->string()));
}

std::vector<std::string> LocalMachine::find_files(const std::string& folder, const std::string& query,
                                                  std::size_t limit) {
  return folder::find_files(folder, query, limit);
}

protocol::FileView LocalMachine::view_at(const std::string& path) { return folder::view_at(path); }

protocol::FileView LocalMachine::view(const protocol::FileContent& file) { return folder::view(file); }

std::optional<std::vector<protocol::FileView>> LocalMachine::settled_views(
    const std::vector<protocol::FileContent>& files) {
  return folder::settled_views(files);
}

std::optional<protocol::GitWord> LocalMachine::git_word(const std::string& folder) {
  return folder::git::word(folder);
}

void LocalMachine::watch_directories(std::set<std::string>) {}

}  // namespace corvane::host
