// Machines and the welcome: plugs recorded in projects, the computers of a
// project as clients see them, when plugged machines were last reachable,
// and the first message a canvas client gets.
#include <algorithm>
#include <iterator>
#include <set>

#include "corvane/host_core/host.hpp"
#include "corvane/log/log.hpp"
#include "host_steps.hpp"

namespace corvane::host_core {

using protocol::MachineId;
using protocol::MachineInfo;
using protocol::WorkspaceOp;

using steps::host_log;

// Writes only the fields that come from the shell and leaves the rest of the welcome as it is. The
// facts are taken by value so that their lists can be moved in.
void tell(protocol::server::KeptWelcome& welcome, ShellFacts facts) {
  welcome.live_mode = facts.live_mode;
  welcome.spawn_available = facts.spawn_available;
  welcome.bridge = std::move(facts.bridge);
  welcome.bridges = std::move(facts.bridges);
  welcome.runtimes = std::move(facts.runtimes);
  welcome.spawn_runtimes = std::move(facts.spawn_runtimes);
  welcome.signed_in = facts.signed_in;
}

// Every store adds either one snapshot or one delta, never both. Deltas need a starting number and
// this host's own log id; a store that cannot tell its changes falls back to a snapshot by itself,
// so one welcome may mix the two.
protocol::server::KeptWelcome Host::greeting(std::optional<std::int64_t> after,
                                             const std::optional<protocol::LogId>& log, ShellFacts facts,
                                             const std::function<std::vector<std::string>()>& dismissed) {
  // Changes are told only against this host's own log.
  const bool deltas_mode = after && log && *log == log_;

  protocol::server::KeptWelcome welcome;
  welcome.protocol_version = "0";
  welcome.projects = stores_.order();
  welcome.minted = minted_projects();

  // Any store can read the dismissals, so the first one is asked; `dismissed` is called only when
  // there is no store at all. A failed reading leaves the list empty and does not stop the
  // greeting.
  if (stores_.empty()) {
    welcome.dismissed = dismissed();
  } else if (auto read = stores_.begin()->dismissed_suggestions()) {
    welcome.dismissed = std::move(*read);
  } else {
    host_log().warn("could not read the dismissed suggestions; greeting with none err={}", read.error().message());
  }

  std::set<BatchId> landed;
  for (Store& store : stores_) {
    if (!deltas_mode) {
      welcome.snapshots.push_back(store.snapshot_text());
      continue;
    }
    auto changes = store.changes_since(*after);
    if (!changes) {
      host_log().warn("could not read the tail; greeting with a snapshot err={} project={}",
                      changes.error().message(), store.project().text());
      welcome.snapshots.push_back(store.snapshot_text());
      continue;
    }
    // The reading worked, but the store has no changes to offer from that number, so the client
    // gets the full state instead.
    if (!*changes) {
      welcome.snapshots.push_back(store.snapshot_text());
      continue;
    }
    for (BatchId& batch : (*changes)->batches) {
      // A batch that touched several projects can be reported by each of their stores, and the
      // client should hear of it once. The set keeps its own copy, so moving the id afterwards
      // does not disturb it.
      if (landed.insert(batch).second) welcome.landed.push_back(std::move(batch));
    }
    welcome.deltas.push_back({store.project(), std::move((*changes)->delta)});
  }

  welcome.machines = machines();
  welcome.sessions = sessions_.all();
  welcome.machine = machine_->name();
  welcome.workspace_dir = machine_->workspace_dir();
  welcome.seq = host::last_seq_of(stores_);
  welcome.log = log_;
  tell(welcome, std::move(facts));
  welcome.blob_cap = kBlobCap;
  return welcome;
}

// Lists the replays a greeting with the same `after` and `log` would need, so that they can be
// done beforehand and handed back through take_replays. Without a usable starting point the
// greeting sends snapshots, and nothing is due.
std::vector<core::Store::ReplayDue> Host::replays_due(std::optional<std::int64_t> after,
                                                     const std::optional<protocol::LogId>& log) {
  std::vector<core::Store::ReplayDue> due;
  if (!after || !log || *log != log_) return due;
  for (Store& store : stores_) {
    auto one = store.replay_due(*after);
    if (!one) {
      host_log().warn("could not read the log's end; the greeting replays under the lock err={} project={}",
                      one.error().message(), store.project().text());
    } else if (*one) {
      due.push_back(std::move(**one));
    }
  }
  return due;
}

void Host::take_replays(std::vector<std::pair<core::Store::ReplayDue, core::ReplayedTouches>> replayed) {
  for (auto& [due, touches] : replayed) {
    // The store is looked up again by project, because it may no longer be held by the time the
    // replay is ready; its result is then dropped.
    if (Store* store = stores_.find(due.source.project)) store->take_replay(due, std::move(touches));
  }
}

// The counterpart of replays_due, under the opposite condition: for one client, at most one of the
// two lists has entries. The finished texts come back through keep_snapshot_texts.
std::vector<Host::SnapshotDue> Host::snapshots_due(std::optional<std::int64_t> after,
                                                   const std::optional<protocol::LogId>& log) {
  std::vector<SnapshotDue> due;
  if (after && log && *log == log_) return due;
  for (const Store& store : stores_) {
    if (auto one = store.snapshot_due()) due.push_back(SnapshotDue{store.project(), std::move(*one)});
  }
  return due;
}

void Host::keep_snapshot_texts(std::vector<SnapshotWritten> written) {
  for (SnapshotWritten& one : written) {
    // The version goes back with the text, so the store can tell which state the text was written
    // from.
    if (Store* store = stores_.find(one.project)) store->keep_snapshot_text(one.version, std::move(one.text));
  }
}

// Groups the projects by log file, so that one reading of a file can serve all of them: two
// projects in the same log give one entry with two ids. The answers return through know_founders.
std::map<std::filesystem::path, std::vector<ProjectId>> Host::founders_due() {
  std::map<std::filesystem::path, std::vector<ProjectId>> due;
  for (Store& store : stores_) {
    if (!store.founder_known()) due[store.log().path()].push_back(store.project());
  }
  return due;
}

void Host::know_founders(std::vector<std::pair<ProjectId, protocol::Actor>> founders) {
  for (auto& [project, founder] : founders) {
    if (Store* store = stores_.find(project)) store->know_founder(std::move(founder));
  }
}

// Asks the first store, the same one greeting reads the dismissals from. The project is kept
// beside the work, so keep_dismissed finds that store again even if the order has changed in
// between.
std::optional<Host::DismissedDue> Host::dismissed_due() const {
  if (stores_.empty()) return std::nullopt;
  const Store& first = *stores_.begin();
  auto due = first.dismissed_due();
  if (!due) return std::nullopt;
  return DismissedDue{.project = first.project(), .due = std::move(*due)};
}

void Host::keep_dismissed(const DismissedDue& due, std::vector<std::string> repos) {
  if (Store* store = stores_.find(due.project)) store->keep_dismissed(due.due, std::move(repos));
}

// The host's own machine comes first, and only if it lends its folder; it always counts as
// reachable. The plugged machines follow in the order of the project's state.
std::vector<MachineInfo> Host::machines_in(const ProjectId& project, const reducer::WorkspaceState& state) const {
  std::vector<MachineInfo> machines;
  if (machine_->lends_folder()) {
    machines.push_back(MachineInfo{.project = project,
                                   .id = protocol::host_machine(),
                                   .name = machine_->name(),
                                   .folder = state.project_path.value_or(std::string()),
                                   .repository = state.project_repo,
                                   .host = true,
                                   .reachable = true,
                                   .last_seen_at = std::nullopt,
                                   .terminal = false});
  }
  for (const protocol::ProjectMachine& plugged : state.machines) {
    MachineInfo info{.project = project,
                     .id = plugged.id,
                     .name = plugged.name,
                     .folder = plugged.folder,
                     .repository = plugged.repository,
                     .host = false,
                     .reachable = false,
                     .last_seen_at = std::nullopt,
                     .terminal = false};
    // Reachability is kept by machine id and not by project, so a machine plugged into two
    // projects shows the same in both. One with no entry stays unreachable, with no last time
    // seen.
    if (const auto stamp = reach_.find(plugged.id); stamp != reach_.end()) {
      info.reachable = stamp->second.reachable;
      info.last_seen_at = stamp->second.last_seen_at;
    }
    machines.push_back(std::move(info));
  }
  return machines;
}

std::vector<MachineInfo> Host::machines() const {
  std::vector<MachineInfo> all;
  for (const Store& store : stores_) {
    std::vector<MachineInfo> theirs = machines_in(store.project(), store.state());
    std::move(theirs.begin(), theirs.end(), std::back_inserter(all));
  }
  return all;
}

std::vector<protocol::PlugProject> Host::plug_projects() const {
  std::vector<protocol::PlugProject> projects;
  projects.reserve(stores_.size());
  for (const Store& store : stores_) {
    projects.push_back(protocol::PlugProject{.id = store.project(),
                                             .name = store.state().recorded_name.value_or(std::string()),
                                             .folder = store.state().project_path});
  }
  return projects;
}

// Settles on a project, then on a machine id, and records only what differs from the plug already
// there. A refusal that the caller can mend by naming another project carries the list of
// projects; the later ones carry an empty list.
std::expected<std::pair<MachineId, ProjectId>, PlugRefusal> Host::plug_in(
    const std::vector<ProjectPlace>& places, const std::optional<MachineId>& machine, const std::string& name,
    const std::string& folder, const std::optional<std::string>& repository, const std::optional<ProjectId>& project,
    Effects& effects) {
  ProjectId chosen;
  if (project) {
    const bool placed =
        std::ranges::any_of(places, [&](const ProjectPlace& place) { return place.project == *project; });
    if (!placed) {
      return std::unexpected(PlugRefusal{project->text() + " is not a project this host serves", plug_projects()});
    }
    chosen = *project;
  } else {
    const std::vector<ProjectId> holding = membership::projects_of(places, folder, repository);
    if (holding.empty()) {
      return std::unexpected(PlugRefusal{folder + " is in no project this host serves; name one", plug_projects()});
    }
    // When several projects hold the folder or repository, the first in the list is taken.
    chosen = holding.front();
  }
  // `places` comes from the caller and may name a project that has no store here, so the store is
  // checked before its state is read.
  const Store* target = stores_.find(chosen);
  if (target == nullptr) return std::unexpected(PlugRefusal{chosen.text() + " is not a project this host serves", {}});

  // A caller without an id gets a new one, which matches no recorded plug. It has to send the
  // returned id next time to be recognised.
  const MachineId id = machine ? *machine : MachineId::mint();
  std::vector<WorkspaceOp> ops;
  const WorkspaceOp::PlugMachine plug{.machine = id, .name = name, .folder = folder, .repository = repository};
  if (const protocol::ProjectMachine* known = target->state().machine(id)) {
    // An unchanged plug leaves `ops` empty and logs nothing. A changed one, say with its folder
    // moved from /a to /b, is unplugged and plugged again in one batch, so the old entry is gone
    // before the new one is added.
    if (known->name != name || known->folder != folder || known->repository != repository) {
      ops.push_back(WorkspaceOp::UnplugMachine{.machine = id});
      ops.push_back(plug);
    }
  } else {
    ops.push_back(plug);
  }
  if (!ops.empty()) {
    const protocol::Actor actor = protocol::Actor::human("plug");
    // The actor is a human one, but both plug operations are quiet, so this does not count as a
    // live edit.
    if (auto applied = apply_ops(chosen, actor, ops, std::nullopt, effects); !applied) {
      return std::unexpected(PlugRefusal{"the plug could not be recorded: " + applied.error().message(), {}});
    }
  }
  return std::pair{id, chosen};
}

// Builds the entry through machines_in, so that clients see the same fields as in the welcome. An
// unknown project or machine publishes nothing.
void Host::publish_machine(const ProjectId& project, const MachineId& machine, Effects& effects) {
  const Store* store = stores_.find(project);
  if (store == nullptr) return;
  for (MachineInfo& info : machines_in(project, store->state())) {
    if (info.id != machine) continue;
    effects.publish(protocol::server::MachineUpdated{std::move(info)});
    return;
  }
}

void Host::note_machine_reachable(const MachineId& machine) {
  MachineReach& reach = reach_[machine];
  reach.reachable = true;
  reach.last_seen_at = protocol::Timestamp::now();
}

// Keeps the time the machine was last noted reachable: noted at 10:00 and gone at 10:20, it still
// shows 10:00. Only a machine with no time at all is given the present one.
void Host::note_machine_gone(const MachineId& machine) {
  MachineReach& reach = reach_[machine];
  reach.reachable = false;
  if (!reach.last_seen_at) reach.last_seen_at = protocol::Timestamp::now();
}

}  // namespace corvane::host_core
