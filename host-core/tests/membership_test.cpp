/*
 * Pins down how a folder and a repository path are matched to projects. It starts with the
 * containment rule of `under`, goes on to the order in which `projects_of` lists its matches, and
 * ends with the repository comparison of `belongs`. The paths are made up and no folder is created
 * for them.
 */
#include "corvane/host_core/membership.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::host_core {
namespace {

using protocol::ProjectId;

// A match has to end at a slash: /w/app/src is under /w/app, but /w/apple is not. A trailing slash
// on either side changes nothing. Dots and letter case are compared as written, so /w/./app and
// /W/app miss.
TEST(Membership, UnderIsTextual) {
  struct Case {
    std::string path;
    std::string root;
    bool held;
  };
  const std::vector<Case> cases = {
      {"/w/app", "/w/app", true},
      {"/w/app/src", "/w/app", true},
      {"/w/app/src", "/w/app/", true},
      {"/w/app", "/w/app/", true},
      {"/w/apple", "/w/app", false},
      {"/w/app/", "/w/app", true},
      {"/w/app", "/w/app/src", false},
      {"/anything/at/all", "/", true},
      {"relative", "/", false},
      {"", "/w", false},
      {"/w", "", false},
      {"/w/./app", "/w/app", false},
      {"/W/app", "/w/app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(membership::under(c.path, c.root), c.held) << c.path << " under " << c.root;
  }
}

TEST(Membership, DeepestFirstThenByRepository) {
  // The order of this list matters: folder matches of equal length, such as the twins, come out in
  // it, and so do projects matched by repository alone.
  const std::vector<ProjectPlace> places = {
      {ProjectId("prj_outer"), "/w", "/w"},
      {ProjectId("prj_shared"), "/elsewhere/clone", "/w/"},
      {ProjectId("prj_inner"), "/w/app/", "/w"},
      {ProjectId("prj_twin_a"), "/w/lib", std::nullopt},
      {ProjectId("prj_twin_b"), "/w/lib", std::nullopt},
      {ProjectId("prj_nowhere"), std::nullopt, std::nullopt},
      {ProjectId("prj_other_repo"), "/o", "/o"},
  };
  struct Case {
    std::string name;
    std::string folder;
    std::optional<std::string> repository;
    std::vector<ProjectId> projects;
  };
  // In the first case the folders /w/app/ and /w both hold /w/app/src, and the longer one goes
  // first. prj_shared lies elsewhere and follows because its repository /w/ equals //w as a path.
  // The inner and outer projects match by repository too, yet are listed once.
  const std::vector<Case> cases = {
      {"nested folders, inner first, then the repository's other project", "/w/app/src", "//w",
       {ProjectId("prj_inner"), ProjectId("prj_outer"), ProjectId("prj_shared")}},
      {"equal lengths keep the places' order", "/w/lib/x", std::nullopt,
       {ProjectId("prj_twin_a"), ProjectId("prj_twin_b"), ProjectId("prj_outer")}},
      {"outside every folder, in a shared repository", "/tmp/w-copy", "/w",
       {ProjectId("prj_outer"), ProjectId("prj_shared"), ProjectId("prj_inner")}},
      {"outside every folder without a repository", "/tmp/w-copy", std::nullopt, {}},
      {"a sibling that only shares a prefix", "/w-other", std::nullopt, {}},
      {"an empty folder belongs by repository only", "", "/o", {ProjectId("prj_other_repo")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(membership::projects_of(places, c.folder, c.repository), c.projects) << c.name;
  }
  EXPECT_TRUE(membership::projects_of({}, "/w", "/w").empty());
}

TEST(Membership, BelongsComparesRepositoriesAsPaths) {
  // With no folder in the place, the repository alone decides.
  const ProjectPlace place{ProjectId("prj_a"), std::nullopt, "/src/repo"};
  EXPECT_TRUE(membership::belongs(place, "/x", "/src/repo/"));
  EXPECT_TRUE(membership::belongs(place, "/x", "/src//repo"));
  EXPECT_FALSE(membership::belongs(place, "/x", "/src/repo2"));
  EXPECT_FALSE(membership::belongs(place, "/x", "src/repo"));
  EXPECT_FALSE(membership::belongs(place, "/x", std::nullopt));
}

}  // namespace
}  // namespace corvane::host_core
