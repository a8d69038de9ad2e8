// Applying operations and queuing intents: every change someone asks for takes
// the host lock, makes one host-core call, settles it, releases the lock, and
// only then follows the change up and answers. Grouped changes take one turn
// of the lock together and share their commits.
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/async/detach.hpp"
#include "corvane/host/hub.hpp"
#include "hub_log.hpp"

namespace corvane::host {

boost::asio::awaitable<Hub::HostGuard> Hub::lock_host() { co_return co_await host.lock(); }

boost::asio::awaitable<void> Hub::follow_through(host_core::Effects effects) {
  // Most changes only wake tasks: nothing in their follow-up waits, so it
  // cannot be cut short and runs here at once.
  if (!effects.folders_changed && effects.transcripts_to_link.empty() && effects.deliveries.empty()) {
    co_await follow(std::move(effects));
    co_return;
  }
  // The follow-up claims and then acknowledges or releases intents: cut short
  // in between, it would leave them claimed for good. It therefore runs as a
  // task of its own; the caller only waits for it, and may stop waiting.
  auto done = std::make_shared<async::Notify>();
  const auto executor = co_await boost::asio::this_coro::executor;
  async::detach(executor, follow_then_tell(shared_from_this(), std::move(effects), done));
  co_await done->wait();
}

boost::asio::awaitable<core::StoreResult<host_core::Outcome>> Hub::apply_ops(
    const protocol::ProjectId& project, const Actor& actor, const std::vector<protocol::WorkspaceOp>& ops,
    std::optional<protocol::BatchId> batch) {
  auto apply = [&](host_core::Host& host, host_core::Effects& effects) {
    return host.apply_ops(project, actor, ops, std::move(batch), effects);
  };
  co_return co_await change(std::move(apply));
}

boost::asio::awaitable<core::StoreResult<host_core::Outcome>> Hub::queue_intent(
    const protocol::ProjectId& project, const Actor& actor, std::optional<protocol::ObjectId> canvas,
    std::optional<protocol::BindingId> binding, const std::vector<protocol::ObjectId>& references,
    const std::vector<protocol::ObjectKind>& wanted, protocol::IntentPayload payload,
    const std::vector<protocol::WorkspaceOp>& ops, std::optional<protocol::BatchId> batch) {
  auto queue = [&](host_core::Host& host, host_core::Effects& effects) {
    return host.queue_intent(project, actor, std::move(canvas), std::move(binding), references, wanted,
                             std::move(payload), ops, std::move(batch), effects);
  };
  co_return co_await change(std::move(queue));
}

namespace {

// The log held for the calls of one grouped turn: one store's at a time,
// from the first call that enters its project until a call enters another
// project or the turn ends; the calls that entered it are its batch's.
class Holding final : public LogHold {
 public:
  Holding(host_core::Host& host, std::function<void(host_core::Host&)> read_back)
      : host_(host), read_back_(std::move(read_back)) {}

  void enter(const protocol::ProjectId& project) override {
    if (held_ != project) {
      close();
      auto store = host_.store(project);
      // Unheld, the call's batch is written and committed on its own as ever.
      if (!store) return;
      if (auto held = (*store)->log().hold(); !held) {
        hub_log().warn("could not hold the log; the batch is committed alone err={} project={}",
                       held.error().message(), project.text());
        return;
      }
      held_ = project;
    }
    if (entered_.empty() || entered_.back() != current) entered_.push_back(current);
  }

  void alone() override { close(); }

  void refused() override {
    if (!entered_.empty() && entered_.back() == current) entered_.pop_back();
  }

  // Commits what is held; on failure every call that entered answers that it
  // was lost, and the stores are read back from the file.
  void close() {
    auto project = std::exchange(held_, std::nullopt);
    auto entered = std::exchange(entered_, {});
    if (!project) return;
    auto store = host_.store(*project);
    if (!store) return;
    auto committed = (*store)->log().commit_held();
    if (committed) return;
    hub_log().error("could not commit the held batches; they are lost and the stores are read back err={} project={}",
                    committed.error().message(), project->text());
    for (GroupedCall* call : entered) {
      call->lose(committed.error());
      lost.insert(call);
    }
    read_back_(host_);
  }

  // The call running now.
  GroupedCall* current = nullptr;
  // The calls whose batches were lost.
  std::set<const GroupedCall*> lost;

 private:
  host_core::Host& host_;
  std::function<void(host_core::Host&)> read_back_;
  std::optional<protocol::ProjectId> held_;
  std::vector<GroupedCall*> entered_;
};

// The calls on other event loops that the task draining the queue tells
// itself after a turn; see `tell`.
constexpr std::size_t kToldDirectly = 4;

// Tells each call of a turn that it is over. Telling a call on another
// event loop wakes that loop's thread, which costs the teller about as much
// as running the call did, and the task that tells has the next turn to run:
// it tells the calls of its own loop and the first few of other loops, and
// hands the rest of a long turn to the loop of the first of them, which tells
// them from there. A short turn's calls are all told at once; a long one's
// wait one hand-off more.
void tell(std::vector<std::shared_ptr<GroupedCall>> calls, const boost::asio::any_io_executor& here) {
  std::vector<std::shared_ptr<GroupedCall>> rest;
  std::size_t told_elsewhere = 0;
  for (auto& call : calls) {
    if (call->executor == here) {
      call->done.notify();
    } else if (told_elsewhere < kToldDirectly) {
      call->done.notify();
      ++told_elsewhere;
    } else {
      rest.push_back(std::move(call));
    }
  }
  if (rest.empty()) return;
  const auto there = rest.front()->executor;
  boost::asio::post(there, [rest = std::move(rest)] {
    for (const auto& call : rest) call->done.notify();
  });
}

}  // namespace

void Hub::enqueue_grouped(std::shared_ptr<GroupedCall> call) {
  const auto executor = call->executor;
  const bool start = grouped_queue_.with([&](GroupedQueue& queue) {
    queue.calls.push_back(std::move(call));
    return !std::exchange(queue.draining, true);
  });
  if (start) async::detach(executor, drain_grouped());
}

bool Hub::run_grouped_here(const std::shared_ptr<GroupedCall>& call) {
  // A call that finds nobody in line is not handed to a task of its own and
  // back: it runs where it stands, and the calls that queue while it runs
  // share its commit.
  const bool idle = grouped_queue_.with([](const GroupedQueue& queue) { return queue.calls.empty() && !queue.draining; });
  if (!idle) return false;
  auto locked = host.try_lock();
  if (!locked) return false;
  std::vector<std::shared_ptr<GroupedCall>> calls{call};
  run_grouped(**locked, calls);
  locked.reset();
  // The call itself waits for nothing; those that joined it wait to be told.
  calls.erase(calls.begin());
  if (!calls.empty()) tell(std::move(calls), call->executor);
  return true;
}

boost::asio::awaitable<void> Hub::drain_grouped() {
  const auto self = shared_from_this();
  for (;;) {
    // What else waits on this loop goes first: calls of its own connections
    // join the turn, and a queue that never runs dry does not keep this
    // loop's answers waiting.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    const auto take = [this] {
      return grouped_queue_.with([](GroupedQueue& queue) {
        auto taken = std::exchange(queue.calls, {});
        if (taken.empty()) queue.draining = false;
        return taken;
      });
    };
    // The calls are taken once the lock is held: until then they stand in
    // line, where the turn that holds the lock takes them in before its
    // commit, and this turn may find none left.
    std::vector<std::shared_ptr<GroupedCall>> calls;
    auto turn = [&](host_core::Host& locked) {
      calls = take();
      if (!calls.empty()) run_grouped(locked, calls);
    };
    auto bound = std::ref(turn);
    try {
      co_await host.run(bound);
    } catch (...) {
      // The lock went away with the host: the calls in line never run.
      if (calls.empty()) calls = take();
      for (const auto& call : calls) call->failure = std::current_exception();
    }
    if (calls.empty()) co_return;
    tell(std::move(calls), co_await boost::asio::this_coro::executor);
  }
}

void Hub::run_grouped(host_core::Host& locked, std::vector<std::shared_ptr<GroupedCall>>& calls) {
  Holding holding(locked, [this](host_core::Host& host) { read_back_stores(host); });
  const auto run = [&](const std::shared_ptr<GroupedCall>& call) {
    holding.current = call.get();
    try {
      call->run(locked, holding);
    } catch (...) {
      call->failure = std::current_exception();
    }
  };
  for (const auto& call : calls) run(call);
  // The calls queued while these ran join them before the commit: they share
  // it, where they would wait for this turn to be told and for a turn of
  // their own with a commit of its own. The task that drains the queue finds
  // it empty then, and ends.
  auto later = grouped_queue_.with([](GroupedQueue& queue) { return std::exchange(queue.calls, {}); });
  for (auto& call : later) {
    run(call);
    calls.push_back(std::move(call));
  }
  holding.close();
  for (const auto& call : calls) {
    if (!holding.lost.contains(call.get())) settle(locked, call->effects);
  }
}

void Hub::read_back_stores(host_core::Host& locked) {
  for (const protocol::ProjectId& project : locked.stores().order()) {
    const core::Store* store = locked.stores().find(project);
    auto fresh = core::Store::open(config.data_dir, project, store->root());
    if (!fresh) {
      hub_log().error("could not read the store back; it stays as it was err={} project={}", fresh.error().message(),
                      project.text());
      continue;
    }
    locked.stores().insert(std::move(*fresh));
  }
}

}  // namespace corvane::host
