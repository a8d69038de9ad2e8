// The store's read paths over its log: history windows from keyframe
// floors, the changes a reconnecting client missed, the log grouped by batch
// for carrying, and the helpers that open a data directory's log by path.
#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <utility>

#include "corvane/core/store.hpp"
#include "formats.hpp"
#include "store_log.hpp"

namespace corvane::core {

namespace {

namespace payload = protocol::payload;
StoreError log_failure(LogError error) { return StoreError::Log{std::move(error)}; }


// The log of a data directory, for one by-path call.
StoreResult<SqliteLog> log_at(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::Io{IoError::of(ec, dir)});
  auto log = SqliteLog::open(dir / "workspace.db");
  if (!log) return std::unexpected(log_failure(std::move(log.error())));
  return std::move(*log);
}

// The page of history that ends at `before` (the log's end when absent).
StoreResult<protocol::HistoryWindow> window_of(SqliteLog& log, const protocol::ProjectId& project,
                                               const std::optional<ObjectId>& root, std::optional<std::int64_t> before) {
  if (!before) {
    auto last = log.last_seq();
    if (!last) return std::unexpected(log_failure(std::move(last.error())));
    before = *last;
  }
  std::optional<protocol::Floor> floor;
  for (std::int64_t below = *before; !floor;) {
    auto row = log.read_keyframe_below(project, below);
    if (!row) return std::unexpected(log_failure(std::move(row.error())));
    if (!*row) break;
    below = (*row)->seq;
    const std::int64_t format = (*row)->format;
    if ((format != kKeyframeFormat && format != kPackedKeyframeFormat) || (*row)->log != log.identity().text() ||
        (*row)->root != root || (*row)->seq <= 0) {
      continue;
    }
    // A keyframe that does not read costs the rung beneath it; it is told,
    // since it costs every window above it too.
    const auto damaged = [&](const std::string& why) {
      store_log().warn("a keyframe does not read; the window walks from the rung beneath err={} project={} seq={}",
                       why, project.text(), below);
    };
    if (format == kPackedKeyframeFormat) {
      auto text = unpack((*row)->payload);
      if (!text) {
        damaged(text.error());
        continue;
      }
      (*row)->payload = std::move(*text);
    }
    auto read = json::from_text_in_place<protocol::Floor>((*row)->payload);
    if (!read) {
      damaged(read.error().message);
      continue;
    }
    if (read->seq != (*row)->seq || read->snapshot.project != project) {
      damaged("its floor is another seq's or another project's");
      continue;
    }
    floor = std::move(*read);
  }
  const std::int64_t after = floor ? floor->seq : 0;
  const std::int64_t span = *before - after;
  auto events = log.read_visible_after(project, after, span > 0 ? static_cast<std::uint64_t>(span) : 0);
  if (!events) return std::unexpected(log_failure(std::move(events.error())));
  std::erase_if(*events, [&](const WorkspaceEvent& event) { return event.seq > *before; });
  protocol::HistoryWindow window{.floor = std::move(floor), .events = std::move(*events), .earlier = std::nullopt};
  if (window.floor) window.earlier = window.floor->seq;
  return window;
}

}  // namespace

StoreResult<protocol::HistoryWindow> Store::read_window(std::optional<std::int64_t> before) {
  return window_of(log_, project_, root_, before);
}

StoreResult<Store::LogSource> Store::log_source() {
  auto last = log_.last_seq();
  if (!last) return std::unexpected(log_failure(std::move(last.error())));
  return LogSource{.db = log_.path(), .project = project_, .root = root_, .last = *last};
}

StoreResult<protocol::HistoryWindow> Store::read_window_in(const LogSource& source,
                                                           std::optional<std::int64_t> before) {
  auto log = SqliteLog::open(source.db);
  if (!log) return std::unexpected(log_failure(std::move(log.error())));
  return window_of(*log, source.project, source.root, before.value_or(source.last));
}

StoreResult<protocol::HistoryWindow> Store::read_tail_in(const LogSource& source, std::int64_t after) {
  auto log = SqliteLog::open(source.db);
  if (!log) return std::unexpected(log_failure(std::move(log.error())));
  // Seqs begin at 1: a position before the log's start reads from its start,
  // and the span from there to the end cannot overflow.
  const std::int64_t from = std::max<std::int64_t>(after, 0);
  const std::int64_t span = source.last - from;
  auto events = log->read_visible_after(source.project, from, span > 0 ? static_cast<std::uint64_t>(span) : 0);
  if (!events) return std::unexpected(log_failure(std::move(events.error())));
  std::erase_if(*events, [&](const WorkspaceEvent& event) { return event.seq > source.last; });
  return protocol::HistoryWindow{.floor = std::nullopt, .events = std::move(*events), .earlier = std::nullopt};
}

namespace {

// `changed` then `removed`, each id once: as it stands in `live` (none when
// gone), or gone.
template <class Id, class Live, class Told, class Gone>
void tell(const std::vector<Id>& changed, const std::vector<Id>& removed, Live live, Told& told, Gone& gone) {
  std::set<Id> done;
  const auto one = [&](const Id& id) {
    if (!done.insert(id).second) return;
    if (auto now = live(id)) {
      told.push_back(std::move(*now));
    } else {
      gone.push_back(id);
    }
  };
  for (const Id& id : changed) one(id);
  for (const Id& id : removed) one(id);
}

// The visible events after `since` that a catch-up tells, and the log's last
// seq; none when a snapshot must be sent instead: too far behind, ahead of
// the log, before its start, or before the project's first visible event.
struct Missed {
  std::vector<std::int64_t> seqs;
  std::int64_t last = 0;
};

StoreResult<std::optional<Missed>> missed_after(SqliteLog& log, const protocol::ProjectId& project,
                                                std::int64_t since, Store::LogHeads* heads = nullptr) {
  if (since < 0) return std::nullopt;
  Store::LogHeads read;
  Store::LogHeads& known = heads != nullptr ? *heads : read;
  const SqliteLog::ReadTogether together(log);
  auto last = log.last_seq();
  if (!last) return std::unexpected(log_failure(std::move(last.error())));
  if (*last < since) return std::nullopt;
  if (!known.first) {
    auto first = log.first_seq();
    if (!first) return std::unexpected(log_failure(std::move(first.error())));
    known.first = *first;
  }
  if (known.first && since < *known.first - 1) return std::nullopt;
  auto missed = log.visible_seqs_after(project, since, Touches::kCapacity + 1);
  if (!missed) return std::unexpected(log_failure(std::move(missed.error())));
  if (missed->size() > Touches::kCapacity) return std::nullopt;
  // A client that saw none of the project's visible events gets a snapshot.
  if (!known.first_visible) {
    auto first_visible = log.visible_seqs_after(project, std::numeric_limits<std::int64_t>::min(), 1);
    if (!first_visible) return std::unexpected(log_failure(std::move(first_visible.error())));
    if (!first_visible->empty()) known.first_visible = first_visible->front();
  }
  if (!known.first_visible || *known.first_visible > since) return std::nullopt;
  return Missed{.seqs = std::move(*missed), .last = *last};
}

// What the latest visible events through `last` touched, from a replay of
// the log: from the project's checkpoint when that lies at or before `since`
// and passes every rule it passes at opening (it is then the state a replay
// from the start reaches there), else from the start. Each event is applied
// as it is read: a replay never holds the log.
StoreResult<ReplayedTouches> replay_latest(SqliteLog& log, const protocol::ProjectId& project,
                                           const std::optional<ObjectId>& root, std::int64_t since,
                                           std::int64_t last) {
  WorkspaceState replay = WorkspaceState::empty(project, root);
  ReplayedTouches latest;
  std::int64_t start = std::numeric_limits<std::int64_t>::min();
  auto row = log.read_checkpoint(project);
  if (!row) return std::unexpected(log_failure(std::move(row.error())));
  if (*row && (*row)->seq <= since) {
    if (auto seeded = seed(**row, log.identity(), project, root, last)) {
      replay = std::move(seeded->state);
      latest.whole_after = start = seeded->start;
    }
  }
  log.map_for_reading();
  auto replayed = log.each_visible_after(project, start, [&](WorkspaceEvent&& event) {
    // Written since the replay was asked for: the store notes it itself.
    if (event.seq > last) return;
    protocol::WorkspaceDelta delta = replay.apply(event);
    latest.notes.push_back(Touch::of(event.seq, event.payload, delta));
    if (latest.notes.size() > Touches::kCapacity) {
      latest.whole_after = latest.notes.front().seq;
      latest.notes.pop_front();
    }
  });
  log.release_memory();
  if (!replayed) return std::unexpected(log_failure(std::move(replayed.error())));
  return latest;
}

}  // namespace

StoreResult<std::optional<Store::Changes>> Store::changes_since(std::int64_t since) {
  auto missed = missed_after(log_, project_, since, &heads_);
  if (!missed) return std::unexpected(std::move(missed.error()));
  if (!*missed) return std::nullopt;
  // What the missed events touched: noted as this store applied them when
  // it applied them all, else noted from a replay of the log first. The
  // touches of the latest events replayed are kept as applying them live
  // would have noted them, so that the catch-ups after this one (every client
  // that comes back after a restart) are told from the notes instead of
  // replaying the log again.
  if (!touches_.cover(since, (*missed)->seqs)) {
    auto replayed = replay_latest(log_, project_, root_, since, (*missed)->last);
    if (!replayed) return std::unexpected(std::move(replayed.error()));
    touches_.adopt(std::move(*replayed), (*missed)->last);
  }
  Touched touched;
  touches_.gather(since, touched);

  // What changed is told as it stands now: the objects and placements as the
  // state's own records, shared rather than copied.
  Changes changes;
  changes.batches = std::move(touched.batches);
  const auto held = [](const auto& record) { return record ? std::optional(record->pointer()) : std::nullopt; };
  tell(touched.objects, touched.removed_objects, [&](const ObjectId& id) { return held(state_.objects.shared(id)); },
       changes.delta.objects, changes.delta.removed_objects);
  tell(touched.placements, touched.removed_placements,
       [&](const protocol::PlacementId& id) { return held(state_.placements.shared(id)); },
       changes.delta.placements, changes.delta.removed_placements);
  tell(touched.bindings, touched.removed_bindings,
       [&](const protocol::BindingId& id) {
         const protocol::AgentBinding* now = state_.bindings.find(id);
         return now ? std::optional(*now) : std::nullopt;
       },
       changes.delta.bindings, changes.delta.removed_bindings);
  if (touched.project) changes.delta.project = state_.project_record();
  // Orders and lists that a delta carries whole: a client that missed a seat
  // move, a plug or a departure would otherwise keep the old ones.
  if (touched.any_seats) {
    changes.delta.seats.emplace();
    std::set<std::optional<ObjectId>> told;
    for (const std::optional<ObjectId>& container : touched.seats) {
      if (!told.insert(container).second) continue;
      changes.delta.seats->push_back(protocol::SeatOrder{container, state_.placements.seat_list(container)});
    }
  }
  if (touched.machines) changes.delta.machines.emplace(state_.machines.begin(), state_.machines.end());
  if (touched.moved_to) changes.delta.moved_to = state_.moved_to;
  return changes;
}

StoreResult<std::optional<Store::ReplayDue>> Store::replay_due(std::int64_t since) {
  if (since < 0 || since >= touches_.whole_after()) return std::nullopt;
  auto source = log_source();
  if (!source) return std::unexpected(std::move(source.error()));
  if (source->last <= since) return std::nullopt;
  return ReplayDue{.source = std::move(*source), .since = since};
}

StoreResult<std::optional<ReplayedTouches>> Store::replay_for(const ReplayDue& due) {
  const LogSource& source = due.source;
  auto log = SqliteLog::open(source.db);
  if (!log) return std::unexpected(log_failure(std::move(log.error())));
  auto missed = missed_after(*log, source.project, due.since);
  if (!missed) return std::unexpected(std::move(missed.error()));
  if (!*missed) return std::nullopt;
  auto replayed = replay_latest(*log, source.project, source.root, due.since, source.last);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  return std::move(*replayed);
}

void Store::take_replay(const ReplayDue& due, ReplayedTouches replayed) {
  // Already noted, or the notes since the replay was asked for no longer
  // follow on from it (the store let one of them go).
  if (due.since >= touches_.whole_after() || touches_.whole_after() > due.source.last) return;
  touches_.adopt(std::move(replayed), due.source.last);
}

StoreResult<std::vector<std::string>> Store::dismissed_suggestions() {
  if (!dismissed_) {
    auto read = log_.dismissed_suggestions();
    if (!read) return std::unexpected(log_failure(std::move(read.error())));
    dismissed_ = std::move(*read);
  }
  return *dismissed_;
}

std::optional<Store::DismissedDue> Store::dismissed_due() const {
  if (dismissed_) return std::nullopt;
  return DismissedDue{.db = log_.path(), .version = version_};
}

StoreResult<std::vector<std::string>> Store::dismissed_for(const DismissedDue& due) {
  auto log = SqliteLog::open(due.db);
  if (!log) return std::unexpected(log_failure(std::move(log.error())));
  auto repos = log->dismissed_suggestions();
  if (!repos) return std::unexpected(log_failure(std::move(repos.error())));
  return std::move(*repos);
}

void Store::keep_dismissed(const DismissedDue& due, std::vector<std::string> repos) {
  if (due.version == version_ && !dismissed_) dismissed_ = std::move(repos);
}

namespace {

// The page of `limit` groups after the first `after`, reading the project's
// own events from the mark `from` through `through`. Groups end where the
// batch changes; an event that names no batch travels alone, under an id
// made from its seq here. The read stops at the first event of the group
// after the page, which tells that more follow; a read that reaches
// `through` has read the log's last group whole.
StoreResult<Store::CarriedPage> carried_page(SqliteLog& log, const protocol::ProjectId& project,
                                             Store::CarriedMark from, std::uint64_t after, std::uint64_t limit,
                                             std::int64_t through) {
  if (from.after > after) from = Store::CarriedMark{};
  Store::CarriedPage read{.page = {.batches = {}, .more = false, .after = after}, .next = from};
  Store::CarriedMark& at = read.next;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end = limit > most - after ? most : after + limit;
  auto each = log.each_own_between(project, from.seq, through, [&](WorkspaceEvent&& event) {
    // An event that names its batch travels in it (a person's operations
    // and the intent they queued, together); one that names none travels
    // alone.
    std::optional<protocol::BatchId> named = batch_of(event.payload);
    protocol::BatchId key = named ? std::move(*named) : protocol::BatchId("bch_seq_" + std::to_string(event.seq));
    if (at.batch != key) {
      if (at.after == end) {
        read.page.more = true;
        return false;
      }
      ++at.after;
      at.batch = key;
      if (at.after > after) read.page.batches.push_back(protocol::CarriedBatch{.batch = std::move(key), .events = {}});
    }
    at.seq = event.seq;
    if (at.after > after) {
      read.page.batches.back().events.push_back(protocol::CarriedEvent{
          .at = std::move(event.at), .actor = std::move(event.actor), .payload = std::move(event.payload)});
    }
    return true;
  });
  if (!each) return std::unexpected(log_failure(std::move(each.error())));
  return read;
}

}  // namespace

StoreResult<protocol::CarriedBatches> Store::carried_batches(std::uint64_t after, std::uint64_t limit) {
  auto read = carried_from(CarriedMark{}, after, limit);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->page);
}

StoreResult<Store::CarriedPage> Store::carried_from(const CarriedMark& from, std::uint64_t after,
                                                    std::uint64_t limit) {
  return carried_page(log_, project_, from, after, limit, std::numeric_limits<std::int64_t>::max());
}

StoreResult<Store::CarriedPage> Store::carried_in(const LogSource& source, const CarriedMark& from,
                                                  std::uint64_t after, std::uint64_t limit) {
  auto log = SqliteLog::open(source.db);
  if (!log) return std::unexpected(log_failure(std::move(log.error())));
  return carried_page(*log, source.project, from, after, limit, source.last);
}

StoreResult<protocol::LogId> Store::identity_of(const std::filesystem::path& dir) {
  auto log = log_at(dir);
  if (!log) return std::unexpected(std::move(log.error()));
  return log->identity();
}

StoreResult<std::set<std::string>> Store::named_blobs_of(const std::filesystem::path& dir) {
  auto log = log_at(dir);
  if (!log) return std::unexpected(std::move(log.error()));
  auto registered = log->registered_projects();
  if (!registered) return std::unexpected(log_failure(std::move(registered.error())));
  std::vector<protocol::ProjectId> scopes;
  for (const RegisteredProject& project : *registered) scopes.push_back(project.id);
  if (std::ranges::find(scopes, protocol::global_project()) == scopes.end()) scopes.push_back(protocol::global_project());
  std::set<std::string> names;
  for (const protocol::ProjectId& scope : scopes) {
    auto events = log->read_all(scope);
    if (!events) return std::unexpected(log_failure(std::move(events.error())));
    for (const WorkspaceEvent& event : *events) names_in(json::to_value(event.payload), names);
  }
  return names;
}

StoreResult<std::vector<std::string>> Store::dismiss_suggestion_in(const std::filesystem::path& dir,
                                                                    const protocol::Actor& actor,
                                                                    const std::string& repo) {
  auto log = log_at(dir);
  if (!log) return std::unexpected(std::move(log.error()));
  auto repos = log->dismissed_suggestions();
  if (!repos) return std::unexpected(log_failure(std::move(repos.error())));
  if (std::ranges::find(*repos, repo) != repos->end()) return std::move(*repos);
  auto appended = log->append(NewEvent{
      protocol::global_project(), protocol::Timestamp::now(), actor,
      payload::Op{.op = protocol::WorkspaceOp::DismissSuggestion{.repo = repo}, .batch = protocol::BatchId::mint(),
                  .cause = std::nullopt}});
  if (!appended) return std::unexpected(log_failure(std::move(appended.error())));
  repos->push_back(repo);
  return std::move(*repos);
}

StoreResult<std::vector<std::string>> Store::dismissed_suggestions_of(const std::filesystem::path& dir) {
  auto log = log_at(dir);
  if (!log) return std::unexpected(std::move(log.error()));
  auto repos = log->dismissed_suggestions();
  if (!repos) return std::unexpected(log_failure(std::move(repos.error())));
  return std::move(*repos);
}

StoreResult<std::vector<RegisteredProject>> Store::projects(const std::filesystem::path& dir) {
  auto log = log_at(dir);
  if (!log) return std::unexpected(std::move(log.error()));
  auto projects = log->projects();
  if (!projects) return std::unexpected(log_failure(std::move(projects.error())));
  return std::move(*projects);
}

}  // namespace corvane::core
