// Answering the host's asks. A plug lends one folder: every path an ask names
// is resolved (links and dots) and must lie in that folder, or the ask is
// answered as if there were nothing there: a listing is unreadable, a view
// not found, a search empty, a git word absent, a directory not watched, and
// an agent is not started. A listing with no path lists the lent folder.
//
// The work of most asks blocks (files, git, bridges): `answer_blocking` does
// it and is called on the blocking pool; `answer_quick` does the three asks
// that do not block (watch, can_start, watch_sessions) on the session's task.
// Neither fails: every failure is carried inside the answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/folder/watcher.hpp"
#include "corvane/plug/daemon.hpp"
#include "corvane/plug/wire.hpp"

namespace corvane::plug::daemon {

// What every answer of one run needs; shared read-only by the session and
// the blocking work it starts.
struct Lending {
  std::filesystem::path folder;  // canonical
  Link link;
  std::vector<std::shared_ptr<protocol::Bridge>> bridges;
  BeforeStart before_start;
};

// What the session watches: its watcher, when it could be made, and the
// directories it watches now. Owned by the session's task.
struct Watching {
  std::unique_ptr<folder::Watcher> watcher;
  std::set<std::filesystem::path> directories;
};

// `path` resolved (relative to the lent folder when it is relative), when it
// lies in the lent folder; none otherwise.
std::optional<std::filesystem::path> inside(const std::filesystem::path& folder, std::string_view path);

// Whether the ask's work runs on the session's task rather than the pool.
bool quick(const MachineAsk& ask);

MachineAnswer answer_blocking(const Lending& lending, const MachineAsk& ask);
MachineAnswer answer_quick(const Lending& lending, Watching& watching, const MachineAsk& ask);

// The answer when the blocking work did not complete.
MachineAnswer fallback(const MachineAsk& ask);

// The answer frame for ask number `ask` as text of at most `limit` bytes, the
// most the host reads in one message. Views that would not fit are answered
// unreadable, the largest first; none (logged) when even that does not fit.
std::optional<std::string> answer_text(std::uint64_t ask, MachineAnswer answer, std::size_t limit = kFrameLimit);

}  // namespace corvane::plug::daemon
