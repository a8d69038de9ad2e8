// Transcripts: the link to a session's transcript, recorded in the project
// that binds it once its runtime adapter finds it, and a page of a session's
// transcript read through that adapter, on the blocking pool.
#include "corvane/host/hub/transcripts.hpp"

#include <memory>
#include <utility>

#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "hub_log.hpp"

namespace corvane::host {

// The host lock is let go while the adapter searches, so a slow lookup holds up no other work on
// the host. link_transcript() therefore meets the state as it is after the search, not the one
// transcript_wanted() saw.
boost::asio::awaitable<void> Transcripts::link(protocol::ProjectId project, SessionId session) {
  std::optional<protocol::RuntimeId> runtime;
  {
    auto locked = co_await hub_.host.lock();
    runtime = locked->transcript_wanted(project, session);
  }
  if (!runtime) co_return;
  std::shared_ptr<const protocol::RuntimeAdapter> adapter = hub_.adapters.for_runtime(runtime->text());
  if (!adapter) co_return;

  // The lookup runs on another thread, so it owns its adapter and context instead of pointing into
  // this coroutine.
  auto look = [adapter, context = hub_.adapter_context(), session] { return adapter->transcript_of(context, session); };
  auto link = co_await async::run_blocking(hub_.blocking, "the transcript lookup did not finish", std::move(look));
  // The outer check fails when the blocking run gave no result, the inner one when the adapter
  // found no transcript.
  if (!link || !*link) {
    hub_log().debug("no transcript to link for the session session={}", session.text());
    co_return;
  }
  host_core::Effects effects;
  auto locked = co_await hub_.host.lock();
  locked->link_transcript(project, std::move(**link), effects);
  // The effects are settled while the lock is still held, so no other holder comes between the
  // link and its effects.
  hub_.settle(*locked, effects);
}

boost::asio::awaitable<ServerMessage> Transcripts::page(protocol::ProjectId project, SessionId session,
                                                        std::optional<std::string> before) {
  ServerMessage::Transcript answer{.project = project, .session = session, .before = before};
  std::optional<protocol::TranscriptLink> link;
  {
    auto locked = co_await hub_.host.lock();
    link = locked->transcript_link(project, session);
  }
  if (!link) {
    answer.status = protocol::TranscriptStatus::no_link;
    co_return answer;
  }
  // The path is filled in before the read, so an unreadable or not_found answer still tells which
  // file was meant.
  answer.path = link->path;
  std::shared_ptr<const protocol::RuntimeAdapter> adapter = hub_.adapters.for_runtime(link->runtime.text());
  if (!adapter) {
    answer.status = protocol::TranscriptStatus::unreadable;
    co_return answer;
  }
  auto read = [adapter, context = hub_.adapter_context(), link = *link, before] {
    return adapter->transcript(context, link, before, kTranscriptPage);
  };
  auto page = co_await async::run_blocking(hub_.blocking, "the transcript read did not finish", std::move(read));
  // Here too the outer result is the run itself, and the inner one holds the page or the adapter's
  // error. Only NotThere becomes not_found; other adapter errors are logged and become unreadable.
  if (!page) {
    answer.status = protocol::TranscriptStatus::unreadable;
  } else if (*page) {
    answer.status = protocol::TranscriptStatus::ok;
    answer.entries = std::move((*page)->entries);
    answer.earlier = std::move((*page)->earlier);
  } else if (std::holds_alternative<protocol::AdapterError::NotThere>(page->error())) {
    answer.status = protocol::TranscriptStatus::not_found;
  } else {
    hub_log().debug("the transcript could not be read err={} session={}", page->error().message(), session.text());
    answer.status = protocol::TranscriptStatus::unreadable;
  }
  co_return answer;
}

}  // namespace corvane::host
