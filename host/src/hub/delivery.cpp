// Delivery of pending intents to idle bridged sessions: claim, hand the text to
// the session's bridge on the blocking pool, then acknowledge or release; and
// the recording of a state a bridge reports, which serves a session that has
// just become idle.
#include "corvane/host/hub/delivery.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvane/async/detach.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/hub/sessions.hpp"
#include "corvane/host/machine/plugged.hpp"
#include "corvane/log/log.hpp"
#include "corvane/protocol/intent_text.hpp"
#include "hub_log.hpp"

namespace corvane::host {

namespace {

// One annotated edit of a claimed batch whose quote is read again: where it
// sits in the batch, and the file record to view.
struct Reread {
  std::size_t intent = 0;
  std::size_t edit = 0;
  protocol::FileContent record;
};

// The edits of the batch to read again: annotated, quoting, and aimed at a
// file. The record names the machine of the file card the edit targets, so the
// quote is compared with the file it was taken from.
std::vector<Reread> rereads_of(const protocol::IntentBatch& batch, const reducer::WorkspaceState& state) {
  std::vector<Reread> rereads;
  for (std::size_t i = 0; i < batch.intents.size(); ++i) {
    const auto& edits = batch.intents[i].edits;
    for (std::size_t e = 0; e < edits.size(); ++e) {
      const auto* annotated = std::get_if<protocol::AnnotatedEdit>(&edits[e]);
      if (!annotated || !annotated->quote || !annotated->target.file) continue;
      std::optional<protocol::MachineId> machine;
      if (const auto* object = state.object(annotated->target.id)) {
        if (const auto* card = object->content.get_if<protocol::FileContent>()) machine = card->machine;
      }
      rereads.push_back(Reread{.intent = i,
                               .edit = e,
                               .record = protocol::FileContent{.path = annotated->target.file->path,
                                                               .anchor = annotated->target.file->anchor,
                                                               .hash = annotated->quote->hash,
                                                               .machine = std::move(machine)}});
    }
  }
  return rereads;
}

// The record's view on the machine; none when the machine does not answer. A
// plugged computer that stays silent would otherwise read as an unreadable
// file, which says the file changed when nobody could look.
std::optional<protocol::FileView> view_on(host_core::Machine& machine, const protocol::FileContent& record) {
  if (auto* plugged = dynamic_cast<machine::PluggedMachine*>(&machine)) {
    auto answer = plugged->asker()->ask(plug::MachineAsk::View{record});
    if (!answer) return std::nullopt;
    if (auto* view = std::get_if<plug::MachineAnswer::View>(&*answer)) return std::move(view->said);
    return std::nullopt;
  }
  return machine.view(record);
}

// What a refused delivery says of the session's state.
std::optional<AgentState> state_after(const protocol::BridgeError& refusal) {
  if (std::holds_alternative<protocol::BridgeError::Blocked>(refusal)) return AgentState::blocked;
  if (std::holds_alternative<protocol::BridgeError::Busy>(refusal)) return AgentState::working;
  if (std::holds_alternative<protocol::BridgeError::Gone>(refusal)) return std::nullopt;
  return AgentState::unknown;
}

// The delivery from its claim on, holding the hub until it ends; `done` is
// told however it ends.
boost::asio::awaitable<void> claimed_then_tell(std::shared_ptr<Hub> hub, protocol::ProjectId project,
                                               SessionId session, std::shared_ptr<protocol::Bridge> bridge,
                                               SessionHandle handle, Actor actor,
                                               std::shared_ptr<async::Notify> done) {
  struct Tell {
    std::shared_ptr<async::Notify> done;
    ~Tell() { done->notify(); }
  } tell{std::move(done)};
  co_await hub->delivery().hand_over_claimed(std::move(project), std::move(session), std::move(bridge),
                                             std::move(handle), std::move(actor));
}

}  // namespace

boost::asio::awaitable<void> Delivery::deliver_idle(protocol::ProjectId project, SessionId session) {
  using Entry = std::pair<BridgeKey, SessionHandle>;
  const auto entry = hub_.bridges().handles.with([&](const auto& map) -> std::optional<Entry> {
    if (auto found = map.find(session); found != map.end()) return found->second;
    return std::nullopt;
  });
  if (!entry) co_return;
  auto bridge = hub_.bridges().bridge_at(entry->first);
  if (!bridge) co_return;
  const SessionHandle& handle = entry->second;

  std::optional<Actor> actor;
  {
    auto locked = co_await hub_.host.lock();
    const auto* record = locked->sessions().get(session);
    if (record && record->connected && !record->in_turn && record->state == AgentState::idle) {
      actor = Actor::agent(session, record->runtime);
    }
  }
  if (!actor) co_return;

  // From the claim on, the delivery runs as a task of its own and ends with
  // an acknowledgement or a release: a caller that stops waiting (a stop, a
  // refresh cut short) would otherwise leave the intents claimed for good.
  auto done = std::make_shared<async::Notify>();
  const auto executor = co_await boost::asio::this_coro::executor;
  async::detach(executor, claimed_then_tell(hub_.shared_from_this(), std::move(project), std::move(session),
                                            std::move(bridge), handle, std::move(*actor), done));
  co_await done->wait();
}

boost::asio::awaitable<void> Delivery::hand_over_claimed(protocol::ProjectId project, SessionId session,
                                                         std::shared_ptr<protocol::Bridge> bridge, SessionHandle handle,
                                                         Actor actor_of_session) {
  const std::optional<Actor> actor = std::move(actor_of_session);
  auto claimed = co_await claim_intents(project, *actor);
  if (!claimed) {
    hub_log().warn("could not claim intents for an idle terminal err={} session={}", claimed.error().message(),
                   session.text());
    co_return;
  }
  if (!*claimed) co_return;
  const protocol::IntentBatch batch = std::move(**claimed);
  for (const auto& intent : batch.intents) {
    hub_.publish(ServerMessage::IntentUpdated{.project = project, .intent = intent});
  }

  auto give = [bridge, handle, text = batch.rendered] { return bridge->deliver(handle, text); };
  auto delivered = co_await async::run_blocking(hub_.blocking, "the delivery task did not finish", std::move(give));
  std::expected<void, protocol::BridgeError> answer =
      delivered ? std::move(*delivered)
                : std::unexpected(protocol::BridgeError(protocol::BridgeError::Protocol{delivered.error().message}));

  if (answer) {
    auto acknowledged = co_await ack_claim(project, *actor, batch.claim);
    if (!acknowledged) {
      hub_log().warn("delivered, but could not acknowledge the claim err={} session={}",
                     acknowledged.error().message(), session.text());
      co_return;
    }
    for (const auto& intent : *acknowledged) {
      hub_.publish(ServerMessage::IntentUpdated{.project = project, .intent = intent});
    }
    hub_log().info("delivered pending intents to an idle session session={} handle={} delivered={}", session.text(),
                   handle.text(), acknowledged->size());
    hub_.publish(ServerMessage::TranscriptChanged{.session = session});
    co_return;
  }

  const protocol::BridgeError& refusal = answer.error();
  hub_log().info("the bridge refused the delivery; releasing the claim err={} session={} handle={}",
                 refusal.message(), session.text(), handle.text());
  auto released = co_await release_claim(project, *actor, batch.claim);
  if (released) {
    for (const auto& intent : *released) {
      hub_.publish(ServerMessage::IntentUpdated{.project = project, .intent = intent});
    }
  } else {
    hub_log().warn("could not release the claim err={} session={}", released.error().message(), session.text());
  }
  const auto state = state_after(refusal);
  if (std::holds_alternative<protocol::BridgeError::Gone>(refusal)) {
    hub_.bridges().handles.with([&](auto& map) { map.erase(session); });
  }
  co_await hub_.sessions().set_state(session, state);
}

boost::asio::awaitable<bool> Delivery::note_state(SessionId session, std::optional<AgentState> state) {
  const bool changed = co_await hub_.sessions().set_state(session, state);
  if (!changed) co_return false;
  if (state != AgentState::idle) co_return true;
  std::vector<protocol::ProjectId> projects;
  {
    auto locked = co_await hub_.host.lock();
    projects = locked->project_of_session(session);
  }
  for (auto& project : projects) co_await deliver_idle(std::move(project), session);
  hub_.publish(ServerMessage::TranscriptChanged{.session = session});
  co_return true;
}

boost::asio::awaitable<core::StoreResult<std::optional<protocol::IntentBatch>>> Delivery::claim_intents(
    protocol::ProjectId project, Actor actor) {
  core::StoreResult<std::optional<protocol::IntentBatch>> claimed;
  std::vector<Reread> rereads;
  {
    auto locked = co_await hub_.host.lock();
    claimed = locked->claim_intents(project, actor);
    if (claimed && *claimed) {
      if (auto store = locked->store(project)) rereads = rereads_of(**claimed, (*store)->state());
    }
  }
  if (!claimed || !*claimed || rereads.empty()) co_return claimed;

  protocol::IntentBatch& batch = **claimed;
  for (auto& reread : rereads) {
    auto& edit = std::get<protocol::AnnotatedEdit>(batch.intents[reread.intent].edits[reread.edit]);
    edit.file_changed = co_await quote_changed(std::move(reread.record));
  }
  batch.rendered = protocol::render_intents(batch.intents);
  co_return claimed;
}

boost::asio::awaitable<std::optional<bool>> Delivery::quote_changed(protocol::FileContent record) {
  auto machine = hub_.machines().machine_of(record.machine);
  if (!machine) co_return std::nullopt;
  auto look = [machine = std::move(*machine), record] { return view_on(*machine, record); };
  auto viewed = co_await async::run_blocking(hub_.blocking, "the quote re-read did not finish", std::move(look));
  if (!viewed || !*viewed) co_return std::nullopt;
  const protocol::FileView& view = **viewed;
  co_return view.status != protocol::FileStatus::ok || view.hash != record.hash;
}

boost::asio::awaitable<core::StoreResult<std::vector<protocol::HumanIntent>>> Delivery::ack_claim(
    protocol::ProjectId project, Actor actor, protocol::ClaimId claim) {
  auto locked = co_await hub_.host.lock();
  co_return locked->ack_claim(project, actor, claim);
}

boost::asio::awaitable<core::StoreResult<std::vector<protocol::HumanIntent>>> Delivery::release_claim(
    protocol::ProjectId project, Actor actor, protocol::ClaimId claim) {
  auto locked = co_await hub_.host.lock();
  co_return locked->release_claim(project, actor, claim);
}

}  // namespace corvane::host
