// `Hub`: the one shared object of a running host, and the composition of its
// services. It owns the host core behind the single host lock, the broadcast
// of server messages to every subscriber, the blocking pool and the clock,
// and one of each service (corvane/host/hub/), which hold the rest: the
// projects and where they live, the machines, folder views and the file
// watch, blobs, the sessions and their door, bridges and starts, delivery,
// transcripts, moves, live mode, the greeting, the first run and the waits
// for a question's answer. A route or a test includes this header and the
// services it uses.
//
// Built once per process by `Hub::with_bridges` and shared by `shared_ptr`;
// never copied. Safe on any thread. Lock rules: the host lock (`host`) is the
// only lock held across a wait, and it is held for exactly one host-core call
// and its `settle` (or for the calls of one grouped turn, see `grouped`);
// every plain mutex of a service is held for one map operation and never
// while waiting. The door's mutex may be taken while the host lock is held,
// never the reverse; the handle map's is released before the host lock is
// requested.
//
// Under src/hub/: hub.cpp (construction, the broadcast, settle, the follow-up
// after a change, runtime integration), apply.cpp (applying operations,
// queuing intents, grouped changes and their shared commits), and one source
// per service, named as its header.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvane/async/blocking.hpp"
#include "corvane/async/broadcast.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/async/event_loop.hpp"
#include "corvane/async/frames.hpp"
#include "corvane/async/mutex.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/folder/git.hpp"
#include "corvane/host/adapter_registry.hpp"
#include "corvane/host/config.hpp"
#include "corvane/host/ledger_writer.hpp"
#include "corvane/host/locked.hpp"
#include "corvane/host/published.hpp"
#include "corvane/host_core/host.hpp"

namespace corvane::host {

using host_core::BridgeKey;
using protocol::Actor;
using protocol::AgentState;
using protocol::ServerMessage;
using protocol::SessionHandle;
using protocol::SessionId;

struct ConnectFacts;
class AnswerWatch;
class Blobs;
class Bridges;
class Delivery;
class FileWatch;
class FirstRun;
class FolderViews;
class Greeting;
class LiveMode;
class Machines;
class Moves;
class Projects;
class Sessions;
class Starts;
class Transcripts;

// The capacity of the broadcast channel: a subscriber further behind loses the
// oldest messages and is told how many.
inline constexpr std::size_t kBroadcastCapacity = 256;

// Holds one store's event log open across the calls of a grouped turn (see
// `Hub::grouped`): a call names the project it is about to write through.
class LogHold {
 public:
  virtual void enter(const protocol::ProjectId& project) = 0;
  // Commits what is held, so the call's batch is written on its own: a batch
  // that other stores take in too (global operations) must be, since those
  // stores may write through connections of their own as they take it in.
  virtual void alone() = 0;
  // The call's batch was refused after it entered, before anything of it
  // was written: nothing of it is held, so it keeps its own answer whatever
  // becomes of the commit.
  virtual void refused() = 0;
  // `refused` for a refusal of the rules or the reducer; a failure of the log
  // itself may have been the held transaction's, and is answered with it.
  void refused_by(const core::StoreError& error) {
    if (!std::holds_alternative<core::StoreError::Log>(error.as_variant())) refused();
  }

 protected:
  ~LogHold() = default;
};

// One call of a grouped turn, its kind of answer erased: see `Hub::grouped`.
struct GroupedCall {
  virtual ~GroupedCall() = default;
  // With the host lock held: runs the call and keeps its answer.
  virtual void run(host_core::Host& host, LogHold& hold) = 0;
  // Answers that the call's batch never reached the log, and drops what the
  // call would have published or followed up.
  virtual void lose(const core::LogError& error) = 0;

  host_core::Effects effects;
  // What the call threw, if it threw.
  std::exception_ptr failure;
  // Set once the call's batch is committed or lost.
  async::Notify done;
  // The executor of the caller, once it waits for `done`.
  boost::asio::any_io_executor executor;
};

// The grouped calls waiting for a turn, and whether a task drains them.
struct GroupedQueue {
  std::vector<std::shared_ptr<GroupedCall>> calls;
  bool draining = false;
};

// What the program that runs the host may give besides the configuration,
// stores and bridges. Every member has a working default.
struct HubParts {
  // The runtime adapters, in registry order.
  adapters::Registry adapters{{}};
  // The clock of every timer and pause of the hub; the steady clock when none.
  std::shared_ptr<async::Clock> clock;
  // Threads of the blocking pool at most.
  std::size_t blocking_threads = 64;
  // How the hub's repository look-ups start git.
  folder::git::Runner git;
};

class Hub : public std::enable_shared_from_this<Hub> {
  struct Private {};

 public:
  using HostGuard = async::Guarded<host_core::Host>::Guard;

  // Use `with_bridges`.
  Hub(Private, HostConfig config, std::vector<core::Store> stores, host_core::SessionLedger ledger,
      protocol::LogId log, std::string machine_name, std::vector<std::shared_ptr<protocol::Bridge>> bridges,
      std::shared_ptr<host_core::Machine> machine, HubParts parts);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The hub over the configuration, the opened stores (in host order) and this
  // computer's bridges. Loads the session ledger; takes the first store's log
  // identity, else the data directory's (creating it), else a fresh one with a
  // warning. Starts no task. Never fails.
  static std::shared_ptr<Hub> with_bridges(HostConfig config, std::vector<core::Store> stores,
                                           std::vector<std::shared_ptr<protocol::Bridge>> bridges,
                                           HubParts parts = {});

  // ---- The services (each in corvane/host/hub/<name>.hpp) ----

  Projects& projects() const { return *projects_; }
  Machines& machines() const { return *machines_; }
  FolderViews& folder_views() const { return *folder_views_; }
  FileWatch& file_watch() const { return *file_watch_; }
  Blobs& blobs() const { return *blobs_; }
  Sessions& sessions() const { return *sessions_; }
  Bridges& bridges() const { return *bridges_; }
  Starts& starts() const { return *starts_; }
  Delivery& delivery() const { return *delivery_; }
  Transcripts& transcripts() const { return *transcripts_; }
  Moves& moves() const { return *moves_; }
  LiveMode& live_mode() const { return *live_mode_; }
  Greeting& greeting() const { return *greeting_; }
  FirstRun& first_run() const { return *first_run_; }
  AnswerWatch& answers() const { return *answers_; }

  // ---- The broadcast and settle (hub.cpp) ----

  // Hands the message to every current subscriber; dropped when there is none.
  void publish(ServerMessage message);
  // Called right after a host-core call with the host lock still held:
  // broadcasts the messages the call queued, in order, hands the session
  // ledger's text to the ledger writer when the call changed it (a failed
  // write is a warning), and the checkpoints the call made due to the
  // blocking pool. Leaves the other members of `effects` for the follow-up.
  void settle(host_core::Host& host, host_core::Effects& effects);

  // ---- Changes through the host lock (apply.cpp) ----

  // Waits its turn for the host lock. The lock is not re-entrant: release the
  // guard before calling any other hub operation that takes it.
  boost::asio::awaitable<HostGuard> lock_host();

  // Takes the host lock, applies the batch through the host core, settles,
  // releases the lock, runs the follow-up, and answers the host core's result
  // unchanged. The follow-up runs to its end even when the caller stops
  // waiting for it.
  boost::asio::awaitable<core::StoreResult<host_core::Outcome>> apply_ops(const protocol::ProjectId& project,
                                                                          const Actor& actor,
                                                                          const std::vector<protocol::WorkspaceOp>& ops,
                                                                          std::optional<protocol::BatchId> batch);
  // The same for a person's intent with the operations it carries; an absent
  // canvas means the project's default one.
  boost::asio::awaitable<core::StoreResult<host_core::Outcome>> queue_intent(
      const protocol::ProjectId& project, const Actor& actor, std::optional<protocol::ObjectId> canvas,
      std::optional<protocol::BindingId> binding, const std::vector<protocol::ObjectId>& references,
      const std::vector<protocol::ObjectKind>& wanted, protocol::IntentPayload payload,
      const std::vector<protocol::WorkspaceOp>& ops, std::optional<protocol::BatchId> batch);

  // The sequence of every change: takes the host lock, runs
  // `call(host, effects)` with a fresh effects record, settles it (also when
  // the call failed), releases the lock, runs the follow-up, and answers what
  // the call answered. `call` must not wait, and touches only the host and
  // what it captures: it waits in the lock's line as work, which the task that
  // passes the lock on runs on its own thread (`async::Mutex::run`), so calls
  // queued behind each other run back to back. Name the call before awaiting
  // (g++ 12 destroys a lambda written inside a `co_await` expression twice):
  //     auto undo = [&](host_core::Host& host, host_core::Effects& effects) { ... };
  //     auto result = co_await hub->change(std::move(undo));
  template <class Call>
  boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&>> change(Call call);
  // A change that writes at most one batch, through one project's store,
  // committed together with the batches of the changes queued beside it:
  // every call waiting when the host lock comes free runs in that one turn,
  // back to back, and so does every call that queues while the turn runs (a
  // call that finds the lock free and nobody in line starts a turn of its own
  // at once, on its caller's thread); the batches they write through one
  // store (until a call writes through another) share one transaction, and a
  // refused batch leaves the others whole. One commit serves them all. Each call's messages go out in order, and its caller gets the answer
  // and then the follow-up, only once its batch is committed. When a commit
  // fails, every call of that transaction answers `lost(error)` instead (but
  // for one whose batch was refused, which keeps its refusal),
  // nothing of theirs is published, and every store is read back from the file
  // before the next call runs. `call(host, effects, hold)` must call
  // `hold.enter(project)` before it writes through the store of `project`
  // alone, or `hold.alone()` before any other write, and `hold.refused_by`
  // when the store refused its batch after it entered; it must not wait, and
  // owns what it uses: it may run after its caller stopped waiting.
  template <class Call, class Lost>
  boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&, LogHold&>> grouped(
      Call call, Lost lost);
  // The same without a follow-up, for calls that neither bind sessions nor
  // queue intents (agent events, transcript links, states): the effects are
  // settled and dropped.
  template <class Call>
  boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&>> settled(Call call);

  // Runs `follow(effects)` in a task of its own and waits for it: a caller that
  // stops waiting leaves the follow-up running to its end.
  boost::asio::awaitable<void> follow_through(host_core::Effects effects);
  // Acts on a settled effects record, after the host lock was released: wakes
  // live mode, wakes the file watch, refiles every session, links transcripts
  // and delivers to bound sessions, delivers to sessions with new intents.
  // Whatever is left of its messages is discarded.
  boost::asio::awaitable<void> follow(host_core::Effects effects);

  // ---- Runtime integration (hub.cpp) ----

  // What runtime adapters need to register this host's hooks and tool server.
  protocol::AdapterContext adapter_context() const;
  // A hook that makes sure a runtime's integration is registered before a
  // session of it starts; it owns the context built now. Blocking.
  adapters::BeforeStart before_start() const;
  // What an MCP client needs to reach this host (corvane/host/connect.hpp).
  ConnectFacts connect() const;

  // ---- Fields ----

  // The resolved configuration.
  const HostConfig config;
  // The host core; every call into it holds this lock, one at a time host-wide.
  async::Guarded<host_core::Host> host;
  // Writes `sessions.json` apart from the lock; `flush` waits for what
  // settled calls handed it.
  LedgerWriter ledger_writer{config.data_dir};
  // Every server message: each event loop's canvas feed takes it through a
  // tap (`messages.tap()`), the desktop's menu as a subscriber
  // (`messages.subscribe()`).
  async::Broadcast<Published> messages{kBroadcastCapacity};
  // This computer's host name; empty when unreadable.
  const std::string machine_name;
  // The identity of this host's event log.
  const protocol::LogId log_id;
  // The runtime adapters.
  const adapters::Registry adapters;
  // The clock of every timer and pause of the hub.
  const std::shared_ptr<async::Clock> clock;

 private:
  // `follow`, then tells `done`; the task `follow_through` starts.
  static boost::asio::awaitable<void> follow_then_tell(std::shared_ptr<Hub> hub, host_core::Effects effects,
                                                       std::shared_ptr<async::Notify> done);

  // Queues the call; starts a task on the call's executor that drains the
  // queue, turn by turn, unless one is draining it.
  void enqueue_grouped(std::shared_ptr<GroupedCall> call);
  // Runs the call in a turn of its own on the caller's thread, at once, when
  // no grouped call waits and the host lock is free, together with the calls
  // that queue while it runs, and tells those; false (and nothing run)
  // otherwise.
  bool run_grouped_here(const std::shared_ptr<GroupedCall>& call);
  boost::asio::awaitable<void> drain_grouped();
  // Runs the calls of one turn with the host lock held: the calls queued
  // meanwhile join the turn before its commit, and are added to `calls`.
  void run_grouped(host_core::Host& host, std::vector<std::shared_ptr<GroupedCall>>& calls);
  // Replaces every store by one read anew from the data directory, after a
  // commit that failed left them ahead of the file.
  void read_back_stores(host_core::Host& host);

  // The grouped changes waiting for the host lock.
  Locked<GroupedQueue> grouped_queue_;

  // The services, made in this order by the constructor and dropped in the
  // reverse order.
  std::unique_ptr<Projects> projects_;
  std::unique_ptr<Machines> machines_;
  std::unique_ptr<Blobs> blobs_;
  std::unique_ptr<FolderViews> folder_views_;
  std::unique_ptr<FileWatch> file_watch_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<Bridges> bridges_;
  std::unique_ptr<Starts> starts_;
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<Transcripts> transcripts_;
  std::unique_ptr<Moves> moves_;
  std::unique_ptr<LiveMode> live_mode_;
  std::unique_ptr<Greeting> greeting_;
  std::unique_ptr<FirstRun> first_run_;
  std::unique_ptr<AnswerWatch> answers_;

 public:
  // Where blocking work runs. Declared last, so that its threads are joined
  // before the services and the host core go.
  async::BlockingPool blocking;
};

CORVANE_COROUTINE_FRAMES_BEGIN

template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&>> Hub::change(Call call) {
  host_core::Effects effects;
  // The call and its settle run together, in one turn of the lock.
  auto turn = [&](host_core::Host& locked) {
    auto result = call(locked, effects);
    settle(locked, effects);
    return result;
  };
  auto bound = std::ref(turn);
  auto result = co_await host.run(bound);
  co_await follow_through(std::move(effects));
  co_return result;
}

template <class Call, class Lost>
boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&, LogHold&>> Hub::grouped(
    Call call, Lost lost) {
  using Answer = std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&, LogHold&>;
  struct Job final : GroupedCall {
    Job(Call call, Lost lost) : call(std::move(call)), lost(std::move(lost)) {}
    void run(host_core::Host& host, LogHold& hold) override { answer.emplace(call(host, effects, hold)); }
    void lose(const core::LogError& error) override {
      answer.emplace(lost(error));
      effects = {};
    }
    Call call;
    Lost lost;
    std::optional<Answer> answer;
  };
  auto job = std::make_shared<Job>(std::move(call), std::move(lost));
  job->executor = co_await boost::asio::this_coro::executor;
  if (!run_grouped_here(job)) {
    // The turn runs on another loop and hands the call back: while such
    // hand-backs come soon, it finds this loop polling for it.
    async::AwaitingHandBack awaiting;
    enqueue_grouped(job);
    co_await job->done.wait();
  }
  if (job->failure) std::rethrow_exception(job->failure);
  co_await follow_through(std::move(job->effects));
  co_return std::move(*job->answer);
}

template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call&, host_core::Host&, host_core::Effects&>> Hub::settled(Call call) {
  host_core::Effects effects;
  auto turn = [&](host_core::Host& locked) {
    auto result = call(locked, effects);
    settle(locked, effects);
    return result;
  };
  auto bound = std::ref(turn);
  co_return co_await host.run(bound);
}

CORVANE_COROUTINE_FRAMES_END

}  // namespace corvane::host
