// Fuzz target: the runtime adapters' readers of a whole transcript file, the
// text given written as a Claude Code session file and as a Codex rollout
// file. Each is paged back from its end, a few entries a page (the first
// byte says how many, and where a page from within the file begins), to its
// start; the pages end, each cursor before the last, and together give the
// entries one page of them all gives; every text read is UTF-8, and the
// entries, as the host is told them, are written as texts that read back the
// same. The prose of the last turn is UTF-8, trimmed, and the file's last
// entry. Now and then a line longer than a page's window is put in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/adapter_claude/transcript.hpp"
#include "corvane/adapter_codex/transcript.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/transcript_lines.hpp"
#include "corvane/protocol/agent.hpp"
#include "round_trip.hpp"
#include "run_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace claude = corvane::adapter_claude::transcript;
namespace codex = corvane::adapter_codex::transcript;
namespace json = corvane::json;
namespace protocol = corvane::protocol;
namespace text = corvane::file::unicode_text;
using corvane::fuzz::report;
using corvane::fuzz::round_trip;

using Page = std::expected<protocol::TranscriptPage, protocol::AdapterError>;
using Paging = std::function<Page(const std::optional<std::string>&, std::size_t)>;

struct Home {
  fs::path root;
  fs::path claude_file;
  fs::path codex_home;
  fs::path codex_file;
};

const Home& home() {
  static const Home made = [] {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    // In memory when the system offers it and no temp folder is asked for:
    // every run writes the file twice.
    std::error_code ec;
    const bool in_memory = std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm", ec);
    static const corvane::fuzz::RunFolder folder("corvane-fuzz-transcripts-",
                                                 in_memory ? fs::path("/dev/shm") : fs::temp_directory_path());
    Home h{.root = folder.path(), .claude_file = {}, .codex_home = {}, .codex_file = {}};
    h.claude_file = h.root / ".claude" / "projects" / "-r" / "ses_f.jsonl";
    h.codex_home = h.root / ".codex";
    h.codex_file = h.codex_home / "sessions" / "2026" / "01" / "02" / "rollout-2026-01-02T03-04-05-ses_f.jsonl";
    fs::create_directories(h.claude_file.parent_path());
    fs::create_directories(h.codex_file.parent_path());
    return h;
  }();
  return made;
}

void put(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// What an entry says, its time aside: a line without a stamp is given the
// time it is read.
std::string said(const protocol::TranscriptEntry& entry) {
  if (const auto* intent = std::get_if<protocol::TranscriptEntry::Intent>(&entry)) {
    return "intent " + json::to_text(intent->payload);
  }
  return "turn " + json::to_text(std::get<protocol::TranscriptEntry::Turn>(entry).event);
}

void check_texts(const char* kind, std::string_view input, const protocol::TranscriptEntry& entry) {
  const std::string written = said(entry);
  if (const auto* intent = std::get_if<protocol::TranscriptEntry::Intent>(&entry)) {
    if (const auto* ask = std::get_if<protocol::IntentPayload::Ask>(&intent->payload)) {
      if (!text::is_valid_utf8(ask->text)) report(kind, "a prompt read is not UTF-8", input, written, "");
      if (ask->text.empty()) report(kind, "an empty prompt is an entry", input, written, "");
    }
  } else if (const auto* ended =
                 std::get_if<protocol::AgentEventKind::TurnEnded>(&std::get<protocol::TranscriptEntry::Turn>(entry).event)) {
    if (ended->text && !text::is_valid_utf8(*ended->text)) report(kind, "a turn's prose is not UTF-8", input, written, "");
  }
}

// Every entry from the cursor back, page after page of `limit`; oldest first.
std::vector<std::string> all_pages(const char* kind, std::string_view input, const Paging& paging, std::size_t limit) {
  std::vector<std::vector<std::string>> pages;  // newest first
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> last;
  for (std::size_t round = 0;; ++round) {
    if (round > input.size() + 2) report(kind, "paging does not end", input, cursor.value_or("none"), "");
    const Page page = paging(cursor, limit);
    if (!page) report(kind, "a page of a session file is refused", input, page.error().message(), "");
    if (page->entries.size() > std::max<std::size_t>(limit, 1)) {
      report(kind, "a page holds more entries than asked", input, std::to_string(page->entries.size()), "");
    }
    round_trip<std::vector<protocol::TranscriptEntry>>(kind, json::to_text(page->entries));
    std::vector<std::string> these;
    for (const protocol::TranscriptEntry& entry : page->entries) {
      check_texts(kind, input, entry);
      these.push_back(said(entry));
    }
    pages.push_back(std::move(these));
    if (!page->earlier) break;
    const auto at = corvane::mcp_tools::transcript_lines::cursor_offset(*page->earlier);
    if (!at || (last && *at >= *last) || *at > input.size()) {
      report(kind, "a page's cursor is not before the one it was read from", input, *page->earlier,
             cursor.value_or("none"));
    }
    last = at;
    cursor = page->earlier;
  }
  std::vector<std::string> out;
  for (auto page = pages.rbegin(); page != pages.rend(); ++page) out.insert(out.end(), page->begin(), page->end());
  return out;
}

std::string listed(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& entry : entries) out += entry + "\n";
  return out;
}

// The entries of the whole file, checked against the same paged by `limit`
// and read back from a cursor `from` bytes in.
std::vector<std::string> paged(const char* kind, std::string_view input, const Paging& paging, std::size_t limit,
                               std::uint64_t from) {
  const std::vector<std::string> whole = all_pages(kind, input, paging, input.size() + 1);
  const std::vector<std::string> pieces = all_pages(kind, input, paging, limit);
  if (whole != pieces) {
    report(kind, "the pages give other entries than one page of them all", input, listed(pieces), listed(whole));
  }
  const Page page = paging(std::to_string(from), limit);
  if (!page) report(kind, "a page from within a session file is refused", input, page.error().message(), "");
  if (page->earlier) {
    const auto at = corvane::mcp_tools::transcript_lines::cursor_offset(*page->earlier);
    if (!at || *at >= from) report(kind, "a page's cursor is not before the one it was read from", input, *page->earlier, std::to_string(from));
  }
  for (const protocol::TranscriptEntry& entry : page->entries) check_texts(kind, input, entry);
  return whole;
}

// The prose of the last turn is the last entry of the whole file, a turn.
void prose(const char* kind, std::string_view input, const std::optional<std::string>& read,
           const std::vector<std::string>& whole) {
  if (!read) return;
  if (!text::is_valid_utf8(*read)) report(kind, "the last turn's prose is not UTF-8", input, *read, "");
  if (read->empty() || text::trim_white_space(*read) != *read) {
    report(kind, "the last turn's prose is not trimmed", input, *read, "");
  }
  const std::string turn =
      "turn " + json::to_text(protocol::AgentEventKind(protocol::AgentEventKind::TurnEnded{*read}));
  if (whole.empty() || whole.back() != turn) {
    report(kind, "the last turn's prose is not the last entry", input, *read, whole.empty() ? "none" : whole.back());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0] % 8;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // One run in 32 has a line longer than a page's first window after the
  // text's first line: the windows grow, and lines are cut and carried.
  if ((data[0] >> 3) == 31) {
    const std::size_t after = bytes.find('\n') == std::string::npos ? 0 : bytes.find('\n') + 1;
    bytes.insert(after, R"({"type":"progress","data":")" + std::string(claude::window_bytes + 4096, 'x') + "\"}\n");
  }
  const std::string_view file(bytes);
  const std::uint64_t from = file.size() * (data[0] >> 3) / 31;
  const Home& h = home();

  put(h.claude_file, file);
  const protocol::TranscriptLink link{.session = protocol::SessionId("ses_f"),
                                      .runtime = protocol::RuntimeId("claude"),
                                      .path = h.claude_file.string(),
                                      .hash = ""};
  const auto claude_entries = paged(
      "claude transcript", file,
      [&](const std::optional<std::string>& cursor, std::size_t n) { return claude::page(h.root, link, cursor, n); },
      limit, from);
  prose("claude transcript", file, claude::turn_prose(h.root, h.claude_file), claude_entries);

  put(h.codex_file, file);
  const auto codex_entries = paged(
      "codex rollout", file,
      [&](const std::optional<std::string>& cursor, std::size_t n) {
        return codex::page(h.codex_home, h.codex_file, cursor, n);
      },
      limit, from);
  prose("codex rollout", file, codex::turn_prose(h.codex_home, h.codex_file), codex_entries);
  return 0;
}
