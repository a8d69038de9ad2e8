// The hub's record: construction of the hub and its services, the broadcast,
// settle, the follow-up after a change, and what runtime integration asks of
// the hub.
#include "corvane/host/hub.hpp"

#include <utility>
#include <vector>

#include "corvane/async/blocking.hpp"
#include "corvane/host/connect.hpp"
#include "corvane/host/hub/answer_watch.hpp"
#include "corvane/host/hub/blobs.hpp"
#include "corvane/host/hub/bridges.hpp"
#include "corvane/host/hub/delivery.hpp"
#include "corvane/host/hub/file_watch.hpp"
#include "corvane/host/hub/first_run.hpp"
#include "corvane/host/hub/folder_views.hpp"
#include "corvane/host/hub/greeting.hpp"
#include "corvane/host/hub/live_mode.hpp"
#include "corvane/host/hub/machines.hpp"
#include "corvane/host/hub/moves.hpp"
#include "corvane/host/hub/projects.hpp"
#include "corvane/host/hub/sessions.hpp"
#include "corvane/host/hub/starts.hpp"
#include "corvane/host/hub/transcripts.hpp"
#include "corvane/host/local_machine.hpp"
#include "corvane/host/server/serve.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "corvane/process/own_path.hpp"
#include "hub_log.hpp"

namespace corvane::host {

namespace {

// The path of the running program; empty when it cannot be told.
std::filesystem::path running_program() { return process::own_path().value_or(std::filesystem::path()); }

protocol::LogId log_identity(std::vector<core::Store>& stores, const std::filesystem::path& data_dir) {
  if (!stores.empty()) return stores.front().log().identity();
  auto identity = core::Store::identity_of(data_dir);
  if (identity) return std::move(*identity);
  hub_log().warn("could not read the log's identity; greeting with a fresh one err={}", identity.error().message());
  return protocol::LogId::mint();
}

}  // namespace

const std::string& Published::text() const {
  std::call_once(written_, [this] { text_ = json::to_text(message_); });
  return text_;
}

Hub::Hub(Private, HostConfig config_, std::vector<core::Store> stores, host_core::SessionLedger ledger,
         protocol::LogId log, std::string machine_name_, std::vector<std::shared_ptr<protocol::Bridge>> bridges,
         std::shared_ptr<host_core::Machine> machine, HubParts parts)
    : config(std::move(config_)),
      host(std::move(stores), std::move(ledger), log, machine, true),
      machine_name(std::move(machine_name_)),
      log_id(std::move(log)),
      adapters(std::move(parts.adapters)),
      clock(parts.clock ? std::move(parts.clock) : std::make_shared<async::SteadyClock>()),
      projects_(std::make_unique<Projects>(*this, std::move(parts.git))),
      machines_(std::make_unique<Machines>(*this, std::move(machine))),
      blobs_(std::make_unique<Blobs>(*this)),
      folder_views_(std::make_unique<FolderViews>(*this)),
      file_watch_(std::make_unique<FileWatch>(*this)),
      sessions_(std::make_unique<Sessions>(*this)),
      bridges_(std::make_unique<Bridges>(*this, std::move(bridges))),
      starts_(std::make_unique<Starts>(*this)),
      delivery_(std::make_unique<Delivery>(*this)),
      transcripts_(std::make_unique<Transcripts>(*this)),
      moves_(std::make_unique<Moves>(*this)),
      live_mode_(std::make_unique<LiveMode>(*this)),
      greeting_(std::make_unique<Greeting>(*this)),
      first_run_(std::make_unique<FirstRun>(*this)),
      answers_(std::make_unique<AnswerWatch>()),
      blocking(parts.blocking_threads) {}

Hub::~Hub() = default;

std::shared_ptr<Hub> Hub::with_bridges(HostConfig config, std::vector<core::Store> stores,
                                       std::vector<std::shared_ptr<protocol::Bridge>> bridges, HubParts parts) {
  auto ledger = host_core::SessionLedger::load(config.data_dir);
  auto log = log_identity(stores, config.data_dir);
  auto name = server::machine_name();
  auto machine = std::make_shared<LocalMachine>(name, bridges, config.data_dir.string());
  return std::make_shared<Hub>(Private{}, std::move(config), std::move(stores), std::move(ledger), std::move(log),
                               std::move(name), std::move(bridges), std::move(machine), std::move(parts));
}

void Hub::publish(ServerMessage message) {
  answers_->seen(message);
  messages.send(std::make_shared<const Published>(std::move(message)));
}

void Hub::settle(host_core::Host& host_core, host_core::Effects& effects) {
  auto queued = std::exchange(effects.messages, {});
  for (auto& message : queued) publish(std::move(message));
  // What the call committed is in the file now: a checkpoint it made due is
  // written from its snapshot on the blocking pool, so no batch waits for it,
  // and so is the copy of the write-ahead log into the file that its commits
  // made due. Only the stores that told of such work are looked at.
  for (const protocol::ProjectId& project : host_core.stores().take_due()) {
    core::Store* store = host_core.stores().find(project);
    if (store == nullptr) continue;
    if (auto due = store->take_checkpoint()) {
      blocking.post([due = std::move(*due)] { core::write_checkpoint(due); });
    }
    if (store->log().take_wal_checkpoint()) blocking.post([db = store->log().path()] { core::checkpoint_wal(db); });
  }
  // The text is taken now, under the lock, in pieces made again only for
  // the records that changed; they are joined, and the disk is waited for,
  // apart.
  if (std::exchange(effects.ledger_changed, false)) ledger_writer.offer(host_core.sessions().text());
}

protocol::AdapterContext Hub::adapter_context() const {
  return protocol::AdapterContext{
      .executable = running_program(),
      .data_dir = config.data_dir,
      .host_url = config.host_url,
      .home = config.home,
      .spawn_root = config.spawn_root,
  };
}

adapters::BeforeStart Hub::before_start() const { return adapters.before_start(adapter_context()); }

ConnectFacts Hub::connect() const { return ConnectFacts::of_host(config.host_url, adapter_context().executable); }

boost::asio::awaitable<void> Hub::follow(host_core::Effects effects) {
  if (effects.live_edit) live_mode_->note_human_edits();
  if (effects.changed) file_watch_->files.records_changed();
  if (effects.folders_changed) co_await sessions_->refile_all();
  for (const auto& [project, session] : effects.transcripts_to_link) {
    co_await transcripts_->link(project, session);
    co_await delivery_->deliver_idle(project, session);
  }
  for (const auto& [project, session] : effects.deliveries) co_await delivery_->deliver_idle(project, session);
  // Settle sent every message already; whatever is left is never sent.
}

boost::asio::awaitable<void> Hub::follow_then_tell(std::shared_ptr<Hub> hub, host_core::Effects effects,
                                                   std::shared_ptr<async::Notify> done) {
  co_await hub->follow(std::move(effects));
  done->notify();
}

}  // namespace corvane::host
