// The runtime adapters' one pager of transcripts: a runtime's JSON Lines
// file, appended to while its session runs, read back a page at a time from
// a byte offset, its lines offered newest first to a walk that folds each
// run of the agent's messages into one turn entry and makes a prompt entry
// of each thing the person said; and the prose of the file's last turn, read
// from its tail. What a line means is the runtime's own (`Reading::classify`);
// how far back a page looks is one of two forms (`Windows`). Finding,
// checking and opening the file stay with each adapter.
//
// Plain functions over a file open for reading; nothing is kept between
// calls, so all of it is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/file/read.hpp"
#include "corvane/json/document.hpp"
#include "corvane/protocol/runtime_adapter.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::mcp_tools::transcript_pages {

// The bytes of a page's first window, and how much a growing window grows.
inline constexpr std::size_t window_bytes = 524288;
inline constexpr std::size_t window_growth = 4;
// The bytes at the end of a file that `turn_prose` reads.
inline constexpr std::size_t prose_window_bytes = 262144;

// The meaning of one transcript line.
namespace line {

// A message of the agent: its prose, in its own order (none: the message
// says nothing to show), and its stamp.
struct Assistant {
  std::vector<std::string> texts;
  std::optional<protocol::Timestamp> stamp;
  friend bool operator==(const Assistant&, const Assistant&) = default;
};

// A line of the person's: what they said, and its stamp. An empty text is a
// line of theirs with nothing to show (a command, the runtime's own note):
// it still ends the agent's run of messages, and counts where a page ends.
struct User {
  std::string text;
  std::optional<protocol::Timestamp> stamp;
  friend bool operator==(const User&, const User&) = default;
};

// The start of a turn: it ends the agent's run of messages.
struct Boundary {
  friend bool operator==(const Boundary&, const Boundary&) = default;
};

// Anything else: passed over.
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};

}  // namespace line

struct Line : std::variant<line::Assistant, line::User, line::Boundary, line::Other> {
  using variant::variant;
  using Assistant = line::Assistant;
  using User = line::User;
  using Boundary = line::Boundary;
  using Other = line::Other;
  friend bool operator==(const Line&, const Line&) = default;
};

// How far back a page looks before it ends.
enum class Windows {
  // Windows of `window_bytes`, one after another back from the page's end;
  // the page ends with the first that yields an entry. A page never holds
  // more than one window: a line cut by a window's start is carried into the
  // next window, which is that much smaller; a line longer than a window is
  // passed unread, as a line that does not parse is; a file that shrinks
  // under the page is read as it now is.
  bounded,
  // A window of `window_bytes` back from the page's end that grows
  // `window_growth`-fold while it yields nothing, read in pieces of at most
  // `window_bytes` without reading a byte twice; the page ends with the first
  // window that yields, at that window's start. A line is read whole however
  // long it is (a page holds a piece and the line it cuts), so a file that
  // shrinks under the page cannot be read.
  growing,
};

// One runtime's way of reading its transcript.
struct Reading {
  // What a line read as JSON means.
  Line (*classify)(json::Node line);
  Windows windows;
};

// One page of `file`, read backwards from the offset the cursor names (the
// end without one, or when it names none or one past the end): at most
// `limit` entries (0 counts as 1), oldest first. A user line with a text
// makes a prompt entry; each run of assistant texts, up to a user line or a
// boundary, one turn entry of the texts joined by a blank line and trimmed,
// stamped by its newest message that has a stamp. Entries without a stamp
// are stamped now. A page that is full ends before the next user line, which
// then begins the page before it. `earlier` is the offset of the oldest line
// the page passed, none when that is the file's start. "{} could not be
// read" names the file as `named`.
std::expected<protocol::TranscriptPage, protocol::AdapterError> page(const file::ReadOnlyFile& file,
                                                                     const std::filesystem::path& named,
                                                                     const std::optional<std::string>& cursor,
                                                                     std::size_t limit, const Reading& reading);

// The agent's prose since the last user line or boundary, read from the last
// `prose_window_bytes` of `file` (whose first line is dropped when the tail
// starts inside the file): the texts of the assistant lines after it, in
// reading order, joined by a blank line and trimmed. None when there are
// none, or when the file cannot be read.
std::optional<std::string> turn_prose(const file::ReadOnlyFile& file, const Reading& reading);

}  // namespace corvane::mcp_tools::transcript_pages
