/*
 * Finds, checks, hashes and reads the JSONL transcripts kept in the projects folder of a Claude
 * Code configuration folder. find picks the newest file for a session, and link adds its hash.
 * page and turn_prose start from a given path instead: they check its place with
 * placed_as_session, open it and leave the reading to transcript_pages, which gets classify as its
 * callback for telling assistant, user and other lines apart. No state is kept between calls, so
 * the configuration folders are looked up afresh.
 */
#include "corvane/adapter_claude/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "corvane/file/content_hash.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/mcp_tools/transcript_lines.hpp"
#include "corvane/mcp_tools/transcript_pages.hpp"

namespace corvane::adapter_claude::transcript {
namespace {

namespace fs = std::filesystem;
namespace text = file::unicode_text;
namespace pages = mcp_tools::transcript_pages;
using protocol::AdapterError;
using ReadOnlyFile = corvane::file::ReadOnlyFile;
using Line = pages::Line;
using mcp_tools::transcript_lines::stamp_of;
using mcp_tools::transcript_lines::string_member;

constexpr std::string_view kRuntime = "claude";
constexpr std::string_view kBlankLine = "\n\n";
constexpr std::string_view kSuffix = ".jsonl";

std::optional<json::Node> content_of(json::Node line) {
  const auto message = line.find("message");
  if (!message) return std::nullopt;
  return message->find("content");
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += kBlankLine;
    out += texts[i];
  }
  return out;
}

// A content array all of whose blocks are tool output handed back to the
// agent (an empty one too).
bool only_tool_results(json::Node content) {
  if (!content.is_array()) return false;
  for (const json::Node block : content.as_array()) {
    if (string_member(block, "type") != "tool_result") return false;
  }
  return true;
}

// --- Files -----------------------------------------------------------------

// Opens a regular file for reading without waiting on a fifo in its place;
// an error names the file as `named`.
std::expected<ReadOnlyFile, AdapterError> open_file(const fs::path& path, const fs::path& named) {
  auto opened = ReadOnlyFile::open(path);
  if (opened) return std::move(*opened);
  // A missing folder on the way counts as a missing file; other failures, such as a lack of
  // permission, are reported as unreadable.
  if (opened.error() == std::errc::no_such_file_or_directory || opened.error() == std::errc::not_a_directory) {
    return std::unexpected(AdapterError::NotThere{named});
  }
  return std::unexpected(AdapterError::Unreadable{named});
}

bool is_regular(const fs::path& path) {
  struct stat about {};
  return ::stat(path.c_str(), &about) == 0 && S_ISREG(about.st_mode);
}

// --- Lines -----------------------------------------------------------------

// What a line means: an assistant line gives its prose; a user line that is
// neither tool output nor without content ends the reply, and says what the
// person prompted unless it is the runtime's own (a meta line, a command,
// white space).
Line classify(json::Node line) {
  const auto type = string_member(line, "type");
  if (type == "assistant") return Line::Assistant{prose_blocks(line), stamp_of(line)};
  if (type != "user") return Line::Other{};
  const auto content = content_of(line);
  // Tool output arrives in user lines too. It has to be sorted out before a line may end the
  // reply, or each tool result would cut the reply in two.
  if (!content || only_tool_results(*content) || !(content->is_string() || content->is_array())) return Line::Other{};
  if (const auto meta = line.find("isMeta"); meta && meta->is_bool() && meta->as_bool()) return Line::User{};
  const std::string prompt = content->is_string() ? std::string(content->as_string()) : joined(spoken(*content));
  const std::string_view trimmed = text::trim_white_space(prompt);
  // An empty User still ends the reply but carries no prompt. Text starting with `<command-name>`
  // gives one, and so does an array without text blocks, which joins to an empty string.
  if (trimmed.empty() || trimmed.starts_with("<command-") || trimmed.starts_with("<local-command")) return Line::User{};
  return Line::User{std::string(trimmed), stamp_of(line)};
}

// Pages grow their window fourfold while it finds nothing, and read every
// line whole.
constexpr pages::Reading kReading{.classify = classify, .windows = pages::Windows::growing};

}  // namespace

std::vector<fs::path> configuration_dirs(const fs::path& home) {
  std::vector<fs::path> dirs;
  // This folder comes first and is not checked for existence; find skips it when its projects
  // folder cannot be listed.
  if (const char* value = std::getenv("CLAUDE_CONFIG_DIR");
      value != nullptr && *value != '\0' && text::is_valid_utf8(value)) {
    dirs.emplace_back(value);
  }
  std::error_code ec;
  fs::directory_iterator entries(home, ec);
  if (ec) return dirs;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const std::string name = entries->path().filename().native();
    // `.claude-work` is taken, `.claude.json` and `.claudex` are not.
    if (name != ".claude" && !name.starts_with(".claude-")) continue;
    std::error_code ignored;
    if (fs::is_directory(entries->path(), ignored)) dirs.push_back(entries->path());
  }
  return dirs;
}

// The name becomes part of a single file name: a slash would lead into another folder, and a null
// character would end the path early in C calls.
bool is_session_name(std::string_view session) {
  return !session.empty() && session != "." && session != ".." && session.find('/') == std::string_view::npos &&
         session.find('\0') == std::string_view::npos;
}

// Tries the file name in each folder under projects, as the session alone does not tell which one
// holds it. Of several matches the one modified last wins, so the result does not depend on the
// order of listing. Folders that cannot be listed are skipped.
std::optional<fs::path> find(const fs::path& home, const protocol::SessionId& session) {
  if (!is_session_name(session.text())) return std::nullopt;
  const std::string name = session.text() + std::string(kSuffix);
  std::optional<std::pair<timespec, fs::path>> newest;
  for (const fs::path& dir : configuration_dirs(home)) {
    std::error_code ec;
    fs::directory_iterator folders(dir / "projects", ec);
    if (ec) continue;
    for (; folders != fs::directory_iterator(); folders.increment(ec)) {
      if (ec) break;
      const fs::path candidate = folders->path() / name;
      struct stat about {};
      if (::stat(candidate.c_str(), &about) != 0 || !S_ISREG(about.st_mode)) continue;
      const timespec at = about.st_mtim;
      // Seconds count first, then nanoseconds: 10 s 7 ns beats 10 s 5 ns. On a full tie the
      // greater path wins.
      const bool later = !newest || at.tv_sec > newest->first.tv_sec ||
                         (at.tv_sec == newest->first.tv_sec &&
                          (at.tv_nsec > newest->first.tv_nsec ||
                           (at.tv_nsec == newest->first.tv_nsec && candidate.compare(newest->second) > 0)));
      if (later) newest.emplace(at, candidate);
    }
  }
  if (!newest) return std::nullopt;
  return newest->second;
}

// Adds to placed_as_session that a regular file is there now; stat follows links, so a link to one
// passes.
bool is_session_file(const fs::path& home, const fs::path& file, std::optional<std::string_view> session) {
  return placed_as_session(home, file, session) && is_regular(file.lexically_normal());
}

// Judges the text of the path alone, with `.` and `..` resolved, and does not look at the file. It
// must lie exactly one folder below projects: with home /home/u,
// /home/u/.claude/projects/p/abc.jsonl passes for session abc, while projects/abc.jsonl and
// projects/p/q/abc.jsonl in the same place do not. Without a session, a name with something before
// .jsonl is enough.
bool placed_as_session(const fs::path& home, const fs::path& file, std::optional<std::string_view> session) {
  const fs::path normal = file.lexically_normal();
  const std::string name = normal.filename().native();
  if (session) {
    if (!is_session_name(*session) || name != std::string(*session) + std::string(kSuffix)) return false;
  } else if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) {
    return false;
  }
  const fs::path folder = normal.parent_path();
  if (folder.filename().empty() || folder.filename() == "." || folder.filename() == "..") return false;
  const fs::path projects = folder.parent_path();
  const auto dirs = configuration_dirs(home);
  const bool placed = std::ranges::any_of(dirs, [&](const fs::path& dir) {
    return (dir / "projects").lexically_normal() == projects;
  });
  return placed;
}

std::expected<std::string, std::error_code> hash(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer when a fifo stands at the path.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  file::ContentHasher hasher;
  char piece[hash_piece_bytes];
  while (true) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const std::error_code code(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(code);
    }
    if (n == 0) break;
    hasher.update(std::string_view(piece, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish();
}

// Gives none also when the file was found but cannot be hashed, so a link is not made without a
// hash.
std::optional<protocol::TranscriptLink> link(const fs::path& home, const protocol::SessionId& session) {
  const auto file = find(home, session);
  if (!file) return std::nullopt;
  auto digest = hash(*file);
  if (!digest) return std::nullopt;
  return protocol::TranscriptLink{
      .session = session,
      .runtime = protocol::RuntimeId(std::string(kRuntime)),
      .path = text::lossy_utf8(file->native()),
      .hash = std::move(*digest),
  };
}

std::expected<protocol::TranscriptPage, AdapterError> page(const fs::path& home, const protocol::TranscriptLink& link,
                                                           const std::optional<std::string>& before,
                                                           std::size_t limit) {
  const fs::path file(link.path);
  if (!placed_as_session(home, file, link.session.text())) {
    return std::unexpected(AdapterError::Other{
        link.path + " is not the transcript of session " + link.session.text() + " in a Claude Code projects folder"});
  }
  // Opens the normalised path, the one whose place was checked, while errors name the path as it
  // was given.
  auto opened = open_file(file.lexically_normal(), file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return pages::page(*opened, file, before, limit, kReading);
}

// No session is known here, so only the place and the suffix are checked. A refused path and a
// failed open both give none instead of an error.
std::optional<std::string> turn_prose(const fs::path& home, const fs::path& file) {
  if (!placed_as_session(home, file, std::nullopt)) return std::nullopt;
  auto opened = open_file(file.lexically_normal(), file);
  if (!opened) return std::nullopt;
  return pages::turn_prose(*opened, kReading);
}

// Blank text blocks are dropped, and the others keep their white space. A plain string is taken as
// it stands, even when blank.
std::vector<std::string> prose_blocks(json::Node line) {
  std::vector<std::string> out;
  const auto content = content_of(line);
  if (!content) return out;
  if (content->is_string()) {
    out.emplace_back(content->as_string());
  } else if (content->is_array()) {
    for (const json::Node block : content->as_array()) {
      const auto words = string_member(block, "text");
      if (string_member(block, "type") == "text" && words && !text::trim_white_space(*words).empty()) {
        out.emplace_back(*words);
      }
    }
  }
  return out;
}

// Unlike prose_blocks, this keeps blank blocks and gives nothing for a plain string; classify
// handles the string itself and trims the joined text.
std::vector<std::string> spoken(json::Node content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const json::Node block : content.as_array()) {
    const auto words = string_member(block, "text");
    if (string_member(block, "type") == "text" && words) out.emplace_back(*words);
  }
  return out;
}

}  // namespace corvane::adapter_claude::transcript
