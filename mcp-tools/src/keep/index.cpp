/*
 * Keeps a small JSON file per adapter that maps terminals and origin directories to sessions, and
 * sessions to a commands fingerprint. Writers go through change(), which loads the file, edits it
 * in memory and writes it all back; readers load it afresh on each call, so nothing is cached
 * between them. Lookups try the terminal first, then the directory, and end in an id made from the
 * process number, so resolving yields a session even with no file.
 */
#include "corvane/mcp_tools/keep/index.hpp"

#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include "corvane/file/replace.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/log/log.hpp"

namespace corvane::mcp_tools::keep::index {
namespace {

namespace fs = std::filesystem;

spdlog::logger& index_log() { return log::target("corvane_mcp_tools::keep::index"); }

struct Loaded {
  SessionIndex index;
  bool broken = false;  // the file is there but holds no index
};

// A missing file is a normal first run and gives an empty index; one that can't be read or parsed
// gives an empty index too, but marked broken so that change() can tell the two apart.
Loaded load_file(const fs::path& path) {
  std::string text, failure;
  switch (file::read_whole(path, text, failure)) {
    case file::Reading::missing: return Loaded{};
    case file::Reading::unreadable: return Loaded{{}, true};
    case file::Reading::read: break;
  }
  auto index = json::from_text<SessionIndex>(text);
  if (!index) return Loaded{{}, true};
  return Loaded{std::move(*index), false};
}

// Read, change, write: the one shape of every change. A broken file is kept
// aside before the change replaces it.
template <class Change>
void change(const fs::path& data_dir, std::string_view adapter, Change&& change_it) {
  const fs::path path = index_path(data_dir, adapter);
  Loaded loaded = load_file(path);
  // Must come before save(), which writes to the same path and would otherwise replace the
  // unreadable content. If setting it aside fails, that is only logged and the change still goes
  // ahead from an empty index.
  if (loaded.broken) {
    auto aside = file::set_aside(path);
    index_log().debug("the session index could not be read; kept aside err={}",
                      aside ? "none" : aside.error().message());
  }
  change_it(loaded.index);
  save(data_dir, adapter, loaded.index);
}

// Entries are keyed by terminal or origin, so one session can sit under several keys; the whole
// map is scanned by value.
void drop_session(std::map<std::string, Entry>& entries, const protocol::SessionId& session) {
  std::erase_if(entries, [&](const auto& entry) { return entry.second.session == session; });
}

}  // namespace

fs::path index_path(const fs::path& data_dir, std::string_view adapter) {
  return data_dir / "adapters" / std::string(adapter) / "sessions.json";
}

SessionIndex load(const fs::path& data_dir, std::string_view adapter) {
  return load_file(index_path(data_dir, adapter)).index;
}

// The index only says where sessions can be found again, and every callback
// writes it: it is not waited for on the disk.
void save(const fs::path& data_dir, std::string_view adapter, const SessionIndex& index) {
  (void)file::replace_unflushed(index_path(data_dir, adapter), json::to_text(index, json::Style::pretty));
}

void record(const fs::path& data_dir, std::string_view adapter, const std::optional<std::string>& origin,
            const std::optional<protocol::SessionHandle>& terminal, const protocol::SessionId& session) {
  change(data_dir, adapter, [&](SessionIndex& index) {
    // One entry serves both maps, so they carry the same time. A later session in the same
    // terminal or origin takes the key over from the earlier one.
    const Entry entry{session, protocol::Timestamp::now()};
    if (terminal) index.by_terminal.insert_or_assign(terminal->text(), entry);
    if (origin) index.by_origin.insert_or_assign(*origin, entry);
  });
}

void forget(const fs::path& data_dir, std::string_view adapter, const protocol::SessionId& session) {
  change(data_dir, adapter, [&](SessionIndex& index) {
    drop_session(index.by_terminal, session);
    drop_session(index.by_origin, session);
    index.commands.erase(session.text());
  });
}

protocol::SessionId resolve(const fs::path& data_dir, std::string_view adapter,
                            const std::optional<protocol::SessionHandle>& terminal) {
  std::error_code unreadable;
  fs::path here = fs::current_path(unreadable);
  // A current directory that can't be read, for instance because it was deleted, counts as no
  // directory, leaving the terminal and then the detached id.
  return resolve_in(data_dir, adapter, unreadable ? std::nullopt : std::optional<fs::path>(std::move(here)), terminal);
}

protocol::SessionId resolve_in(const fs::path& data_dir, std::string_view adapter,
                               const std::optional<fs::path>& directory,
                               const std::optional<protocol::SessionHandle>& terminal) {
  const SessionIndex index = load(data_dir, adapter);
  if (terminal) {
    if (auto found = index.by_terminal.find(terminal->text()); found != index.by_terminal.end()) {
      return found->second.session;
    }
  }
  if (directory) {
    // The lookup compares exact text, so it only finds an origin that record() was given in this
    // same lossy UTF-8 form.
    const std::string origin = file::unicode_text::lossy_utf8(directory->string());
    if (auto found = index.by_origin.find(origin); found != index.by_origin.end()) return found->second.session;
  }
  return detached();
}

void record_commands(const fs::path& data_dir, std::string_view adapter, const protocol::SessionId& session,
                     const std::string& fingerprint) {
  change(data_dir, adapter,
         [&](SessionIndex& index) { index.commands.insert_or_assign(session.text(), fingerprint); });
}

std::optional<std::string> commands_fingerprint(const fs::path& data_dir, std::string_view adapter,
                                                const protocol::SessionId& session) {
  const SessionIndex index = load(data_dir, adapter);
  if (auto found = index.commands.find(session.text()); found != index.commands.end()) return found->second;
  return std::nullopt;
}

// Stable within one process and different between processes running at once: process 4210 gets
// "ses_detached_4210".
protocol::SessionId detached() { return protocol::SessionId("ses_detached_" + std::to_string(::getpid())); }

}  // namespace corvane::mcp_tools::keep::index
