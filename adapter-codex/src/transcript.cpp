/*
 * Finds a session's rollout file under a Codex home and turns its JSON lines into pages of
 * conversation. Finding walks two directory trees for a file whose name carries the session, and
 * linking adds a hash of the file found. Reading takes a path from the caller, so the path is
 * first resolved and held to those same trees; the open file then goes to the paging code, which
 * is given `classify` to sort lines into turn boundaries, user texts and assistant texts. No state
 * is kept between calls: each one searches or opens anew.
 */
#include "corvane/adapter_codex/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>

#include "corvane/file/content_hash.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/mcp_tools/transcript_lines.hpp"

namespace corvane::adapter_codex::transcript {
namespace {

namespace fs = std::filesystem;
namespace pages = mcp_tools::transcript_pages;
namespace text = file::unicode_text;
using protocol::AdapterError;
using ReadOnlyFile = corvane::file::ReadOnlyFile;
using mcp_tools::transcript_lines::stamp_of;
using mcp_tools::transcript_lines::string_member;

constexpr std::string_view kRuntime = "codex";
constexpr std::string_view kTextSeparator = "\n\n";
// The order is the search order, so a match in `sessions` hides one in `archived_sessions`;
// `not_a_rollout` also indexes both entries.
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
  // Content given as a plain string has no part type, so it is taken whatever `kind` asks for.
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
    // Unwrapping comes first: a prompt whose first line is just `<hook_prompt>` would also pass
    // `is_the_runtimes_own` and be dropped.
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
    // The root is resolved as well, since `real` has no links left and a tree that is itself a
    // link would otherwise not match. A tree that cannot be resolved is skipped.
    const fs::path root = fs::canonical(codex_home / tree, ec);
    if (ec) continue;
    // Compares whole path components, not characters: for a root `/c/sessions`,
    // `/c/sessions/a.jsonl` passes, while `/c/sessions2/a.jsonl` differs at the second name. The
    // root itself fails, as nothing is left below it.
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
  // Both checks use the resolved path, so a link is judged by its target's name and place; the
  // error still shows the path as asked.
  if (!is_rollout_name(real.filename().native()) || !lies_in_the_trees(codex_home, real)) {
    return std::unexpected(not_a_rollout(codex_home, file));
  }
  // Not blocking: a fifo in a rollout file's place must not hold the open.
  auto opened = ReadOnlyFile::open(real, false);
  if (opened) return std::move(*opened);
  // The file can vanish between the resolving above and this open, so absence is told here too.
  if (opened.error() == std::errc::no_such_file_or_directory) return std::unexpected(AdapterError::NotThere{file});
  if (opened.error() == std::errc::invalid_argument) return std::unexpected(not_a_rollout(codex_home, file));
  return std::unexpected(AdapterError::Unreadable{file});
}

// --- Finding ---------------------------------------------------------------

std::optional<fs::path> search_tree(const fs::path& directory, std::string_view session, int depth) {
  // The tree's root counts as depth 0, and directories at `deepest_directory` itself are still
  // read.
  if (depth > deepest_directory) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator entries(directory, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> newest;
  timespec newest_time{};
  std::vector<fs::path> directories;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    // A failed step ends the listing, and what was found until then still counts.
    if (ec) break;
    const fs::path& path = entries->path();
    struct stat about {};
    // `lstat` does not follow links, so linked files and directories are passed over and a link
    // cannot lead the walk in a circle.
    if (::lstat(path.c_str(), &about) != 0) continue;
    if (S_ISDIR(about.st_mode)) {
      directories.push_back(path);
    } else if (S_ISREG(about.st_mode) && names_rollout_of(path.filename().native(), session)) {
      const timespec at = about.st_mtim;
      // Newest by modification time down to the nanosecond; equal times go to the greater path, so
      // the result does not hang on the order of the listing.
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
  // A match here ends the search, so times are compared only within one directory. Otherwise the
  // subdirectories are tried from the greatest name down and the first match wins: `2025` is
  // searched before `2024`, even if `2024` holds a file changed later.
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

// Pages read one window at a time and never hold more than one.
constexpr pages::Reading kReading{.classify = classify, .windows = pages::Windows::bounded};

}  // namespace

// An absent `type` in the payload is an empty optional, which equals no string, so such a line
// falls through to `Other` without a check of its own.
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
    // A message made up only of the runtime's material leaves nothing spoken and counts as
    // `Other`, not as an empty user text.
    if (auto said = spoken(*payload)) return Line::User{std::move(*said), stamp_of(line)};
    return Line::Other{};
  }
  // Kept even when the message has no text; the list is then empty.
  if (role == "assistant") return Line::Assistant{message_texts(*payload, "output_text"), stamp_of(line)};
  return Line::Other{};
}

// The session must follow a `-` and either end the stem or be followed by `_`. For session `7a`,
// `rollout-1-7a.jsonl` and `rollout-1-7a_2.jsonl` match; `rollout-1-17a.jsonl` and
// `rollout-1-7ab.jsonl` do not.
bool names_rollout_of(std::string_view file_name, std::string_view session) {
  if (!is_rollout_name(file_name)) return false;
  // `is_rollout_name` has made sure of the ending, so the subtraction cannot wrap around.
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

// Gives no link at all when the file cannot be hashed, rather than one without a hash.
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

// Resolves and checks the file again for each page, so one removed between two pages gives
// `NotThere` on the second.
std::expected<protocol::TranscriptPage, AdapterError> page(const fs::path& codex_home, const fs::path& file,
                                                           const std::optional<std::string>& cursor,
                                                           std::size_t limit) {
  auto opened = open_rollout(codex_home, file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return pages::page(*opened, file, cursor, limit, kReading);
}

// A file that is absent, unreadable or not a rollout gives no prose; the reason is dropped.
std::optional<std::string> turn_prose(const fs::path& codex_home, const fs::path& file) {
  auto opened = open_rollout(codex_home, file);
  if (!opened) return std::nullopt;
  return pages::turn_prose(*opened, kReading);
}

// Besides the heading, goes by the first line alone, which must be one bare tag. `<user_notes>`
// passes; `<b>hi</b>` fails on its inner `>`, and `<a id="1">` on the `=`.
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

// Takes what follows the first `>`, attributes skipped, and drops a closing tag if there is one.
// `<hook_prompt id="7"> go on </hook_prompt>` gives `go on`; an opening tag without `>` or an
// empty body gives none.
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
