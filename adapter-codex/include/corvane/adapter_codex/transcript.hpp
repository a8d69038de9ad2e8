// Reading Codex's rollout transcripts: JSON Lines files, one object a line,
// that Codex appends to while a session runs, under "sessions" and
// "archived_sessions" of its home. Finding a session's file, paging it
// backwards from a byte offset, and the prose of its last turn (the agent
// side's one pager, mcp_tools::transcript_pages, told what a rollout line
// means, one window at a time). Files are only read, never written; every
// call opens what it reads and keeps nothing, so all of it is safe from any
// thread.
//
// Only a rollout file under the Codex home's two trees is ever read: a path
// handed in from outside (a stored link, a hook's payload) that names
// anything else is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/document.hpp"
#include "corvane/mcp_tools/transcript_pages.hpp"
#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_codex::transcript {

// The most bytes of the file a page holds at once; a page reads window after
// window backwards, never the same bytes twice. The bytes at the end of a
// file that `turn_prose` reads.
using mcp_tools::transcript_pages::prose_window_bytes;
using mcp_tools::transcript_pages::window_bytes;
// Rollout files lie at most this many directories below a tree's root.
inline constexpr int deepest_directory = 4;

// The meaning of one rollout line: an assistant message with its output
// texts, in their own order; a user message that carries something the
// person said (its text is never empty); the start of a turn; anything else.
using Line = mcp_tools::transcript_pages::Line;

// What one parsed line means; anything that is not a rollout line object is
// `Other`.
Line classify(json::Node line);

// Whether `file_name` names a rollout file of `session`: valid UTF-8, ending
// in ".jsonl", its stem beginning with "rollout-" and either ending with
// "-" and the session or holding "-", the session and "_".
bool names_rollout_of(std::string_view file_name, std::string_view session);

// The session's rollout file: searched under "sessions" first and only then
// under "archived_sessions", in each tree the newest match of the first
// directory that holds one, directories visited in descending name order,
// symbolic links never followed. Absent when there is none.
std::optional<std::filesystem::path> find(const std::filesystem::path& codex_home,
                                          const protocol::SessionId& session);

// The link to the session's rollout file with the SHA-256 of its content now;
// absent when there is no file or it cannot be read.
std::optional<protocol::TranscriptLink> link(const std::filesystem::path& codex_home,
                                             const protocol::SessionId& session);

// One page of the rollout file at `file`, read backwards from the cursor's
// offset (the file's end without one, or when the cursor names none): at most
// `limit` entries (0 counts as 1), oldest first, and the cursor of the page
// before. Refused unless `file` is a rollout file under the Codex home's
// "sessions" or "archived_sessions".
std::expected<protocol::TranscriptPage, protocol::AdapterError> page(
    const std::filesystem::path& codex_home, const std::filesystem::path& file,
    const std::optional<std::string>& cursor, std::size_t limit);

// The assistant's prose of the last turn of the rollout file at `file`, read
// from its last 256 KiB; absent when there is none, when the file cannot be
// read, or when it is not a rollout file under the Codex home's trees.
std::optional<std::string> turn_prose(const std::filesystem::path& codex_home,
                                      const std::filesystem::path& file);

// Whether a user text is material the runtime put there itself (an AGENTS.md
// instruction block, or a text whose first line is a tag such as
// "<environment_context>") rather than something the person said.
bool is_the_runtimes_own(std::string_view text);

// The body of a prompt a hook gave, wrapped in a `hook_prompt` element.
std::optional<std::string> unwrapped_hook_prompt(std::string_view text);

}  // namespace corvane::adapter_codex::transcript
