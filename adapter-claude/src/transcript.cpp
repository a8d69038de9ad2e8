#include "corvane/adapter_claude/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "corvane/file/content_hash.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/parse.hpp"
#include "corvane/mcp_tools/transcript_lines.hpp"

namespace corvane::adapter_claude::transcript {
namespace {

namespace fs = std::filesystem;
namespace text = file::unicode_text;
using protocol::AdapterError;
using protocol::Timestamp;
using protocol::TranscriptEntry;
using ReadOnlyFile = corvane::file::ReadOnlyFile;
using mcp_tools::transcript_lines::cursor_offset;
using mcp_tools::transcript_lines::parsed_line;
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
  if (opened.error() == std::errc::no_such_file_or_directory || opened.error() == std::errc::not_a_directory) {
    return std::unexpected(AdapterError::NotThere{named});
  }
  return std::unexpected(AdapterError::Unreadable{named});
}

bool is_regular(const fs::path& path) {
  struct stat about {};
  return ::stat(path.c_str(), &about) == 0 && S_ISREG(about.st_mode);
}

// --- Paging ----------------------------------------------------------------

// The walk over a page's lines, newest first: builds entries newest first,
// folds each reply's prose into one turn entry, and remembers the offset of
// the oldest line it consumed.
class PageWalk {
 public:
  explicit PageWalk(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  bool stopped() const { return stopped_; }
  bool found_anything() const { return !entries_.empty() || !pending_.empty(); }

  // Offers the next older line. False when the walk stops before it.
  bool offer(std::string_view bytes, std::uint64_t offset) {
    if (entries_.size() >= limit_ && pending_.empty()) return stop();
    const auto line = parsed_line(bytes, *doc_, repaired_);
    if (!line) return consume(offset);
    const auto type = string_member(*line, "type");
    if (type == "assistant") {
      std::vector<std::string> blocks = prose_blocks(*line);
      if (blocks.empty()) return consume(offset);
      if (!pending_stamp_) pending_stamp_ = stamp_of(*line);
      for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) pending_.push_back(std::move(*block));
      return consume(offset);
    }
    if (type != "user") return consume(offset);
    const auto content = content_of(*line);
    if (!content || only_tool_results(*content) || !(content->is_string() || content->is_array())) {
      return consume(offset);
    }
    flush();
    if (entries_.size() >= limit_) return stop();
    consume(offset);
    if (const auto meta = line->find("isMeta"); meta && meta->is_bool() && meta->as_bool()) return true;
    std::string prompt = content->is_string() ? std::string(content->as_string()) : joined(spoken(*content));
    const std::string_view trimmed = text::trim_white_space(prompt);
    if (trimmed.empty() || trimmed.starts_with("<command-") || trimmed.starts_with("<local-command")) return true;
    entries_.push_back(protocol::transcript_entry::Intent{
        .at = stamp_of(*line).value_or(Timestamp::now()),
        .payload = protocol::IntentPayload::Ask{std::string(trimmed)}});
    return true;
  }

  // Folds the pending reply into one turn entry.
  void flush() {
    if (pending_.empty()) {
      pending_stamp_.reset();
      return;
    }
    const std::vector<std::string> reading(std::make_move_iterator(pending_.rbegin()),
                                           std::make_move_iterator(pending_.rend()));
    pending_.clear();
    const std::string prose = joined(reading);
    const std::string_view trimmed = text::trim_white_space(prose);
    const Timestamp at = pending_stamp_.value_or(Timestamp::now());
    pending_stamp_.reset();
    if (trimmed.empty()) return;
    entries_.push_back(protocol::transcript_entry::Turn{
        .at = at, .event = protocol::AgentEventKind::TurnEnded{std::string(trimmed)}});
  }

  protocol::TranscriptPage finish() {
    flush();
    protocol::TranscriptPage page;
    page.entries.assign(std::make_move_iterator(entries_.rbegin()), std::make_move_iterator(entries_.rend()));
    if (earliest_ && *earliest_ != 0) page.earlier = std::to_string(*earliest_);
    return page;
  }

 private:
  bool stop() {
    stopped_ = true;
    return false;
  }
  bool consume(std::uint64_t offset) {
    earliest_ = offset;
    return true;
  }

  std::size_t limit_;
  std::vector<TranscriptEntry> entries_;  // newest first
  std::vector<std::string> pending_;      // the reply's blocks, newest first
  std::optional<Timestamp> pending_stamp_;
  std::optional<std::uint64_t> earliest_;
  bool stopped_ = false;
  json::ScratchDocument doc_;
  std::string repaired_;
};

// Where the window of retry `round` starts: `window_bytes` times
// `window_growth` to the `round`, back from `end`.
std::uint64_t window_start(std::uint64_t end, int round) {
  std::uint64_t window = window_bytes;
  for (int i = 0; i < round; ++i) {
    if (window >= (std::uint64_t{1} << 62)) return 0;
    window *= window_growth;
  }
  return end > window ? end - window : 0;
}

}  // namespace

std::vector<fs::path> configuration_dirs(const fs::path& home) {
  std::vector<fs::path> dirs;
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
    if (name != ".claude" && !name.starts_with(".claude-")) continue;
    std::error_code ignored;
    if (fs::is_directory(entries->path(), ignored)) dirs.push_back(entries->path());
  }
  return dirs;
}

bool is_session_name(std::string_view session) {
  return !session.empty() && session != "." && session != ".." && session.find('/') == std::string_view::npos &&
         session.find('\0') == std::string_view::npos;
}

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

bool is_session_file(const fs::path& home, const fs::path& file, std::optional<std::string_view> session) {
  return placed_as_session(home, file, session) && is_regular(file.lexically_normal());
}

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
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  file::ContentHasher hasher;
  char piece[hash_piece_bytes];
  while (true) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

// The page's windows grow from the end fourfold while they find nothing.
// Each is read in pieces of at most `window_bytes`, backwards, never the
// same bytes twice: what a piece read leaves the walk as it would be had
// the whole window been read at once, since a window that found nothing
// changed nothing but the offset of the oldest line consumed. A line cut by
// a piece's start is carried into the next piece; one cut by a window's
// start is dropped when that window ends the page, and read whole by the
// next page.
std::expected<protocol::TranscriptPage, AdapterError> page(const fs::path& home, const protocol::TranscriptLink& link,
                                                           const std::optional<std::string>& before,
                                                           std::size_t limit) {
  const fs::path file(link.path);
  if (!placed_as_session(home, file, link.session.text())) {
    return std::unexpected(AdapterError::Other{
        link.path + " is not the transcript of session " + link.session.text() + " in a Claude Code projects folder"});
  }
  auto opened = open_file(file.lexically_normal(), file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const ReadOnlyFile& transcript = *opened;
  std::uint64_t end = transcript.length();
  if (before) {
    if (const auto at = cursor_offset(*before)) end = std::min(end, *at);
  }

  PageWalk walk(limit);
  int round = 0;
  std::uint64_t boundary = window_start(end, round);
  std::uint64_t position = end;  // nothing before it has been read
  std::string buffer;
  std::string carried;  // the start of a line cut by the last piece's start
  while (position > 0 && !walk.stopped()) {
    const std::uint64_t start = std::max(boundary, position > window_bytes ? position - window_bytes : 0);
    const std::size_t before_byte = start > 0 ? 1 : 0;
    const std::size_t want = before_byte + static_cast<std::size_t>(position - start);
    buffer.resize(want);
    std::size_t got = 0;
    if (!transcript.read_at(start - before_byte, buffer.data(), want, got)) {
      return std::unexpected(AdapterError::Unreadable{file});
    }
    if (got < want) return std::unexpected(AdapterError::Unreadable{file});  // the file shrank under the page
    buffer += carried;
    carried.clear();
    const std::string_view piece = std::string_view(buffer).substr(before_byte);
    const bool first_is_whole = start == 0 || buffer[0] == '\n';
    std::size_t line_end = piece.size();
    while (line_end > 0) {
      const std::size_t newline = piece.rfind('\n', line_end - 1);
      const std::size_t line_begin = newline == std::string_view::npos ? 0 : newline + 1;
      if (line_begin == 0 && !first_is_whole) {
        carried.assign(piece.substr(0, line_end));
        break;
      }
      if (line_end > line_begin && !walk.offer(piece.substr(line_begin, line_end - line_begin), start + line_begin)) {
        break;
      }
      if (newline == std::string_view::npos) break;
      line_end = newline;
    }
    if (walk.stopped()) break;
    position = start;
    if (position == boundary) {
      // The whole window was read: it ends the page unless it found nothing.
      if (walk.found_anything() || position == 0) break;
      boundary = window_start(end, ++round);
    }
  }
  return walk.finish();
}

std::optional<std::string> turn_prose(const fs::path& home, const fs::path& file) {
  if (!placed_as_session(home, file, std::nullopt)) return std::nullopt;
  auto opened = open_file(file.lexically_normal(), file);
  if (!opened) return std::nullopt;
  const std::uint64_t length = opened->length();
  const std::uint64_t start = length > prose_window_bytes ? length - prose_window_bytes : 0;
  std::string bytes(static_cast<std::size_t>(length - start), '\0');
  std::size_t got = 0;
  if (!opened->read_at(start, bytes.data(), bytes.size(), got)) return std::nullopt;
  bytes.resize(got);
  std::string decoded = text::is_valid_utf8(bytes) ? std::move(bytes) : text::lossy_utf8(bytes);

  std::string_view rest(decoded);
  // A tail that starts inside the file may start inside a line.
  if (start > 0) {
    const std::size_t newline = rest.find('\n');
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  json::ScratchDocument doc;
  std::string repaired;
  std::vector<std::vector<std::string>> lines;  // newest first
  std::size_t line_end = rest.size();
  while (true) {
    const std::size_t newline = line_end == 0 ? std::string_view::npos : rest.rfind('\n', line_end - 1);
    const std::size_t line_begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view bytes_of_line = rest.substr(line_begin, line_end - line_begin);
    if (bytes_of_line.ends_with('\r')) bytes_of_line.remove_suffix(1);
    if (const auto line = parsed_line(bytes_of_line, *doc, repaired)) {
      const auto type = string_member(*line, "type");
      if (type == "assistant") {
        lines.push_back(prose_blocks(*line));
      } else if (type == "user") {
        const auto content = content_of(*line);
        if (content && !only_tool_results(*content) && (content->is_string() || content->is_array())) break;
      }
    }
    if (newline == std::string_view::npos) break;
    line_end = newline;
  }
  std::vector<std::string> blocks;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    for (std::string& block : *line) blocks.push_back(std::move(block));
  }
  const std::string prose = joined(blocks);
  const std::string_view trimmed = text::trim_white_space(prose);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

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
