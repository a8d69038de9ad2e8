// Folders: the projects of the in-process host that have a path on this
// computer, as the tray menu lists them, and adding a folder as a new project
// (a folder the host serves already is not created again).
//
// Both calls run on the host's runtime and take the host's lock only inside
// the hub's calls, never across two of them.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/app/menu.hpp"

namespace corvane::host {
class Hub;
}

namespace corvane::app::folders {

// Why a folder was not added: not a folder on this machine (the path as
// given, canonical or as the hub named it), or refused by the host (its text).
struct AddFolderError {
  enum class Kind { not_a_folder, refused };
  Kind kind = Kind::refused;
  std::string text;

  std::string message() const;
  friend bool operator==(const AddFolderError&, const AddFolderError&) = default;
};

// The host's folders in the host's project order; projects without a path
// are left out. Never fails.
boost::asio::awaitable<std::vector<menu::Folder>> folders(std::shared_ptr<corvane::host::Hub> hub);

// The name shown for a folder without one of its own: its last component, or
// the whole path when it has none; bytes that are not UTF-8 replaced.
std::string name_of(const std::filesystem::path& path);

// Whether two paths name the same folder, component by component (a trailing
// separator is no component).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The folder of `path`, made a project of the host unless the host serves
// it already (then nothing is created).
boost::asio::awaitable<std::expected<menu::Folder, AddFolderError>> add_folder(std::shared_ptr<corvane::host::Hub> hub,
                                                                              std::filesystem::path path);

}  // namespace corvane::app::folders
