// A computer that plugged a folder into this host, and its agent bridges, as
// the hub sees them: a `Machine` and `Bridge`s whose every operation is one
// ask through the plug session's `Asker`. A missing answer, or an answer of
// another kind than the ask takes, gives each operation's fixed fallback, so a
// silent computer reads as empty or unreadable and its bridges as
// unreachable; nothing here reports a transport failure or logs.
//
// Built by the plug session once the plug is told "plugged"; fixed from then
// on. Every asking operation of the contracts blocks for up to the answer
// time and is called on the blocking pool; the folder views the hub serves
// to clients have awaited twins that hold no thread while they wait. Safe
// from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/host/machine/asker.hpp"
#include "corvane/host_core/machine.hpp"
#include "corvane/plug/wire.hpp"

namespace corvane::host::machine {

// The reasons a machine gives for a directory it could not list, as the
// system-error text of `ListError`'s unreadable case.
enum class Unlisted { did_not_answer = 1, could_not_read };
std::error_code make_error_code(Unlisted reason);

class PluggedBridge final : public protocol::Bridge {
 public:
  // `index` is the bridge's position in the plug's hello, counted from 0.
  PluggedBridge(std::size_t index, const plug::PlugBridge& announced, std::shared_ptr<Asker> asker);

  // "unreachable", as a bridge whose machine did not answer.
  protocol::BridgeError silent() const;

  std::string debug() const override;
  std::string_view name() const override { return name_; }
  std::string address() const override { return address_; }
  bool owns_terminals() const override { return owns_terminals_; }
  std::expected<void, protocol::BridgeError> probe() override;
  bool can_start(const protocol::RuntimeId& runtime) const override;
  std::expected<protocol::Started, protocol::BridgeError> start(const protocol::StartRequest& request) override;
  std::expected<std::vector<protocol::BridgeSession>, protocol::BridgeError> sessions() override;
  std::expected<void, protocol::BridgeError> deliver(const protocol::SessionHandle& handle,
                                                     std::string_view text) override;
  // The plug reports its bridges' events in its own frames instead.
  void watch(Watcher watcher) override;
  void watch_sessions(std::vector<protocol::SessionHandle> handles) override;
  std::vector<std::string> report(const std::vector<protocol::RuntimeId>& runtimes) const override;

 private:
  const std::size_t index_;
  const std::string name_;
  const std::string address_;
  const bool owns_terminals_;
  const std::shared_ptr<Asker> asker_;
};

// What the plug said of itself in its hello, and where the host core put it.
struct PluggedFacts {
  protocol::MachineId id;  // as recorded by the host core
  std::string name;
  std::string folder;
  std::optional<std::string> repository;
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  protocol::ProjectId project;
};

class PluggedMachine final : public host_core::Machine {
 public:
  // One `PluggedBridge` per announced bridge, numbered in announcement order.
  PluggedMachine(PluggedFacts facts, std::shared_ptr<Asker> asker, const std::vector<plug::PlugBridge>& announced);

  const PluggedFacts& facts() const { return facts_; }
  const std::shared_ptr<Asker>& asker() const { return asker_; }

  std::string debug() const override;
  protocol::MachineId id() const override { return facts_.id; }
  std::string name() const override { return facts_.name; }
  bool lends_folder() const override { return true; }
  std::optional<std::string> workspace_dir() const override { return std::nullopt; }
  std::expected<protocol::DirectoryListing, protocol::ListError> list_directory(
      const std::optional<std::string>& path) override;
  std::vector<std::string> find_files(const std::string& folder, const std::string& query,
                                      std::size_t limit) override;
  protocol::FileView view_at(const std::string& path) override;
  protocol::FileView view(const protocol::FileContent& file) override;
  std::optional<std::vector<protocol::FileView>> settled_views(
      const std::vector<protocol::FileContent>& files) override;
  std::optional<protocol::GitWord> git_word(const std::string& folder) override;
  void watch_directories(std::set<std::string> directories) override;
  std::vector<std::shared_ptr<protocol::Bridge>> bridges() const override { return bridges_; }

  // The folder views again, awaited on the caller's executor: the same asks
  // and the same fallbacks.
  boost::asio::awaitable<std::expected<protocol::DirectoryListing, protocol::ListError>> list_directory_awaited(
      std::optional<std::string> path);
  boost::asio::awaitable<std::vector<std::string>> find_files_awaited(std::string folder, std::string query,
                                                                      std::size_t limit);
  boost::asio::awaitable<protocol::FileView> view_at_awaited(std::string path);
  boost::asio::awaitable<protocol::FileView> view_awaited(protocol::FileContent file);
  boost::asio::awaitable<std::optional<protocol::GitWord>> git_word_awaited(std::string folder);

 private:
  std::expected<protocol::DirectoryListing, protocol::ListError> listing_of(
      std::optional<plug::MachineAnswer> answer) const;

  const PluggedFacts facts_;
  const std::shared_ptr<Asker> asker_;
  const std::vector<std::shared_ptr<protocol::Bridge>> bridges_;
};

}  // namespace corvane::host::machine

template <>
struct std::is_error_code_enum<corvane::host::machine::Unlisted> : std::true_type {};
