/*
 * Answers what a host asks of this machine about one lent folder and the bridges announced for it.
 * An ask is visited by Blocking, which reads the folder and talks to bridges, or by Quick, which
 * handles three asks and may change the shared Watching; each hands kinds it has no overload for
 * to the other. Paths a host names pass through inside(), and the resolved path is the one used.
 * fallback() gives an answer of the matching kind without touching folder or bridges.
 * answer_text() turns an answer into a frame, emptying views until it fits.
 */
#include "corvane/plug/answer.hpp"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <utility>

#include "corvane/file/media.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/folder/views.hpp"
#include "daemon_log.hpp"

namespace corvane::plug::daemon {
namespace fs = std::filesystem;
namespace {

using protocol::BridgeError;
using protocol::FileView;

// Whether `path` is `folder` or lies in it, component by component.
bool lies_in(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, so /srv/app2 does not lie in /srv/app: app2 differs from app
  // although the text begins alike. A path that runs out of components before the folder does is
  // refused.
  auto inner = path.begin();
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
    if (outer->empty()) continue;  // the trailing "/" of a folder
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

// What a view of a file that is not there gives.
FileView nothing_at(std::string_view path) {
  // Media type and language come from the path alone, so no file need exist. A path outside the
  // lent folder gets this same not_found view.
  const file::Media media = file::media_for(path);
  FileView view;
  view.status = protocol::FileStatus::not_found;
  view.media_type = media.type == file::MediaType::markdown ? protocol::FileMedia::markdown : protocol::FileMedia::code;
  view.language = media.language;
  return view;
}

// A view whose bytes cannot be sent: the host learns only that it was unreadable.
FileView unreadable(FileView view) {
  // Media type and language stay. Text and hash must both end up empty, because drop_largest_views
  // tells by that which views have nothing left to give.
  view.status = protocol::FileStatus::unreadable;
  view.text.clear();
  view.hash.clear();
  return view;
}

FileView view_inside(const Lending& lending, const protocol::FileContent& record) {
  const std::optional<fs::path> path = inside(lending.folder, record.path);
  if (!path) return nothing_at(record.path);
  // The copy keeps the record's other fields and takes the resolved path, so the path viewed is
  // the one inside() checked, not the spelling the host sent.
  protocol::FileContent resolved = record;
  resolved.path = path->string();
  return folder::view(resolved, folder::Links::refuse);
}

// The bridge the ask names; none when this machine announced no such number.
std::shared_ptr<protocol::Bridge> bridge_of(const Lending& lending, std::size_t number) {
  // The number is an index: with two bridges, 0 and 1 are valid and 2 gives nullptr. The caller
  // receives its own shared_ptr, which keeps the bridge alive for the length of the call.
  if (number >= lending.bridges.size()) return nullptr;
  return lending.bridges[number];
}

// An agent starts in the lent folder, with the host's address and only the
// variables of this system: a host cannot set PATH, LD_PRELOAD or the like
// for a program this computer runs.
std::expected<protocol::Started, BridgeError> start(const Lending& lending, protocol::Bridge& bridge,
                                                     const protocol::StartRequest& asked) {
  const std::optional<fs::path> directory = inside(lending.folder, asked.directory);
  if (!directory) {
    return std::unexpected(BridgeError::Protocol{asked.directory + " is not in the folder this machine lends"});
  }
  protocol::StartRequest request = asked;
  request.directory = directory->string();
  std::erase_if(request.env, [](const auto& entry) { return !entry.first.starts_with("CORVANE_"); });
  hears_its_host(lending.link, request);
  // Registration comes before the start and its failure ends the ask, so no agent is started for a
  // runtime that could not be registered.
  if (auto registered = lending.before_start(request.runtime); !registered) {
    return std::unexpected(BridgeError::Protocol{request.runtime.text() + " could not be registered on this machine: " +
                                                 registered.error()});
  }
  return bridge.start(request);
}

// Borrows the Lending for one std::visit. Exact overloads win over the template at the end, so
// only kinds without one of their own cross to Quick. Every ask kind needs an overload in Blocking
// or in Quick: with none in either, the two templates would pass it back and forth without end.
struct Blocking {
  const Lending& lending;

  MachineAnswer operator()(const MachineAsk::ListDirectory& ask) const {
    // No path means the lent folder itself. It skips inside(), being the boundary that other paths
    // are checked against.
    if (!ask.path) {
      auto listing = folder::list_directory(lending.folder.string(), folder::Links::refuse);
      if (!listing) return MachineAnswer::Directory{std::unexpected(listing.error().message())};
      return MachineAnswer::Directory{std::move(*listing)};
    }
    const std::optional<fs::path> path = inside(lending.folder, *ask.path);
    if (!path) {
      // A path outside the folder is worded as a permission failure and names only what the host
      // sent.
      const protocol::ListError refused{protocol::ListError::Kind::unreadable, *ask.path,
                                        std::make_error_code(std::errc::permission_denied)};
      return MachineAnswer::Directory{std::unexpected(refused.message())};
    }
    auto listing = folder::list_directory(path->string(), folder::Links::refuse);
    if (!listing) {
      protocol::ListError failure = std::move(listing.error());
      // The host gets its own spelling back, in a failure as in a listing below, because the
      // resolved path can differ where links or ".." were followed.
      failure.path = *ask.path;
      return MachineAnswer::Directory{std::unexpected(failure.message())};
    }
    listing->path = *ask.path;
    return MachineAnswer::Directory{std::move(*listing)};
  }

  MachineAnswer operator()(const MachineAsk::FindFiles& ask) const {
    const std::optional<fs::path> searched = inside(lending.folder, ask.folder);
    if (!searched) return MachineAnswer::Paths{};
    // Results are relative to the resolved folder, which is why the filter joins each one to
    // *searched before checking it. A search folder outside the lent one gives an empty list, not
    // an error.
    std::vector<std::string> found = folder::find_files(*searched, ask.query, ask.limit);
    // A walk follows links to folders; what lies beyond the lent folder stays unnamed.
    std::erase_if(found, [&](const std::string& relative) {
      return !inside(lending.folder, (*searched / relative).string());
    });
    return MachineAnswer::Paths{std::move(found)};
  }

  MachineAnswer operator()(const MachineAsk::ViewAt& ask) const {
    // Only the path is known here; the record's other fields keep their defaults.
    protocol::FileContent record;
    record.path = ask.path;
    return MachineAnswer::View{view_inside(lending, record)};
  }

  MachineAnswer operator()(const MachineAsk::View& ask) const {
    return MachineAnswer::View{view_inside(lending, ask.record)};
  }

  MachineAnswer operator()(const MachineAsk::SettledViews& ask) const {
    // One view per record, in the order asked, each filled as not found at first. readable and at
    // run side by side: readable[k] belongs to views[at[k]]. With three records and the second
    // outside the folder, at is {0, 2}, so settled[1] lands in views[2] and views[1] stays not
    // found.
    std::vector<FileView> views;
    views.reserve(ask.records.size());
    std::vector<protocol::FileContent> readable;
    std::vector<std::size_t> at;
    for (const protocol::FileContent& record : ask.records) {
      views.push_back(nothing_at(record.path));
      if (const std::optional<fs::path> path = inside(lending.folder, record.path)) {
        protocol::FileContent resolved = record;
        resolved.path = path->string();
        readable.push_back(std::move(resolved));
        at.push_back(views.size() - 1);
      }
    }
    // No more is read than one answer can carry.
    std::vector<FileView> settled =
        folder::settled_views(readable, folder::system_clock(), folder::Links::refuse, kFrameLimit);
    // A record for which no settled view came back keeps its not-found entry.
    for (std::size_t i = 0; i < settled.size() && i < at.size(); ++i) views[at[i]] = std::move(settled[i]);
    return MachineAnswer::Views{std::move(views)};
  }

  MachineAnswer operator()(const MachineAsk::GitWord& ask) const {
    const std::optional<fs::path> looked = inside(lending.folder, ask.folder);
    if (!looked) return MachineAnswer::Git{};
    return MachineAnswer::Git{folder::git::word(*looked)};
  }

  MachineAnswer operator()(const MachineAsk::Sessions& ask) const {
    auto bridge = bridge_of(lending, ask.bridge);
    // An unknown bridge number becomes a Gone error inside the answer, so the reply still has the
    // kind that was asked for. Deliver, Probe and Start do the same.
    if (!bridge) return MachineAnswer::Sessions{std::unexpected(gone())};
    return MachineAnswer::Sessions{bridge->sessions()};
  }

  MachineAnswer operator()(const MachineAsk::Deliver& ask) const {
    auto bridge = bridge_of(lending, ask.bridge);
    if (!bridge) return MachineAnswer::Delivered{std::unexpected(gone())};
    return MachineAnswer::Delivered{bridge->deliver(ask.handle, ask.text)};
  }

  MachineAnswer operator()(const MachineAsk::Probe& ask) const {
    auto bridge = bridge_of(lending, ask.bridge);
    if (!bridge) return MachineAnswer::Probed{std::unexpected(gone())};
    return MachineAnswer::Probed{bridge->probe()};
  }

  MachineAnswer operator()(const MachineAsk::Start& ask) const {
    auto bridge = bridge_of(lending, ask.bridge);
    if (!bridge) return MachineAnswer::Started{std::unexpected(gone())};
    return MachineAnswer::Started{start(lending, *bridge, ask.request)};
  }

  // The quick asks, should one come this way.
  template <class Ask>
  MachineAnswer operator()(const Ask& ask) const {
    // The Watching lives only for this call, so nothing an ask changes in it is seen by later
    // asks.
    Watching none;
    return answer_quick(lending, none, MachineAsk(ask));
  }
};

// Counterpart of Blocking for the kinds quick() names. Watching is borrowed as non-const because
// Watch updates it in place.
struct Quick {
  const Lending& lending;
  Watching& watching;

  MachineAnswer operator()(const MachineAsk::Watch& ask) const {
    if (!watching.watcher) return MachineAnswer::Done{};
    // The set merges spellings that resolve to the same directory. Paths outside the lent folder
    // are left out and the host is not told, since the answer is Done either way.
    std::set<fs::path> wanted;
    for (const std::string& path : ask.paths) {
      if (std::optional<fs::path> directory = inside(lending.folder, path)) wanted.insert(std::move(*directory));
    }
    folder::sync_watched(*watching.watcher, watching.directories, wanted);
    return MachineAnswer::Done{};
  }

  MachineAnswer operator()(const MachineAsk::CanStart& ask) const {
    auto bridge = bridge_of(lending, ask.bridge);
    // An unknown bridge counts as unable to start: a plain false, where the blocking asks report
    // Gone.
    return MachineAnswer::Says{bridge && bridge->can_start(ask.runtime)};
  }

  MachineAnswer operator()(const MachineAsk::WatchSessions& ask) const {
    if (auto bridge = bridge_of(lending, ask.bridge)) bridge->watch_sessions(ask.handles);
    return MachineAnswer::Done{};
  }

  // The blocking asks, should one come this way.
  template <class Ask>
  MachineAnswer operator()(const Ask& ask) const {
    return answer_blocking(lending, MachineAsk(ask));
  }
};

// There is no template here, unlike in Blocking and Quick, so a new ask kind does not compile
// until it is given its fallback.
struct Fallback {
  MachineAnswer operator()(const MachineAsk::ListDirectory&) const {
    return MachineAnswer::Directory{std::unexpected(protocol::ListError{protocol::ListError::Kind::missing, "", {}}.message())};
  }
  MachineAnswer operator()(const MachineAsk::FindFiles&) const { return MachineAnswer::Paths{}; }
  MachineAnswer operator()(const MachineAsk::ViewAt&) const { return MachineAnswer::View{nothing_at("")}; }
  MachineAnswer operator()(const MachineAsk::View&) const { return MachineAnswer::View{nothing_at("")}; }
  MachineAnswer operator()(const MachineAsk::SettledViews&) const { return MachineAnswer::Views{}; }
  MachineAnswer operator()(const MachineAsk::GitWord&) const { return MachineAnswer::Git{}; }
  MachineAnswer operator()(const MachineAsk::Watch&) const { return MachineAnswer::Done{}; }
  MachineAnswer operator()(const MachineAsk::Sessions&) const { return MachineAnswer::Sessions{std::unexpected(gone())}; }
  MachineAnswer operator()(const MachineAsk::Deliver&) const { return MachineAnswer::Delivered{std::unexpected(gone())}; }
  MachineAnswer operator()(const MachineAsk::Probe&) const { return MachineAnswer::Probed{std::unexpected(gone())}; }
  MachineAnswer operator()(const MachineAsk::CanStart&) const { return MachineAnswer::Says{false}; }
  MachineAnswer operator()(const MachineAsk::Start&) const { return MachineAnswer::Started{std::unexpected(gone())}; }
  MachineAnswer operator()(const MachineAsk::WatchSessions&) const { return MachineAnswer::Done{}; }
};

// Views answered unreadable, the largest first, until about `excess` bytes
// of text are gone; false when there was no text left to drop.
bool drop_largest_views(MachineAnswer& answer, std::size_t excess) {
  std::vector<FileView>* views = nullptr;
  if (auto* one = std::get_if<MachineAnswer::View>(&answer)) {
    // A view with neither text nor hash cannot shrink further; false tells answer_text to stop
    // trying.
    if (one->said.text.empty() && one->said.hash.empty()) return false;
    one->said = unreadable(std::move(one->said));
    return true;
  }
  if (auto* many = std::get_if<MachineAnswer::Views>(&answer)) views = &many->said;
  if (views == nullptr) return false;
  // Indices are sorted, not the views, because the host matches views to its records by position.
  // With texts of 10, 500 and 300 bytes, no hashes and an excess of 600, the order is 1, 2, 0: 500
  // is too little, 800 is enough, and view 0 keeps its text.
  std::vector<std::size_t> order(views->size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return (*views)[a].text.size() > (*views)[b].text.size(); });
  bool dropped = false;
  std::size_t gone_bytes = 0;
  for (std::size_t i : order) {
    FileView& view = (*views)[i];
    // Views emptied in an earlier round are passed over, so true always means that something was
    // removed this time.
    if (view.text.empty() && view.hash.empty()) continue;
    // These are sizes before serialization, so the sum only estimates what the frame loses;
    // answer_text measures again.
    gone_bytes += view.text.size() + view.hash.size();
    view = unreadable(std::move(view));
    dropped = true;
    if (gone_bytes >= excess) break;
  }
  return dropped;
}

}  // namespace

// The folder must already be canonical: the given path has its links resolved before the
// comparison, so a folder spelled through a link would contain nothing.
std::optional<fs::path> inside(const fs::path& folder, std::string_view given) {
  // Only whole, absolute paths: a relative one would be read from wherever
  // this process happens to run, and a NUL would cut the path short.
  if (given.empty() || given.front() != '/' || given.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // Links in the part that exists are followed and ".." is folded away, so with /srv/app lent,
  // /srv/app/../x becomes /srv/x and is refused. The path itself need not exist.
  fs::path resolved = fs::weakly_canonical(fs::path(std::string(given)), ec);
  if (ec) return std::nullopt;
  if (!lies_in(resolved, folder)) return std::nullopt;
  return resolved;
}

// Keep this list in step with the exact overloads of Quick.
bool quick(const MachineAsk& ask) {
  return std::holds_alternative<MachineAsk::Watch>(ask) || std::holds_alternative<MachineAsk::CanStart>(ask) ||
         std::holds_alternative<MachineAsk::WatchSessions>(ask);
}

MachineAnswer answer_blocking(const Lending& lending, const MachineAsk& ask) {
  return std::visit(Blocking{lending}, static_cast<const MachineAsk::variant&>(ask));
}

MachineAnswer answer_quick(const Lending& lending, Watching& watching, const MachineAsk& ask) {
  return std::visit(Quick{lending, watching}, static_cast<const MachineAsk::variant&>(ask));
}

MachineAnswer fallback(const MachineAsk& ask) {
  return std::visit(Fallback{}, static_cast<const MachineAsk::variant&>(ask));
}

std::optional<std::string> answer_text(std::uint64_t ask, MachineAnswer answer, std::size_t limit) {
  // The frame owns the answer, so each round shrinks the same copy in place and writes it out
  // anew.
  FromMachine frame = FromMachine::Answer{ask, std::move(answer)};
  for (;;) {
    std::optional<std::string> text = say(frame);
    // A text of exactly the limit still passes, and a failed serialization returns nullopt. With a
    // limit of 1000 and 1300 bytes written, 300 is the excess to drop. The loop ends because each
    // further round needs at least one view emptied.
    if (!text || text->size() <= limit) return text;
    if (!drop_largest_views(std::get<FromMachine::Answer>(frame).answer, text->size() - limit)) {
      daemon_log().warn("an answer is larger than the host reads; it is not sent ask={} bytes={}", ask, text->size());
      return std::nullopt;
    }
  }
}

}  // namespace corvane::plug::daemon
