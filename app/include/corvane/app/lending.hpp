// Offers to lend a local folder to a cloud project of the same repository,
// as the tray menu shows them. Only the offer itself is here: no offer is
// made while no account is held.
#pragma once

#include <filesystem>
#include <string>

#include "corvane/protocol/ids.hpp"

namespace corvane::app::lending {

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

}  // namespace corvane::app::lending
