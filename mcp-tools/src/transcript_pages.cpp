#include "corvane/mcp_tools/transcript_pages.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "corvane/file/unicode_text.hpp"
#include "corvane/mcp_tools/transcript_lines.hpp"

namespace corvane::mcp_tools::transcript_pages {
namespace {

using protocol::AdapterError;
using protocol::Timestamp;
using protocol::TranscriptEntry;
using transcript_lines::parsed_line;

constexpr std::string_view kBlankLine = "\n\n";

std::string joined_and_trimmed(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += kBlankLine;
    joined += texts[i];
  }
  return std::string(file::unicode_text::trim_white_space(joined));
}

// The walk over a page's lines, newest first: builds entries newest first,
// folds each run of assistant texts into one turn entry, and remembers the
// offset of the oldest line it passed.
class Walk {
 public:
  Walk(std::size_t limit, const Reading& reading) : limit_(std::max<std::size_t>(limit, 1)), reading_(reading) {}

  bool stopped() const { return stopped_; }
  bool yielded() const { return !entries_.empty() || !pending_.empty(); }

  // Offers the next older line. False when the walk stops before it.
  bool offer(std::string_view bytes, std::uint64_t offset) {
    if (full()) return stop();
    const auto node = parsed_line(bytes, *doc_, repaired_);
    if (!node) return pass(offset);
    Line meaning = reading_.classify(*node);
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
      if (!user->text.empty()) {
        entries_.push_back(protocol::transcript_entry::Intent{
            .at = user->stamp.value_or(Timestamp::now()),
            .payload = protocol::IntentPayload::Ask{std::move(user->text)}});
      }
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

  protocol::TranscriptPage finish() {
    flush();
    protocol::TranscriptPage page;
    page.entries.assign(std::make_move_iterator(entries_.rbegin()), std::make_move_iterator(entries_.rend()));
    if (passed_any_ && resume_ != 0) page.earlier = std::to_string(resume_);
    return page;
  }

 private:
  // Folds the pending run into one turn entry.
  void flush() {
    if (!pending_.empty()) {
      const std::vector<std::string> reading(std::make_move_iterator(pending_.rbegin()),
                                             std::make_move_iterator(pending_.rend()));
      std::string text = joined_and_trimmed(reading);
      if (!text.empty()) {
        entries_.push_back(protocol::transcript_entry::Turn{
            .at = pending_stamp_.value_or(Timestamp::now()),
            .event = protocol::AgentEventKind::TurnEnded{std::move(text)}});
      }
    }
    pending_.clear();
    pending_stamp_.reset();
  }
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
  const Reading& reading_;
  std::vector<TranscriptEntry> entries_;  // newest first
  std::vector<std::string> pending_;      // the run's texts, newest first
  std::optional<Timestamp> pending_stamp_;
  std::uint64_t resume_ = 0;
  bool passed_any_ = false;
  bool stopped_ = false;
  json::ScratchDocument doc_;
  std::string repaired_;
};

// Where the growing window of retry `round` starts: `window_bytes` times
// `window_growth` to the `round`, back from `end`.
std::uint64_t window_start(std::uint64_t end, int round) {
  std::uint64_t window = window_bytes;
  for (int i = 0; i < round; ++i) {
    if (window >= (std::uint64_t{1} << 62)) return 0;
    window *= window_growth;
  }
  return end > window ? end - window : 0;
}

// The offset of the first byte of the line that ends at `end` (exclusive),
// found by reading backwards window by window into `buffer`.
std::optional<std::uint64_t> line_start_before(const file::ReadOnlyFile& file, std::uint64_t end,
                                               std::string& buffer) {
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

// The page is read backwards, a piece at a time: at most `window_bytes` not
// read before, and the byte before them, which tells whether the piece's
// first line is whole. A line cut by a piece's start is carried into the
// next piece; one cut by the start of the window that ends the page is
// dropped, and read whole by the page before. Bounded windows are each one
// piece, made smaller by what they carry; growing ones end at their own
// starts, which pieces never cross, so a page reads what it would had each
// window been read at once.
std::expected<protocol::TranscriptPage, AdapterError> page(const file::ReadOnlyFile& file,
                                                           const std::filesystem::path& named,
                                                           const std::optional<std::string>& cursor,
                                                           std::size_t limit, const Reading& reading) {
  const bool bounded = reading.windows == Windows::bounded;
  std::uint64_t end = file.length();
  if (cursor) {
    if (const auto at = transcript_lines::cursor_offset(*cursor)) end = std::min(end, *at);
  }

  Walk walk(limit, reading);
  int round = 0;
  std::uint64_t boundary = bounded ? 0 : window_start(end, round);  // where the growing window starts
  std::string buffer;
  buffer.reserve(window_bytes + 1);
  std::uint64_t position = end;  // nothing before it has been read
  std::size_t carry_at = 0;      // the cut line carried into the next piece:
  std::size_t carry_size = 0;    // buffer[carry_at, carry_at + carry_size)
  while (position > 0 && !walk.stopped()) {
    if (bounded && carry_size >= window_bytes) {
      const auto start = line_start_before(file, position, buffer);
      if (!start) return std::unexpected(AdapterError::Unreadable{named});
      carry_size = 0;
      position = *start;
      if (!walk.pass_unread(position)) break;
      continue;
    }
    const std::uint64_t room = bounded ? window_bytes - carry_size : window_bytes;
    const std::uint64_t start = std::max(boundary, position > room ? position - room : 0);
    const std::size_t before = start > 0 ? 1 : 0;
    const std::size_t want = before + static_cast<std::size_t>(position - start);
    buffer.resize(want + carry_size);
    std::memmove(buffer.data() + want, buffer.data() + carry_at, carry_size);
    std::size_t got = 0;
    if (!file.read_at(start - before, buffer.data(), want, got)) return std::unexpected(AdapterError::Unreadable{named});
    if (got < want) {
      // The file shrank under the page: what is carried no longer follows
      // what arrived.
      if (!bounded) return std::unexpected(AdapterError::Unreadable{named});
      carry_size = 0;
      buffer.resize(got);
    }
    if (got <= before) break;
    const std::string_view piece(buffer.data() + before, buffer.size() - before);
    const bool first_is_whole = start == 0 || buffer[0] == '\n';
    std::size_t line_end = piece.size();
    std::size_t cut = 0;  // bytes of a line cut by the piece's start
    while (true) {
      const std::size_t newline = line_end == 0 ? std::string_view::npos : piece.rfind('\n', line_end - 1);
      const std::size_t line_begin = newline == std::string_view::npos ? 0 : newline + 1;
      if (line_begin == 0 && !first_is_whole) {
        cut = line_end;
        break;
      }
      if (line_end > line_begin && !walk.offer(piece.substr(line_begin, line_end - line_begin), start + line_begin)) {
        break;
      }
      if (newline == std::string_view::npos) break;
      line_end = newline;
    }
    if (walk.stopped()) break;
    carry_at = before;
    carry_size = cut;
    position = start;
    if (bounded) {
      if (walk.yielded()) break;
    } else if (position == boundary) {
      // The whole window was read: it ends the page unless it found nothing.
      if (walk.yielded()) break;
      boundary = window_start(end, ++round);
    }
  }
  return walk.finish();
}

std::optional<std::string> turn_prose(const file::ReadOnlyFile& file, const Reading& reading) {
  const std::uint64_t length = file.length();
  const std::uint64_t start = length > prose_window_bytes ? length - prose_window_bytes : 0;
  std::string bytes(static_cast<std::size_t>(length - start), '\0');
  std::size_t got = 0;
  if (!file.read_at(start, bytes.data(), bytes.size(), got)) return std::nullopt;
  bytes.resize(got);

  std::string_view rest(bytes);
  // A tail that starts inside the file may start inside a line.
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
      Line meaning = reading.classify(*node);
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

}  // namespace corvane::mcp_tools::transcript_pages
