// The follow-up after a change: wake-ups, refiling sessions by folder,
// transcript links and delivery, in that order, outside the host lock.
#include <memory>
#include <utility>

#include "corvane/file/unicode_text.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/file_watch.hpp"
#include "corvane/host/hub/live_mode.hpp"
#include "corvane/host/hub/transcripts.hpp"
#include "corvane/host_core/membership.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

// The steps lock the host for themselves, so the caller must have let go of the host lock before
// awaiting this.
boost::asio::awaitable<void> Hub::follow(host_core::Effects effects) {
  if (effects.live_edit) live_mode_->note_human_edits();
  if (effects.changed) file_watch_->files.records_changed();
  if (effects.folders_changed) co_await refile_all();
  for (const auto& [project, session] : effects.transcripts_to_link) {
    co_await transcripts_->link(project, session);
    // Delivery waits for this session's link. A session that is also listed in `deliveries` is
    // tried again in the loop below.
    co_await deliver_idle(project, session);
  }
  for (const auto& [project, session] : effects.deliveries) co_await deliver_idle(project, session);
  // Settle sent every message already; whatever is left is never sent.
}

boost::asio::awaitable<std::optional<protocol::SessionInfo>> Hub::refile(SessionId session, std::string directory) {
  // The places and the repository are looked up before the lock is taken below, so the host isn't
  // held during either.
  const auto places_now = co_await places();
  const auto repository = co_await repository_of(directory);
  auto projects = host_core::membership::projects_of(places_now, directory, repository.transform([](const auto& path) {
    return file::unicode_text::lossy_utf8(path.string());
  }));

  std::optional<std::string> repo;
  if (repository) repo = file::unicode_text::lossy_utf8(repository->string());
  host_core::Effects effects;
  auto locked = co_await host.lock();
  auto changed = locked->sessions().set_membership(session, std::move(repo), std::move(projects));
  // The flag must be set before settle, which offers the ledger's text to its writer only when it
  // finds it, and takes that text under the lock still held here.
  if (changed) effects.ledger_changed = true;
  settle(*locked, effects);
  co_return changed;
}

boost::asio::awaitable<void> Hub::refile_all() {
  // Ids and origins are copied out because refile takes the host lock itself for each session.
  // Sessions without an origin keep the membership they have.
  std::vector<std::pair<SessionId, std::string>> origins;
  {
    auto locked = co_await host.lock();
    for (const auto& info : locked->sessions().all()) {
      if (info.origin) origins.emplace_back(info.id, *info.origin);
    }
  }
  for (auto& [session, origin] : origins) {
    // Sessions are refiled one after another, and only one whose membership changed is told.
    if (co_await refile(session, std::move(origin))) (void)co_await tell_session(session);
  }
}

}  // namespace corvane::host
