// `Projects`: the projects the hub serves and where they live: their records,
// the creation of a new one for a folder of this computer, each project's
// place (its folder and the git repository holding it), and the repository of
// any folder, looked up once git has answered for it.
//
// One per hub, made with it and living as long as it (`Hub::projects`); not
// copyable. Safe on any thread: the repository cache has its own mutex, held
// for one look-up or insertion; git runs on the hub's blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/core/error.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/host/locked.hpp"
#include "corvane/host_core/membership.hpp"
#include "corvane/protocol/event.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::host {

class Hub;

// A project creation's failure: a store failure, or a path that is not a
// folder of this computer.
struct CreateProjectError {
  std::variant<core::StoreError, std::string> reason;  // the store's error, or the trimmed path

  std::string message() const;
};

class Projects {
 public:
  // `hub` owns the service and outlives it; `runner` is how repository
  // look-ups start git.
  Projects(Hub& hub, folder::git::Runner runner) : git(std::move(runner)), hub_(hub) {}
  Projects(const Projects&) = delete;
  Projects& operator=(const Projects&) = delete;

  // The record of every project the host serves, in the host's order; the
  // host lock is held only while they are copied.
  boost::asio::awaitable<std::vector<protocol::Project>> records();

  // A new, empty project for a folder of this computer, made by a person of
  // the web client.
  boost::asio::awaitable<std::expected<protocol::WorkspaceSnapshot, CreateProjectError>> create(
      std::string name, std::string path, std::optional<std::string> repository);
  // The same, made by `actor`: the path is trimmed and must name a directory;
  // the store is opened before the host lock is taken.
  boost::asio::awaitable<std::expected<protocol::WorkspaceSnapshot, CreateProjectError>> create_as(
      protocol::Actor actor, std::string name, std::string path, std::optional<std::string> repository);

  // Every project's place, in host order: its folder read under the host lock,
  // its repository looked up outside it.
  boost::asio::awaitable<std::vector<host_core::ProjectPlace>> places();
  // The git repository root of the folder, none outside a repository; looked
  // up on the blocking pool and remembered once git has answered for the folder.
  boost::asio::awaitable<std::optional<std::filesystem::path>> repository_of(std::string folder);

  // How repository look-ups start git.
  const folder::git::Runner git;
  // Each folder's git repository root, none when it is in no repository;
  // only look-ups git answered.
  Locked<std::map<std::string, std::optional<std::filesystem::path>>> repositories;

 private:
  Hub& hub_;
};

}  // namespace corvane::host
