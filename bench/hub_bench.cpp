// The hub under load.
//
// Concurrent operations: N tasks (N = 1, 16, 256) on a runtime of two workers
// each send one one-operation batch through `Hub::apply_ops` per round: the
// host lock, the host core's call with its SQLite write, the settle and the
// follow-up. Reported: operations per second and the lock wait (from asking
// for the lock to the call running under it), p50 and p99. Beside it, the
// ceiling measured in the same run: the same batches applied straight on the
// host core by one thread, with no lock, broadcast or follow-up.
//
// One settled change: a one-operation batch applied on the host core to one
// project of 1, 100 and 1,000, then the hub's settle of it (its messages
// published, with no subscriber, and the stores with a checkpoint or a copy
// of the write-ahead log due handed to the blocking pool). Reported: the
// settle alone (the time), and the change with its settle (change_us). The
// floor is the same at one project.
//
// Broadcast fan-out: one server message published through the hub to 1, 64
// and 1024 subscribers, each waiting on its own strand and writing the text it
// would send, as client sessions do. Reported: the time from the publish to
// the last subscriber's receive (p50, p99) and the number of times each
// message was written to JSON (one: the first subscriber writes it, every
// other shares those bytes). Beside it, the floor: the kit's channel carrying
// a text written before the send.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "corvane/core/store.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/local_machine.hpp"
#include "corvane/json/json.hpp"

#include "runtime_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::protocol;
using Clock = std::chrono::steady_clock;

class Scratch {
 public:
  Scratch() : path_(fs::temp_directory_path() / ("corvane-bench-hub-" + random_suffix())) {
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using corvane::bench::Round;
using corvane::bench::Runtime;

void add_percentiles(benchmark::State& state, std::vector<double>& micros, const std::string& prefix) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters[prefix + "p50_us"] = micros[micros.size() / 2];
  state.counters[prefix + "p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

host::HostConfig config_in(const fs::path& dir) {
  host::HostConfig config;
  config.host_url = "http://127.0.0.1:4517";
  config.data_dir = dir / "data";
  config.home = dir / "home";
  config.spawn_root = dir / "canvases";
  return config;
}

const ProjectId kProject("prj_bench");
const Actor kPerson = Actor::human("bench");

WorkspaceOp canvas_op() {
  return WorkspaceOp::CreateObject{.id = ObjectId("obj_canvas"), .label = "Canvas", .content = CanvasContent{},
                                   .placement = PlacementRequest{.id = PlacementId("plc_canvas")}};
}

WorkspaceOp card_op(int i) {
  const std::string id = "obj_card" + std::to_string(i);
  return WorkspaceOp::CreateObject{
      .id = ObjectId(id), .label = id, .content = TextContent{},
      .placement = PlacementRequest{.id = PlacementId("plc_card" + std::to_string(i)), .container = ObjectId("obj_canvas"),
                                    .geometry = Geometry{.x = 0, .y = 120.0 * i, .width = 100, .height = 50}}};
}

// One batch of one operation: card `i` moves to a new place each round.
std::vector<WorkspaceOp> move_op(int i, long round) {
  return {WorkspaceOp::MovePlacement{
      .id = PlacementId("plc_card" + std::to_string(i)),
      .geometry = Geometry{.x = static_cast<double>(round % 1000), .y = 120.0 * i, .width = 100, .height = 50}}};
}

std::vector<core::Store> one_store(const fs::path& data_dir) {
  auto store = core::Store::open(data_dir, kProject, std::nullopt);
  if (!store) throw std::runtime_error(store.error().message());
  std::vector<core::Store> stores;
  stores.push_back(std::move(*store));
  return stores;
}

struct Client {
  std::shared_ptr<host::Hub> hub;
  int card = 0;
  long round = 0;
  Round* done = nullptr;
  std::vector<double>* waits = nullptr;  // this client's own
};

asio::awaitable<void> one_apply(Client& client) {
  const auto asked = Clock::now();
  auto ops = move_op(client.card, client.round);
  auto apply = [&](host_core::Host& host, host_core::Effects& effects) {
    const std::chrono::duration<double> waited = Clock::now() - asked;
    client.waits->push_back(waited.count() * 1e6);
    return host.apply_ops(kProject, kPerson, ops, std::nullopt, effects);
  };
  auto result = co_await client.hub->change(std::move(apply));
  if (!result) throw std::runtime_error(result.error().message());
  client.done->arrive();
}

void BM_hub_apply_ops(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Scratch scratch;
  const auto config = config_in(scratch.path());
  auto hub = host::Hub::with_bridges(config, one_store(config.data_dir), {});
  Runtime runtime;
  {
    std::vector<WorkspaceOp> setup{canvas_op()};
    for (int i = 0; i < clients; ++i) setup.push_back(card_op(i));
    std::atomic<bool> ready = false;
    auto apply_setup = [&]() -> asio::awaitable<void> {
      auto made = co_await hub->apply_ops(kProject, kPerson, setup, std::nullopt);
      if (!made) throw std::runtime_error(made.error().message());
    };
    asio::co_spawn(runtime.io, apply_setup(), [&](std::exception_ptr) {
      ready.store(true);
      ready.notify_one();
    });
    ready.wait(false);
  }
  Round round{.expected = clients};
  std::vector<std::vector<double>> waits(clients);
  std::vector<Client> members;
  for (int i = 0; i < clients; ++i) members.push_back(Client{hub, i, 0, &round, &waits[i]});
  long rounds = 0;
  for (auto _ : state) {
    ++rounds;
    for (auto& client : members) {
      client.round = rounds;
      asio::co_spawn(runtime.io, one_apply(client), asio::detached);
    }
    round.wait_then_reset();
  }
  state.SetItemsProcessed(rounds * clients);
  std::vector<double> all;
  for (auto& own : waits) all.insert(all.end(), own.begin(), own.end());
  add_percentiles(state, all, "lock_wait_");
}

void BM_hub_settle_change(benchmark::State& state) {
  const int projects = static_cast<int>(state.range(0));
  Scratch scratch;
  const auto config = config_in(scratch.path());
  std::vector<core::Store> stores = one_store(config.data_dir);
  for (int i = 1; i < projects; ++i) {
    auto store = core::Store::open(config.data_dir, ProjectId("prj_other" + std::to_string(i)), std::nullopt);
    if (!store) throw std::runtime_error(store.error().message());
    stores.push_back(std::move(*store));
  }
  auto hub = host::Hub::with_bridges(config, std::move(stores), {});
  auto locked = hub->host.try_lock();
  if (!locked) throw std::runtime_error("the host is locked");
  host_core::Host& host = **locked;
  {
    host_core::Effects effects;
    if (!host.apply_ops(kProject, kPerson, {canvas_op(), card_op(0)}, std::nullopt, effects)) {
      throw std::runtime_error("the setup did not apply");
    }
    hub->settle(host, effects);
  }
  long round = 0;
  double changes = 0;
  for (auto _ : state) {
    host_core::Effects effects;
    const auto started = Clock::now();
    auto applied = host.apply_ops(kProject, kPerson, move_op(0, ++round), std::nullopt, effects);
    const auto settling = Clock::now();
    hub->settle(host, effects);
    const auto settled = Clock::now();
    if (!applied) throw std::runtime_error(applied.error().message());
    state.SetIterationTime(std::chrono::duration<double>(settled - settling).count());
    changes += std::chrono::duration<double, std::micro>(settled - started).count();
  }
  state.counters["change_us"] = changes / static_cast<double>(round);
}

// The ceiling: the same one-operation batches on the host core itself.
void BM_host_core_apply_ops(benchmark::State& state) {
  const int cards = static_cast<int>(state.range(0));
  Scratch scratch;
  const auto data_dir = scratch.path() / "data";
  auto stores = one_store(data_dir);
  const auto log = stores.front().log().identity();
  host_core::Host host(std::move(stores), host_core::SessionLedger{}, log,
                       std::make_shared<host::LocalMachine>("bench", std::vector<std::shared_ptr<Bridge>>{},
                                                            std::nullopt));
  {
    std::vector<WorkspaceOp> setup{canvas_op()};
    for (int i = 0; i < cards; ++i) setup.push_back(card_op(i));
    host_core::Effects effects;
    if (!host.apply_ops(kProject, kPerson, setup, std::nullopt, effects)) throw std::runtime_error("setup");
  }
  long rounds = 0;
  for (auto _ : state) {
    ++rounds;
    for (int i = 0; i < cards; ++i) {
      host_core::Effects effects;
      auto result = host.apply_ops(kProject, kPerson, move_op(i, rounds), std::nullopt, effects);
      if (!result) throw std::runtime_error(result.error().message());
    }
  }
  state.SetItemsProcessed(rounds * cards);
}

ServerMessage sample_message(long n) {
  SessionInfo info{.id = SessionId("ses_" + std::to_string(n)),
                   .runtime = RuntimeId("claude-code"),
                   .connected = true,
                   .state = AgentState::working,
                   .commands = {RuntimeCommand{"review", "review the change", std::nullopt, "project"}},
                   .projects = {ProjectId("prj_alpha")}};
  return ServerMessage::SessionUpdated{.session = std::move(info)};
}

struct Tally {
  std::atomic<long> distinct_texts = 0;  // receives that saw a text buffer no earlier receive saw
  std::atomic<const std::string*> last_text = nullptr;
  std::atomic<long> lagged = 0;
  std::atomic<int> ended = 0;
};

asio::awaitable<void> subscriber(async::Subscription<host::Published> subscription, Round& round, Tally& tally) {
  try {
    for (;;) {
      auto received = co_await subscription.receive();
      if (!received) {
        ++tally.lagged;
        continue;
      }
      // What a client session sends: the message's text.
      const std::string* text = &(*received)->text();
      if (tally.last_text.exchange(text) != text) ++tally.distinct_texts;
      round.arrive();
    }
  } catch (...) {
    // The channel closed: the benchmark is over.
  }
  ++tally.ended;
}

void BM_hub_publish_fan_out(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Scratch scratch;
  Runtime runtime;
  Round round{.expected = subscribers};
  Tally tally;
  long n = 0;
  {
    auto hub = host::Hub::with_bridges(config_in(scratch.path()), {}, {});
    for (int i = 0; i < subscribers; ++i) {
      asio::co_spawn(asio::make_strand(runtime.io), subscriber(hub->messages.subscribe(), round, tally),
                     asio::detached);
    }
    std::vector<double> micros;
    for (auto _ : state) {
      auto message = sample_message(++n);
      const auto start = Clock::now();
      hub->publish(std::move(message));
      const auto last = round.wait_then_reset();
      const std::chrono::duration<double> took = last - start;
      state.SetIterationTime(took.count());
      micros.push_back(took.count() * 1e6);
    }
    add_percentiles(state, micros, "");
  }
  while (tally.ended.load() < subscribers) std::this_thread::yield();
  state.counters["serializations_per_message"] =
      static_cast<double>(tally.distinct_texts) / static_cast<double>(std::max(n, 1L));
  state.counters["lagged"] = static_cast<double>(tally.lagged);
}

// The floor: the kit's channel carrying text written before the send.
asio::awaitable<void> text_subscriber(async::Subscription<std::string> subscription, Round& round, Tally& tally) {
  try {
    for (;;) {
      auto received = co_await subscription.receive();
      if (received) round.arrive();
    }
  } catch (...) {
  }
  ++tally.ended;
}

void BM_floor_channel_of_text(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Runtime runtime;
  Round round{.expected = subscribers};
  Tally tally;
  long n = 0;
  {
    async::Broadcast<std::string> channel(256);
    for (int i = 0; i < subscribers; ++i) {
      asio::co_spawn(asio::make_strand(runtime.io), text_subscriber(channel.subscribe(), round, tally),
                     asio::detached);
    }
    std::vector<double> micros;
    for (auto _ : state) {
      auto text = json::to_text(sample_message(++n));
      const auto start = Clock::now();
      channel.send(std::move(text));
      const auto last = round.wait_then_reset();
      const std::chrono::duration<double> took = last - start;
      state.SetIterationTime(took.count());
      micros.push_back(took.count() * 1e6);
    }
    add_percentiles(state, micros, "");
  }
  while (tally.ended.load() < subscribers) std::this_thread::yield();
}

}  // namespace

BENCHMARK(BM_hub_apply_ops)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_core_apply_ops)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hub_settle_change)->Arg(1)->Arg(100)->Arg(1000)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hub_publish_fan_out)->Arg(1)->Arg(64)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_floor_channel_of_text)->Arg(1)->Arg(64)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond);
