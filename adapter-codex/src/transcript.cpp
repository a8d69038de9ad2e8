#include "corvane/adapter_codex/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "corvane/file/content_hash.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/parse.hpp"
#include "corvane/mcp_tools/transcript_lines.hpp"

namespace corvane::adapter_codex::transcript {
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

constexpr std::string_view kRuntime = "codex";
constexpr std::string_view kTextSeparator = "\n\n";
constexpr std::string_view kTrees[] = {"sessions", "archived_sessions"};

bool holds_more_than_white_space(std::string_view s) { return text::leading_white_space(s) < s.size(); }

std::string joined_and_trimmed(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += kTextSeparator;
    joined += texts[i];
  }
  return std::string(text::trim_white_space(joined));
}

// The texts of a message's parts of one kind, trailing white space removed.
std::vector<std::string> message_texts(json::Node message, std::string_view kind) {
  std::vector<std::string> out;
  const auto content = message.find("content");
  if (!content) return out;
  if (content->is_string()) {
    const std::string_view s = content->as_string();
    if (holds_more_than_white_space(s)) out.emplace_back(text::trim_end_white_space(s));
  } else if (content->is_array()) {
    for (const json::Node part : content->as_array()) {
      const auto type = string_member(part, "type");
      const auto part_text = string_member(part, "text");
      if (type == kind && part_text && holds_more_than_white_space(*part_text)) {
        out.emplace_back(text::trim_end_white_space(*part_text));
      }
    }
  }
  return out;
}

// What the person said in a user message, the runtime's own material left out.
std::optional<std::string> spoken(json::Node message) {
  std::vector<std::string> kept;
  for (std::string& t : message_texts(message, "input_text")) {
    if (auto body = unwrapped_hook_prompt(t)) {
      kept.push_back(std::move(*body));
    } else if (!is_the_runtimes_own(t)) {
      kept.push_back(std::move(t));
    }
  }
  std::string joined = joined_and_trimmed(kept);
  if (joined.empty()) return std::nullopt;
  return joined;
}

// --- Files -----------------------------------------------------------------

bool is_rollout_name(std::string_view name) {
  return text::is_valid_utf8(name) && name.ends_with(".jsonl") && name.starts_with("rollout-");
}

// Whether `real`, a canonical path, lies below one of the Codex home's trees.
bool lies_in_the_trees(const fs::path& codex_home, const fs::path& real) {
  for (const std::string_view tree : kTrees) {
    std::error_code ec;
    const fs::path root = fs::canonical(codex_home / tree, ec);
    if (ec) continue;
    const auto [in_root, in_real] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (in_root == root.end() && in_real != real.end()) return true;
  }
  return false;
}

AdapterError not_a_rollout(const fs::path& codex_home, const fs::path& file) {
  return AdapterError::Other{file.string() + " is not a Codex rollout file under " +
                             (codex_home / kTrees[0]).string() + " or " + (codex_home / kTrees[1]).string()};
}

// Opens `file` for reading when it is a rollout file in the Codex home's
// trees, symbolic links resolved first.
std::expected<ReadOnlyFile, AdapterError> open_rollout(const fs::path& codex_home, const fs::path& file) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return std::unexpected(AdapterError::NotThere{file});
  }
  if (ec) return std::unexpected(AdapterError::Unreadable{file});
  if (!is_rollout_name(real.filename().native()) || !lies_in_the_trees(codex_home, real)) {
    return std::unexpected(not_a_rollout(codex_home, file));
  }
  // Not blocking: a fifo in a rollout file's place must not hold the open.
  auto opened = ReadOnlyFile::open(real, false);
  if (opened) return std::move(*opened);
  if (opened.error() == std::errc::no_such_file_or_directory) return std::unexpected(AdapterError::NotThere{file});
  if (opened.error() == std::errc::invalid_argument) return std::unexpected(not_a_rollout(codex_home, file));
  return std::unexpected(AdapterError::Unreadable{file});
}

// --- Finding ---------------------------------------------------------------

std::optional<fs::path> search_tree(const fs::path& directory, std::string_view session, int depth) {
  if (depth > deepest_directory) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator entries(directory, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> newest;
  timespec newest_time{};
  std::vector<fs::path> directories;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path& path = entries->path();
    struct stat about {};
    if (::lstat(path.c_str(), &about) != 0) continue;
    if (S_ISDIR(about.st_mode)) {
      directories.push_back(path);
    } else if (S_ISREG(about.st_mode) && names_rollout_of(path.filename().native(), session)) {
      const timespec at = about.st_mtim;
      const bool later = !newest || at.tv_sec > newest_time.tv_sec ||
                         (at.tv_sec == newest_time.tv_sec && at.tv_nsec > newest_time.tv_nsec) ||
                         (at.tv_sec == newest_time.tv_sec && at.tv_nsec == newest_time.tv_nsec &&
                          path.native() > newest->native());
      if (later) {
        newest = path;
        newest_time = at;
      }
    }
  }
  if (newest) return newest;
  std::ranges::sort(directories, [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
  for (const fs::path& d : directories) {
    if (auto found = search_tree(d, session, depth + 1)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> hash_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return file::hash_stream(in);
}

// --- Paging ----------------------------------------------------------------

// The walk over a page's lines, newest first: builds entries newest first and
// remembers the offset of the oldest line it passed.
class PageWalk {
 public:
  explicit PageWalk(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  bool stopped() const { return stopped_; }
  bool yielded() const { return !entries_.empty() || !pending_.empty(); }

  // Offers the next older line. False when the walk stops before it.
  bool offer(std::string_view bytes, std::uint64_t offset) {
    if (full()) return stop();
    const auto node = parsed_line(bytes, *doc_, repaired_);
    if (!node) return pass(offset);
    Line meaning = classify(*node);
    if (auto* assistant = std::get_if<Line::Assistant>(&meaning)) {
      if (assistant->texts.empty()) return pass(offset);
      if (!pending_stamp_) pending_stamp_ = std::move(assistant->stamp);
      // Kept newest first; each message's texts reversed, so that reading
      // the list backwards gives reading order.
      for (auto t = assistant->texts.rbegin(); t != assistant->texts.rend(); ++t) pending_.push_back(std::move(*t));
      return pass(offset);
    }
    if (auto* user = std::get_if<Line::User>(&meaning)) {
      flush();
      if (full()) return stop();
      entries_.push_back(protocol::transcript_entry::Intent{
          .at = user->stamp.value_or(Timestamp::now()),
          .payload = protocol::IntentPayload::Ask{std::move(user->text)}});
      return pass(offset);
    }
    if (std::holds_alternative<Line::Boundary>(meaning)) flush();
    return pass(offset);
  }

  // Passes a line that is not read, as one that does not parse. False when
  // the walk stops before it.
  bool pass_unread(std::uint64_t offset) {
    if (full()) return stop();
    return pass(offset);
  }

  void flush() {
    if (pending_.empty()) return;
    const std::vector<std::string> reading(std::make_move_iterator(pending_.rbegin()),
                                           std::make_move_iterator(pending_.rend()));
    std::string joined = joined_and_trimmed(reading);
    if (!joined.empty()) {
      entries_.push_back(protocol::transcript_entry::Turn{
          .at = pending_stamp_.value_or(Timestamp::now()),
          .event = protocol::AgentEventKind::TurnEnded{std::move(joined)}});
    }
    pending_.clear();
    pending_stamp_.reset();
  }

  protocol::TranscriptPage finish() {
    flush();
    protocol::TranscriptPage page;
    page.entries.assign(std::make_move_iterator(entries_.rbegin()), std::make_move_iterator(entries_.rend()));
    if (passed_any_ && resume_ != 0) page.earlier = std::to_string(resume_);
    return page;
  }

 private:
  bool full() const { return entries_.size() >= limit_ && pending_.empty(); }
  bool stop() {
    stopped_ = true;
    return false;
  }
  bool pass(std::uint64_t offset) {
    passed_any_ = true;
    resume_ = offset;
    return true;
  }

  std::size_t limit_;
  std::vector<TranscriptEntry> entries_;  // newest first
  std::vector<std::string> pending_;      // newest first
  std::optional<Timestamp> pending_stamp_;
  std::uint64_t resume_ = 0;
  bool passed_any_ = false;
  bool stopped_ = false;
  json::ScratchDocument doc_;
  std::string repaired_;
};

// The offset of the first byte of the line that ends at `end` (exclusive),
// found by reading backwards window by window into `buffer`.
std::optional<std::uint64_t> line_start_before(const ReadOnlyFile& file, std::uint64_t end, std::string& buffer) {
  while (end > 0) {
    const std::uint64_t start = end > window_bytes ? end - window_bytes : 0;
    buffer.resize(static_cast<std::size_t>(end - start));
    std::size_t got = 0;
    if (!file.read_at(start, buffer.data(), buffer.size(), got)) return std::nullopt;
    const std::size_t newline = std::string_view(buffer.data(), got).rfind('\n');
    if (newline != std::string_view::npos) return start + newline + 1;
    end = start;
  }
  return 0;
}

}  // namespace

Line classify(json::Node line) {
  const auto type = string_member(line, "type");
  if (!type) return Line::Other{};
  if (*type == "turn_context") return Line::Boundary{};
  const auto payload = line.find("payload");
  if (!payload || !payload->is_object()) return Line::Other{};
  const auto payload_type = string_member(*payload, "type");
  if (*type == "event_msg") {
    return payload_type == "task_started" ? Line{Line::Boundary{}} : Line{Line::Other{}};
  }
  if (*type != "response_item" || payload_type != "message") return Line::Other{};
  const auto role = string_member(*payload, "role");
  if (role == "user") {
    if (auto said = spoken(*payload)) return Line::User{std::move(*said), stamp_of(line)};
    return Line::Other{};
  }
  if (role == "assistant") return Line::Assistant{message_texts(*payload, "output_text"), stamp_of(line)};
  return Line::Other{};
}

bool names_rollout_of(std::string_view file_name, std::string_view session) {
  if (!is_rollout_name(file_name)) return false;
  const std::string_view stem = file_name.substr(0, file_name.size() - std::string_view(".jsonl").size());
  // Appended rather than "-" + a string: g++ 12 in Release misreads that
  // form as a copy larger than any object (-Wstringop-overflow).
  std::string needle = "-";
  needle += session;
  return stem.ends_with(needle) || stem.find(needle + "_") != std::string_view::npos;
}

std::optional<fs::path> find(const fs::path& codex_home, const protocol::SessionId& session) {
  for (const std::string_view tree : kTrees) {
    if (auto found = search_tree(codex_home / tree, session.text(), 0)) return found;
  }
  return std::nullopt;
}

std::optional<protocol::TranscriptLink> link(const fs::path& codex_home, const protocol::SessionId& session) {
  const auto file = find(codex_home, session);
  if (!file) return std::nullopt;
  auto hash = hash_of(*file);
  if (!hash) return std::nullopt;
  return protocol::TranscriptLink{
      .session = session,
      .runtime = protocol::RuntimeId(kRuntime),
      .path = text::lossy_utf8(file->native()),
      .hash = std::move(*hash),
  };
}

// The page is read backwards, one window of at most `window_bytes` at a time
// (and the byte before it, which tells whether its first line is whole). A
// line cut by a window's start is carried into the next window, which is
// that much smaller, so the bytes held never exceed the window; a line longer
// than the window is passed unread, like a line that does not parse. Once a
// window has yielded an entry the page ends with it, as it ends when the
// walk is full or the file's start is reached.
std::expected<protocol::TranscriptPage, AdapterError> page(const fs::path& codex_home, const fs::path& file,
                                                           const std::optional<std::string>& cursor,
                                                           std::size_t limit) {
  auto opened = open_rollout(codex_home, file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const ReadOnlyFile& rollout = *opened;
  std::uint64_t end = rollout.length();
  if (cursor) {
    if (const auto at = cursor_offset(*cursor)) end = std::min(end, *at);
  }

  PageWalk walk(limit);
  std::string buffer;
  buffer.reserve(window_bytes + 1);
  std::uint64_t position = end;  // nothing before it has been read
  std::size_t carry_at = 0;      // the cut line carried into the next window:
  std::size_t carry_size = 0;    // buffer[carry_at, carry_at + carry_size)
  while (position > 0 && !walk.stopped()) {
    if (carry_size >= window_bytes) {
      const auto start = line_start_before(rollout, position, buffer);
      if (!start) return std::unexpected(AdapterError::Unreadable{file});
      carry_size = 0;
      position = *start;
      if (!walk.pass_unread(position)) break;
      continue;
    }
    const std::uint64_t room = window_bytes - carry_size;
    const std::uint64_t start = position > room ? position - room : 0;
    const std::size_t before = start > 0 ? 1 : 0;
    const std::size_t want = before + static_cast<std::size_t>(position - start);
    buffer.resize(want + carry_size);
    std::memmove(buffer.data() + want, buffer.data() + carry_at, carry_size);
    std::size_t got = 0;
    if (!rollout.read_at(start - before, buffer.data(), want, got)) {
      return std::unexpected(AdapterError::Unreadable{file});
    }
    if (got < want) {
      // The file shrank under the page: what is carried no longer follows
      // what arrived.
      carry_size = 0;
      buffer.resize(got);
    }
    if (got <= before) break;
    const std::string_view window(buffer.data() + before, buffer.size() - before);
    const bool first_is_whole = start == 0 || buffer[0] == '\n';
    std::size_t line_end = window.size();
    std::size_t cut = 0;  // bytes of a line cut by the window's start
    while (true) {
      const std::size_t newline = line_end == 0 ? std::string_view::npos : window.rfind('\n', line_end - 1);
      const std::size_t line_begin = newline == std::string_view::npos ? 0 : newline + 1;
      if (line_begin == 0 && !first_is_whole) {
        cut = line_end;
        break;
      }
      if (line_end > line_begin && !walk.offer(window.substr(line_begin, line_end - line_begin), start + line_begin)) {
        break;
      }
      if (newline == std::string_view::npos) break;
      line_end = newline;
    }
    if (walk.stopped() || walk.yielded()) break;
    carry_at = before;
    carry_size = cut;
    position = start;
  }
  return walk.finish();
}

std::optional<std::string> turn_prose(const fs::path& codex_home, const fs::path& file) {
  auto opened = open_rollout(codex_home, file);
  if (!opened) return std::nullopt;
  const std::uint64_t length = opened->length();
  const std::uint64_t start = length > prose_window_bytes ? length - prose_window_bytes : 0;
  std::string bytes(static_cast<std::size_t>(length - start), '\0');
  std::size_t got = 0;
  if (!opened->read_at(start, bytes.data(), bytes.size(), got)) return std::nullopt;
  bytes.resize(got);

  std::string_view rest(bytes);
  // A window that starts inside the file may start inside a line.
  if (start > 0) {
    const std::size_t newline = rest.find('\n');
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  json::ScratchDocument doc;
  std::string repaired;
  std::vector<std::vector<std::string>> messages;  // newest first
  std::size_t line_end = rest.size();
  while (true) {
    const std::size_t newline = line_end == 0 ? std::string_view::npos : rest.rfind('\n', line_end - 1);
    const std::size_t line_begin = newline == std::string_view::npos ? 0 : newline + 1;
    if (const auto node = parsed_line(rest.substr(line_begin, line_end - line_begin), *doc, repaired)) {
      Line meaning = classify(*node);
      if (auto* assistant = std::get_if<Line::Assistant>(&meaning)) {
        messages.push_back(std::move(assistant->texts));
      } else if (!std::holds_alternative<Line::Other>(meaning)) {
        break;
      }
    }
    if (newline == std::string_view::npos) break;
    line_end = newline;
  }
  std::vector<std::string> texts;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    for (std::string& t : *m) texts.push_back(std::move(t));
  }
  std::string prose = joined_and_trimmed(texts);
  if (prose.empty()) return std::nullopt;
  return prose;
}

bool is_the_runtimes_own(std::string_view text) {
  const std::string_view rest = text::trim_start_white_space(text);
  if (rest.starts_with("# AGENTS.md instructions")) return true;
  std::string_view first = rest.substr(0, rest.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = text::trim_white_space(first);
  if (first.size() < 2 || first.front() != '<' || first.back() != '>') return false;
  return std::ranges::all_of(first.substr(1, first.size() - 2), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ';
  });
}

std::optional<std::string> unwrapped_hook_prompt(std::string_view text) {
  constexpr std::string_view open = "<hook_prompt", close = "</hook_prompt>";
  const std::string_view trimmed = text::trim_white_space(text);
  if (!trimmed.starts_with(open)) return std::nullopt;
  const std::string_view after = trimmed.substr(open.size());
  const std::size_t tag_end = after.find('>');
  if (tag_end == std::string_view::npos) return std::nullopt;
  std::string_view body = text::trim_end_white_space(after.substr(tag_end + 1));
  if (body.ends_with(close)) body.remove_suffix(close.size());
  body = text::trim_white_space(body);
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

}  // namespace corvane::adapter_codex::transcript
