// `FolderViews`: what clients and agents read of the folders of this computer
// and of plugged machines: file search, a file's view (by its path, or by the
// file card that shows it), directory listings and a folder's git word.
//
// Each runs one machine operation on the hub's blocking pool, or awaits it
// from a plugged computer without holding a thread. None fails for a
// transport reason: a machine call that dies gives a fixed fallback. The only
// error is a machine that is neither this computer nor plugged in.
//
// One per hub, made with it and living as long as it (`Hub::folder_views`);
// not copyable. Safe on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/host_core/machine.hpp"
#include "corvane/protocol/content.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/views.hpp"

namespace corvane::host {

class Hub;

class FolderViews {
 public:
  // `hub` owns the service and outlives it.
  explicit FolderViews(Hub& hub) : hub_(hub) {}
  FolderViews(const FolderViews&) = delete;
  FolderViews& operator=(const FolderViews&) = delete;

  // The machine that reads the card's file; none when it is not reachable.
  std::shared_ptr<host_core::Machine> reader_for(const protocol::FileContent& content) const;
  // Tracked files under the folder that match the query, best first.
  boost::asio::awaitable<std::expected<std::vector<std::string>, host_core::MachineError>> find_files(
      std::optional<protocol::MachineId> machine, std::string folder, std::string query, std::size_t limit);
  // The file at the path, its text kept as a blob.
  boost::asio::awaitable<std::expected<protocol::FileView, host_core::MachineError>> file_view_at(
      std::optional<protocol::MachineId> machine, std::string path);
  // The view of the first file card of that id in host order, noted as the
  // card's served hash and kept as a blob; none without such a card.
  boost::asio::awaitable<std::expected<std::optional<protocol::FileView>, host_core::MachineError>> file_view(
      protocol::ObjectId object);
  // The entries of a directory; no path lists the machine's home.
  boost::asio::awaitable<std::expected<protocol::DirectoryListing, host_core::MachineError>> list_directory(
      std::optional<protocol::MachineId> machine, std::optional<std::string> path);
  // The folder's git word, noted as its known git state.
  boost::asio::awaitable<std::expected<std::optional<protocol::GitWord>, host_core::MachineError>> git_word(
      std::optional<protocol::MachineId> machine, std::string folder);

 private:
  Hub& hub_;
};

}  // namespace corvane::host
