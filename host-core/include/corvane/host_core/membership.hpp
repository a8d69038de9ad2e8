// Project membership: to which projects a folder on disk belongs. A project
// has a place, its folder and the repository that folder lies in; a folder
// belongs to every project whose folder holds it, deepest first, then to
// every project that shares its repository. Pure functions over the places
// they are given; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/protocol/ids.hpp"

namespace corvane::host_core {

// The place of one project, as the hub builds it.
struct ProjectPlace {
  protocol::ProjectId project;
  std::optional<std::string> folder;
  // The root folder of the git repository that the project's folder lies in.
  std::optional<std::string> repository;
  friend bool operator==(const ProjectPlace&, const ProjectPlace&) = default;
};

namespace membership {

// Whether `root` holds `path`, by text alone: the same path, or `root` (one
// trailing "/" dropped) followed by "/". No normalisation otherwise; an empty
// path or root holds nothing.
bool under(std::string_view path, std::string_view root);

// Whether the folder belongs to the place's project: held by its folder, or
// in its repository (compared component by component).
bool belongs(const ProjectPlace& place, std::string_view folder, const std::optional<std::string>& repository);

// The projects the folder belongs to: those whose folder holds it, the
// longest folder first (ties keep the places' order), then the rest it
// belongs to by repository, in the places' order.
std::vector<protocol::ProjectId> projects_of(const std::vector<ProjectPlace>& places, std::string_view folder,
                                             const std::optional<std::string>& repository);

}  // namespace membership
}  // namespace corvane::host_core
