// Reading Claude Code's session transcripts: one JSON Lines file a session,
// `<session>.jsonl` in a folder of "projects" under one of its configuration
// folders, which Claude Code appends to while the session runs. Finding and
// fingerprinting a session's file, paging it backwards from a byte offset
// with its turns folded into entries, and the prose of its last turn (the
// agent side's one pager, mcp_tools::transcript_pages, told what Claude
// Code's lines mean, in windows that grow while they find nothing). Files
// are only read, never written or locked; every call opens what it reads
// and keeps nothing, so all of it is safe from any thread.
//
// Only a session file that `find` could return is ever read: a path handed
// in from outside (a stored link, a hook's payload) that names anything
// else is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane/json/document.hpp"
#include "corvane/mcp_tools/transcript_pages.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_claude::transcript {

// The bytes a page reads first, and how much more each retry reads while
// nothing was found; the page never holds more of the file at once than the
// first window (and a line that does not fit in it). The bytes at the end of
// a file that `turn_prose` reads.
using mcp_tools::transcript_pages::prose_window_bytes;
using mcp_tools::transcript_pages::window_bytes;
using mcp_tools::transcript_pages::window_growth;
// The pieces `hash` reads.
inline constexpr std::size_t hash_piece_bytes = 8192;

// Claude Code's configuration folders, in the order they are searched:
// CLAUDE_CONFIG_DIR when it is set, UTF-8 and not empty, then every folder
// of the home named ".claude" or beginning with ".claude-" (links
// followed), in the order the listing gives.
std::vector<std::filesystem::path> configuration_dirs(const std::filesystem::path& home);

// Whether `session` can name a file: not empty, no "/", no NUL, not "." or "..".
bool is_session_name(std::string_view session);

// The session's transcript: of every `<session>.jsonl` that is a regular
// file in a folder of "projects" of a configuration folder, the most
// recently modified, the greatest path among equally recent ones.
std::optional<std::filesystem::path> find(const std::filesystem::path& home, const protocol::SessionId& session);

// Whether `file` is one `find` could return: `<session>.jsonl` (any session
// when none is given) directly in a folder of "projects" of a configuration
// folder, compared after lexical normalisation, and a regular file.
bool is_session_file(const std::filesystem::path& home, const std::filesystem::path& file,
                     std::optional<std::string_view> session);
// The same without looking at the file itself: where the path places it.
bool placed_as_session(const std::filesystem::path& home, const std::filesystem::path& file,
                       std::optional<std::string_view> session);

// The SHA-256 of the whole file, read in pieces, in lowercase hexadecimal.
std::expected<std::string, std::error_code> hash(const std::filesystem::path& file);

// The session's transcript link (runtime "claude", the file's path and
// hash); none when there is no file or it cannot be hashed.
std::optional<protocol::TranscriptLink> link(const std::filesystem::path& home, const protocol::SessionId& session);

// One page of the link's transcript, read backwards from the cursor's offset
// (the end without one): at most `limit` entries (0 counts as 1), oldest
// first: the person's prompts, and for each reply of the agent one turn
// entry of its prose. `earlier` is the cursor of the next older page. The
// window read grows fourfold while it finds nothing, until the file's
// start. Refused unless the link's path is the link's session file
// (`is_session_file`); "{} is not there" and "{} could not be read" name
// the path as given.
std::expected<protocol::TranscriptPage, protocol::AdapterError> page(const std::filesystem::path& home,
                                                                     const protocol::TranscriptLink& link,
                                                                     const std::optional<std::string>& before,
                                                                     std::size_t limit);

// The agent's prose since the person's last prompt, read from the last
// 256 KiB of the file; none when there is none or the file is no session
// file (`is_session_file`) or cannot be read.
std::optional<std::string> turn_prose(const std::filesystem::path& home, const std::filesystem::path& file);

// The prose of one assistant line: its "/message/content" text, or the
// non-blank texts of its "text" blocks, untrimmed.
std::vector<std::string> prose_blocks(json::Node line);

// The texts of the "text" blocks of a content array, as written.
std::vector<std::string> spoken(json::Node content);

}  // namespace corvane::adapter_claude::transcript
