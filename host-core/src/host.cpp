/*
 * Holds the stores of the open projects and answers questions that span them, such as which
 * projects a session is bound to. ProjectStores keeps the stores in sequence beside an index from
 * project to position, and the two must change together. A store enters through the constructor,
 * hold or adopt_project, and only the last of these announces it. Announcements and flags are
 * collected in an Effects object supplied by the caller. Alongside the stores, the host remembers
 * the undo and redo availability last recorded for each project, so that only changes are
 * announced.
 */
#include "corvane/host_core/host.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

#include "corvane/log/log.hpp"
#include "host_steps.hpp"

namespace corvane::host_core {

namespace {

using steps::host_log;

}  // namespace

// --- ProjectStores --------------------------------------------------------

void ProjectStores::insert(Store store) {
  // A store that arrives after defer_checkpoints was called gets the same treatment as those
  // already present.
  if (defer_) store.defer_checkpoints();
  store.report_due_to(due_);
  // Read before the store is moved from below.
  const ProjectId project = store.project();
  if (const auto it = index_.find(project); it != index_.end()) {
    // A second store for the same project takes over the first one's position, so the index needs
    // no change.
    stores_[it->second] = std::move(store);
    return;
  }
  // The current size is the position the store is about to take, so this has to come before the
  // push_back.
  index_.emplace(project, stores_.size());
  stores_.push_back(std::move(store));
}

// The pointer names a position, not a project: after a reseat the same address may hold another
// project's store, so look it up again.
Store* ProjectStores::find(const ProjectId& project) {
  const auto it = index_.find(project);
  return it == index_.end() ? nullptr : &stores_[it->second];
}

const Store* ProjectStores::find(const ProjectId& project) const {
  const auto it = index_.find(project);
  return it == index_.end() ? nullptr : &stores_[it->second];
}

void ProjectStores::defer_checkpoints() {
  defer_ = true;
  for (Store& store : stores_) store.defer_checkpoints();
}

std::vector<ProjectId> ProjectStores::order() const {
  std::vector<ProjectId> ids;
  ids.reserve(stores_.size());
  for (const Store& store : stores_) ids.push_back(store.project());
  return ids;
}

// Sorts the stores into the given order. With stores A, B, C, D and an order of C, A the result is
// C, A, B, D. An empty order leaves everything where it is.
void reseat_stores(ProjectStores& stores, const std::vector<ProjectId>& order) {
  if (order.empty()) return;
  std::unordered_map<ProjectId, std::size_t> rank;
  // If a project is listed twice, its first position counts.
  for (std::size_t i = 0; i < order.size(); ++i) rank.try_emplace(order[i], i);
  const auto rank_of = [&](const Store& store) {
    const auto it = rank.find(store.project());
    // Unlisted projects share the highest rank and go last; the stable sort keeps them in their
    // existing order among themselves.
    return it == rank.end() ? std::numeric_limits<std::size_t>::max() : it->second;
  };
  std::stable_sort(stores.stores_.begin(), stores.stores_.end(),
                   [&](const Store& a, const Store& b) { return rank_of(a) < rank_of(b); });
  // Sorting changed the positions, so the index is rewritten for each store; otherwise find would
  // return the wrong one.
  for (std::size_t i = 0; i < stores.stores_.size(); ++i) stores.index_[stores.stores_[i].project()] = i;
}

// --- free helpers ---------------------------------------------------------

namespace host {

std::int64_t last_seq_of(ProjectStores& stores) {
  // Stores of one data directory share its file: each file answers once.
  // Told apart by the name their connection opened, held by the connection
  // for its life: this runs under the host lock for every change and
  // greeting, and building and comparing a path for each of a thousand
  // stores cost more than the rest of a greeting's time there.
  // Stores of one file mostly stand side by side: the name the last one
  // answered for is compared first, which spares hashing it for each.
  std::int64_t last = 0;
  std::unordered_set<std::string_view> asked;
  const std::string* answered = nullptr;
  for (Store& store : stores) {
    const std::string& file = store.log().file_name();
    if ((answered != nullptr && *answered == file) || asked.contains(file)) continue;
    // A file is marked as asked only when the read succeeds, so after a failure the next store of
    // that file tries again. If none succeeds, the result is 0.
    if (auto seq = store.log().last_seq()) {
      last = std::max(last, *seq);
      asked.insert(file);
      answered = &file;
    }
  }
  return last;
}

void reseat(ProjectStores& stores, const std::vector<ProjectId>& order) { reseat_stores(stores, order); }

}  // namespace host

// Undo comes first and redo second; callers unpack the pair by position.
std::pair<bool, bool> history_pair(const Store& store) {
  return {!store.ledger().undo().empty(), !store.ledger().redo().empty()};
}

// --- Host -----------------------------------------------------------------

Host::Host(std::vector<Store> stores, SessionLedger ledger, protocol::LogId log, std::shared_ptr<Machine> machine,
           bool defer_checkpoints)
    : log_(std::move(log)), machine_(std::move(machine)), sessions_(std::move(ledger)) {
  if (defer_checkpoints) stores_.defer_checkpoints();
  // This loop and the next read the stores, so both must run before the last one moves them away.
  for (const Store& store : stores) published_history_[store.project()] = history_pair(store);
  for (const Store& store : stores) seed_sessions(store);
  for (Store& store : stores) stores_.insert(std::move(store));
}

void Host::seed_sessions(const Store& store) {
  for (const auto& [id, info] : store.state().sessions) sessions_.seed(info);
}

// Takes in a store without announcing it. Availability already recorded for the project is kept,
// so a later publish_history still compares with the earlier record.
void Host::hold(Store store) {
  seed_sessions(store);
  published_history_.try_emplace(store.project(), history_pair(store));
  stores_.insert(std::move(store));
}

// Names the project and sets its context in one batch before the store joins the host. If that
// batch fails, the store is dropped and the host's own records stay as they were.
StoreResult<protocol::WorkspaceSnapshot> Host::adopt_project(Store store, const protocol::Actor& actor,
                                                             const std::string& name,
                                                             const std::optional<std::string>& folder,
                                                             const std::optional<std::string>& repository,
                                                             Effects& effects) {
  const ProjectId project = store.project();
  std::vector<protocol::WorkspaceOp> seed;
  // A name for which trimmed gives no value adds no naming operation, whereas the context is set
  // even if both of its parts are empty.
  if (auto named = steps::trimmed(name)) seed.push_back(protocol::WorkspaceOp::SetProjectName{std::move(*named)});
  seed.push_back(protocol::WorkspaceOp::SetProjectContext{steps::trimmed(folder), steps::trimmed(repository)});
  if (auto applied = store.apply_batch(actor, seed, std::nullopt, protocol::BatchId::mint()); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  // Taken after the batch, so that it includes the name and context, and before the store is
  // moved.
  protocol::WorkspaceSnapshot snapshot = store.state().snapshot();
  stores_.insert(std::move(store));
  published_history_[project] = {false, false};
  effects.publish(protocol::server::ProjectOpened{snapshot});
  effects.changed = true;
  effects.folders_changed = true;
  return snapshot;
}

// The layout entry for a project is created on first use and then handed to every later call, so
// it carries over between batches.
std::vector<protocol::WorkspaceOp> Host::lay_out(const Store& store, const std::vector<protocol::WorkspaceOp>& ops) {
  return composition::resolve(store.state(), ops, layouts_[store.project()], steps::kComposition);
}

StoreResult<Store*> Host::store(const ProjectId& project) {
  if (Store* found = stores_.find(project)) return found;
  return std::unexpected(StoreError{StoreError::UnknownProject{project}});
}

std::vector<protocol::Project> Host::project_records() const {
  std::vector<protocol::Project> records;
  records.reserve(stores_.size());
  for (const Store& store : stores_) {
    protocol::Project record = store.state().project_record();
    record.name = store.state().project_name();
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::pair<ObjectId, protocol::FileContent>> Host::file_records() const {
  std::vector<std::pair<ObjectId, protocol::FileContent>> records;
  for (const Store& store : stores_) {
    const reducer::Objects& objects = store.state().objects;
    for (const ObjectId& id : objects.holding<protocol::FileContent>()) {
      records.emplace_back(id, objects.find(id)->content.get<protocol::FileContent>());
    }
  }
  return records;
}

std::vector<std::pair<ProjectId, std::optional<BindingId>>> Host::pending_live_edits() const {
  std::vector<std::pair<ProjectId, std::optional<BindingId>>> pending;
  for (const Store& store : stores_) {
    const auto& state = store.state();
    if (state.pending_edits.empty()) continue;
    // Stays empty unless the store has a root and the state finds a sole binding for it; the
    // project is listed either way.
    std::optional<BindingId> binding;
    if (store.root()) {
      if (auto sole = state.sole_binding(*store.root())) binding = sole->id;
    }
    pending.emplace_back(store.project(), std::move(binding));
  }
  return pending;
}

std::vector<std::pair<ProjectId, std::optional<std::string>>> Host::folders() const {
  std::vector<std::pair<ProjectId, std::optional<std::string>>> out;
  out.reserve(stores_.size());
  for (const Store& store : stores_) out.emplace_back(store.project(), store.state().project_path);
  return out;
}

std::vector<ProjectId> Host::project_of_session(const SessionId& session) const {
  std::vector<ProjectId> projects;
  for (const Store& store : stores_) {
    for (const auto& [id, binding] : store.state().bindings) {
      if (binding.session == session) {
        projects.push_back(store.project());
        // One matching binding is enough, so a project appears once however many of its bindings
        // use the session.
        break;
      }
    }
  }
  return projects;
}

// Lists the projects whose founder is the system. A founder that is absent or cannot be read
// leaves the project out, and a failed read does not stop the others.
std::vector<ProjectId> Host::minted_projects() {
  std::vector<ProjectId> minted;
  for (Store& store : stores_) {
    auto founder = store.founder();
    if (!founder) {
      host_log().warn("could not read a project's founder; reading it as a person's err={}", founder.error().message());
      continue;
    }
    if (*founder && (*founder)->is_system()) minted.push_back(store.project());
  }
  return minted;
}

void Host::publish_history(const ProjectId& project, bool can_undo, bool can_redo, Effects& effects) {
  // A project with no record counts as having been told false and false. A first call with both
  // false therefore announces nothing, while true and false is recorded and sent.
  auto& told = published_history_.try_emplace(project, false, false).first->second;
  if (told == std::pair{can_undo, can_redo}) return;
  told = {can_undo, can_redo};
  effects.publish(protocol::server::HistoryState{project, can_undo, can_redo});
}

}  // namespace corvane::host_core
