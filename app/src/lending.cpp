/*
 * Pairs local folders with cloud projects that name the same git repository. Each remote address
 * is reduced to a comparison key, so that several spellings of one address compare equal as plain
 * strings. The key is used only to compare: an offer carries the folder's remote as it was given.
 */
#include "corvane/app/lending.hpp"

#include "corvane/app/menu.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/folder/git.hpp"

namespace corvane::app::lending {

namespace {

void drop_trailing_slashes(std::string& text) {
  while (text.ends_with('/')) text.pop_back();
}

}  // namespace

std::optional<std::string> remote_of(const std::filesystem::path& folder) { return folder::git::remote(folder); }

std::string same_repository(std::string_view remote) {
  const std::string_view text = file::unicode_text::trim_ascii_white_space(remote);
  std::string key;
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
    key = text.substr(scheme + 3);
    for (char& c : key) {
      if (c == ':') c = '/';
    }
  } else {
    key = text;
    // The short form: git@host:Team/App.git becomes git@host/Team/App.git and ends as
    // host/team/app.
    if (const auto colon = key.find(':'); colon != std::string::npos) key[colon] = '/';
  }
  if (const auto at = key.rfind('@'); at != std::string::npos) key.erase(0, at + 1);
  drop_trailing_slashes(key);
  while (key.ends_with(".git")) key.resize(key.size() - 4);
  // Cutting ".git" from host/app/.git bares a slash again.
  drop_trailing_slashes(key);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::vector<Match> matches(const std::vector<std::pair<menu::Folder, std::optional<std::string>>>& folders,
                           const std::vector<CloudProject>& projects) {
  std::vector<Match> offers;
  for (const auto& [folder, remote] : folders) {
    if (!remote) continue;
    const std::string key = same_repository(*remote);
    // Without this, a blank remote would match a blank repository.
    if (key.empty()) continue;
    for (const auto& project : projects) {
      if (!project.repository || same_repository(*project.repository) != key) continue;
      offers.push_back(Match{.folder = folder.path,
                             .project = folder.project.text(),
                             .cloud = project.id,
                             .cloud_name = project.name,
                             .remote = *remote});
      // At most one offer per folder: the first matching project wins.
      break;
    }
  }
  return offers;
}

}  // namespace corvane::app::lending
