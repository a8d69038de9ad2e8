// `LocalMachine`: the computer that runs the host, as a `Machine`. Its file,
// directory, search and git operations read this computer's disk directly
// through the plug component's folder and git helpers (they block: callers run
// them on the blocking pool); its bridges are the host's own bridges.
// Built once by the hub and never changed; safe on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/host_core/machine.hpp"

namespace corvane::host {

class LocalMachine final : public host_core::Machine {
 public:
  // `workspaces`: where new workspaces are made (the data directory as text).
  LocalMachine(std::string name, std::vector<std::shared_ptr<protocol::Bridge>> bridges,
               std::optional<std::string> workspaces);

  std::string debug() const override;
  protocol::MachineId id() const override;
  std::string name() const override { return name_; }
  bool lends_folder() const override { return true; }
  std::optional<std::string> workspace_dir() const override { return workspaces_; }

  std::expected<protocol::DirectoryListing, protocol::ListError> list_directory(
      const std::optional<std::string>& path) override;
  std::vector<std::string> find_files(const std::string& folder, const std::string& query,
                                      std::size_t limit) override;
  protocol::FileView view_at(const std::string& path) override;
  protocol::FileView view(const protocol::FileContent& file) override;
  std::optional<std::vector<protocol::FileView>> settled_views(
      const std::vector<protocol::FileContent>& files) override;
  std::optional<protocol::GitWord> git_word(const std::string& folder) override;
  // This computer's changes are watched by the host's own watcher.
  void watch_directories(std::set<std::string> directories) override;
  std::vector<std::shared_ptr<protocol::Bridge>> bridges() const override { return bridges_; }

 private:
  const std::string name_;
  const std::vector<std::shared_ptr<protocol::Bridge>> bridges_;
  const std::optional<std::string> workspaces_;
};

}  // namespace corvane::host
