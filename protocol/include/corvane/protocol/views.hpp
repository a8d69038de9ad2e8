// What a machine sees in a folder, as carried to the host and to clients: a
// file (or one markdown section of it) as a file card shows it, a directory
// listing, the result of a file search and a repository's short git status.
// Plain values with one JSON form each; safe to share read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::protocol {

// Whether a file could be served.
enum class FileStatus : std::uint8_t {
  ok,
  not_found,         // the file does not exist
  anchor_not_found,  // the file exists but no heading matches the anchor
  unreadable,        // the file exists but could not be read
};

// How a client shows a file.
enum class FileMedia : std::uint8_t { markdown, code, unrendered };

// A file, or the section under one of its headings, as served.
struct FileView {
  FileStatus status = FileStatus::ok;
  // The file's text, or the section's text when an anchor was given.
  std::string text;
  // Lowercase hexadecimal SHA-256 of `text`.
  std::string hash;
  FileMedia media_type = FileMedia::markdown;
  // The code language of a code file, when the extension table names one.
  std::optional<std::string> language;

  friend bool operator==(const FileView&, const FileView&) = default;
};

struct DirectoryEntry {
  std::string name;
  bool directory = false;
  std::optional<FileMedia> media;  // absent for a directory

  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

struct DirectoryListing {
  std::string path;
  std::vector<DirectoryEntry> entries;

  friend bool operator==(const DirectoryListing&, const DirectoryListing&) = default;
};

// Why a directory could not be listed. `path` is the path as the caller gave it.
struct ListError {
  enum class Kind { missing, not_a_folder, unreadable };
  Kind kind = Kind::missing;
  std::string path;
  std::error_code error;  // the system's error, for `unreadable`

  // "{path} does not exist", "{path} is a file, not a folder" or
  // "{path} could not be read: {system text}".
  std::string message() const;

  friend bool operator==(const ListError&, const ListError&) = default;
};

// One project a host offers a plug it refused, so the plug can name one.
struct PlugProject {
  ProjectId id;
  std::string name;
  std::optional<std::string> folder;  // the project's folder on the host

  friend bool operator==(const PlugProject&, const PlugProject&) = default;
};

// The files a search found in a folder. Only ever written.
struct FileMatches {
  std::string folder;
  std::vector<std::string> paths;

  friend bool operator==(const FileMatches&, const FileMatches&) = default;
};

// One changed file of a repository, written as its bare letter.
enum class GitLetter : std::uint8_t {
  modified,   // "M", and any change without a letter of its own
  untracked,  // "U"
  deleted,    // "D"
  added,      // "A"
  renamed,    // "R", renamed or copied
};

// A repository's status in a few words.
struct GitWord {
  std::string branch = "HEAD";  // "HEAD" when no branch name can be told
  std::uint32_t added = 0;      // lines added in the folder against the last commit
  std::uint32_t removed = 0;    // lines removed
  // Each changed or untracked file by its path relative to the folder.
  std::map<std::string, GitLetter> files;

  friend bool operator==(const GitWord&, const GitWord&) = default;
};

}  // namespace corvane::protocol

// ---------------------------------------------------------------------------
// JSON forms.

template <>
struct corvane::json::Enum<corvane::protocol::FileStatus> {
  using E = corvane::protocol::FileStatus;
  static constexpr std::string_view name = "FileStatus";
  static constexpr auto words = std::array{
      word(E::ok, "ok"), word(E::not_found, "not_found"),
      word(E::anchor_not_found, "anchor_not_found"), word(E::unreadable, "unreadable")};
};

template <>
struct corvane::json::Enum<corvane::protocol::FileMedia> {
  using E = corvane::protocol::FileMedia;
  static constexpr std::string_view name = "FileMedia";
  static constexpr auto words = std::array{
      word(E::markdown, "markdown"), word(E::code, "code"), word(E::unrendered, "unrendered")};
};

template <>
struct corvane::json::Enum<corvane::protocol::GitLetter> {
  using E = corvane::protocol::GitLetter;
  static constexpr std::string_view name = "GitLetter";
  static constexpr auto words = std::array{
      word(E::modified, "M"), word(E::untracked, "U"), word(E::deleted, "D"),
      word(E::added, "A"), word(E::renamed, "R")};
};

template <>
struct corvane::json::Record<corvane::protocol::FileView> {
  using T = corvane::protocol::FileView;
  static constexpr std::string_view name = "FileView";
  static constexpr auto members = Table{
      required("status", &T::status),
      required("text", &T::text),
      required("hash", &T::hash),
      required("media_type", &T::media_type),
      nullable("language", &T::language),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::DirectoryEntry> {
  using T = corvane::protocol::DirectoryEntry;
  static constexpr std::string_view name = "DirectoryEntry";
  static constexpr auto members = Table{
      required("name", &T::name),
      required("directory", &T::directory),
      optional("media", &T::media),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::DirectoryListing> {
  using T = corvane::protocol::DirectoryListing;
  static constexpr std::string_view name = "DirectoryListing";
  static constexpr auto members = Table{
      required("path", &T::path),
      required("entries", &T::entries),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::FileMatches> {
  using T = corvane::protocol::FileMatches;
  static constexpr std::string_view name = "FileMatches";
  static constexpr auto members = Table{
      required("folder", &T::folder),
      required("paths", &T::paths),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::GitWord> {
  using T = corvane::protocol::GitWord;
  static constexpr std::string_view name = "GitWord";
  static constexpr auto members = Table{
      required("branch", &T::branch),
      required("added", &T::added),
      required("removed", &T::removed),
      required("files", &T::files),
  };
};

template <>
struct corvane::json::Record<corvane::protocol::PlugProject> {
  using T = corvane::protocol::PlugProject;
  static constexpr std::string_view name = "PlugProject";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("name", &T::name),
      optional("folder", &T::folder),
  };
};
