#include "corvane/host/serve_command.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvane/async/blocking.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/async/event_loop.hpp"
#include "corvane/async/limits.hpp"
#include "corvane/file/descriptor.hpp"
#include "corvane/host/background.hpp"
#include "corvane/host/config.hpp"
#include "corvane/host/data_lock.hpp"
#include "corvane/host/hub/moves.hpp"
#include "corvane/host/hub/sessions.hpp"
#include "corvane/host/open_projects.hpp"
#include "corvane/host/server/hub_routes.hpp"
#include "corvane/host/server/plug_endpoint.hpp"
#include "corvane/host/server/serve.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"

namespace corvane::host {

namespace {

namespace asio = boost::asio;

// An event loop whose tasks can be dropped before it is destroyed.
class Loop : public asio::io_context {
 public:
  using io_context::io_context;
  using io_context::shutdown;
};

// Every connection holds a descriptor, and the soft limit is often 1,024:
// raised to what the system allows this process, so that a thousand idle
// clients cannot keep the next one, or the host's own files, out.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Large blocks (a catch-up's or a greeting's text, a file's view) get pages
// of their own, given back to the system when freed, and a heap whose free
// end grows past 1 MiB gives it back at once. Left to itself, the
// allocator raises both bounds to the largest block freed so far (up to
// 32 MiB and twice that), after which every thread's heap keeps what a
// large catch-up once took: memory that never returns after lagging
// clients were served.
void keep_large_blocks_apart() {
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

// The threads of every loop but the first, started by a thread of their own
// so that whoever makes them goes on meanwhile. Ending them stops every loop.
// Where the system starts fewer threads, the loops that got one serve.
class LoopThreads {
 public:
  LoopThreads(std::vector<std::unique_ptr<Loop>>& loops,
              std::vector<asio::executor_work_guard<asio::io_context::executor_type>>& busy, async::Pollers& pollers)
      : loops_(loops), busy_(busy) {
    threads_.reserve(loops_.size());
    try {
      starter_ = std::thread([this, &pollers] {
        try {
          for (std::size_t i = 1; i < loops_.size(); ++i) {
            threads_.emplace_back([&loop = *loops_[i], &pollers] { async::run_polling(loop, pollers); });
          }
        } catch (const std::exception& e) {
          refused_ = refusal_of(e);
        }
      });
    } catch (const std::exception& e) {
      refused_ = refusal_of(e);
    }
  }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;
  ~LoopThreads() {
    if (starter_.joinable() || !threads_.empty()) {
      busy_.clear();
      for (auto& loop : loops_) loop->stop();
      join();
    }
  }

  // The loops that have a thread, the first (the caller's) among them, once
  // every start was tried; and why not every loop has one, where one has not.
  std::size_t running() {
    if (starter_.joinable()) starter_.join();
    return threads_.size() + 1;
  }
  const std::string& refused() const { return refused_; }

  // Waits for the threads to end, once the loops are stopped.
  void join() {
    if (starter_.joinable()) starter_.join();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  static std::string refusal_of(const std::exception& e) {
    return async::refused_for_now(async::lack_of(e).value_or(async::Lack::threads));
  }

  std::vector<std::unique_ptr<Loop>>& loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>& busy_;
  std::vector<std::thread> threads_;
  std::thread starter_;
  std::string refused_;
};

// Serves until the interrupt, stops the background tasks (again, when the
// loop already did), then waits until the caller's reference is the last one
// to the hub, or the grace has passed: a follow-up cut short between claiming
// intents and acknowledging them would leave them claimed.
asio::awaitable<Outcome> serve_then_wind_down(asio::ip::tcp::acceptor listener, std::shared_ptr<server::Site> site,
                                               std::weak_ptr<Hub> hub,
                                               std::function<asio::awaitable<void>(const Outcome&)> after_serving,
                                               std::chrono::milliseconds grace) {
  auto stop = site->stop;
  Outcome outcome;
  try {
    outcome = co_await server::serve_on(std::move(listener), std::move(site));
  } catch (const std::exception& e) {
    outcome = std::unexpected(Failure{"server stopped unexpectedly", {e.what()}});
  }
  if (stop) co_await stop();
  if (after_serving) co_await after_serving(outcome);
  async::SteadyClock clock;
  const auto give_up = clock.now() + grace;
  while (hub.use_count() > 1 && clock.now() < give_up) co_await clock.sleep(std::chrono::milliseconds(10));
  co_return outcome;
}

// A listening socket the program handed over, closed unless the runtime took it.
class HandedSocket {
 public:
  explicit HandedSocket(int descriptor) : descriptor_(descriptor) {}

  // The socket as the runtime's listener on `executor`.
  std::expected<asio::ip::tcp::acceptor, Failure> adopt(const asio::any_io_executor& executor) {
    const int flags = ::fcntl(descriptor_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(descriptor_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return std::unexpected(
          Failure{"could not make the socket non-blocking", {std::generic_category().message(errno)}});
    }
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(descriptor_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return std::unexpected(
          Failure{"could not hand the socket to the runtime", {std::generic_category().message(errno)}});
    }
    asio::ip::tcp::acceptor listener(executor);
    boost::system::error_code ec;
    listener.assign(address.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), descriptor_.get(), ec);
    if (ec) return std::unexpected(Failure{"could not hand the socket to the runtime", {ec.message()}});
    (void)descriptor_.release();  // the listener owns it now
    return listener;
  }

 private:
  file::Descriptor descriptor_;
};

// Each loop holds three descriptors of its own (its epoll, its wake-up and
// its timer). Where the system allows few, they go to connections first: the
// loops take at most a quarter of them, two loops at the least.
unsigned loops_for_descriptors(unsigned cores) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return cores;
  const auto affordable = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur / (4 * 3), cores));
  return std::max(2u, affordable);
}

// What a loop makes of its own the first time it is asked, made now: a
// loop's reactor (its descriptors) on each, and the process's signal pipe.
// Made at the start, a low limit ends the start with its sentence; left to a
// connection's first arrival on the loop, it would end the process there.
void make_ready(std::vector<std::unique_ptr<Loop>>& loops) {
  for (auto& loop : loops) asio::steady_timer reactor_made(*loop);
  asio::signal_set signal_pipe_made(*loops.front());
}

// Descriptors the host needs free once started, to serve one connection: the
// spare the server holds back to answer connections that come at the limit,
// the connection's socket, and a program started for it through its guard,
// which holds the program's three stream pipes and the guard's report and
// life pipes at once, and the guard's image, made at the first such start.
constexpr int kRoomToServe = 1 + 1 + 3 * 2 + 2 + 2 + 1;

// What the event log's failure says when SQLite could not allocate.
constexpr std::string_view kSqliteOutOfMemory = "out of memory";

// The event log's descriptors, held while the host runs: the log, its
// write-ahead journal and the journal's shared memory.
constexpr int kLogDescriptors = 3;

// The refusal of a start that leaves fewer than `room` descriptors free, for
// `what`, found by taking that room (copies of `descriptor`) and giving it
// back.
std::optional<Failure> no_room(int descriptor, int room, const std::string& what) {
  std::vector<int> taken;
  int refused = 0;
  while (static_cast<int>(taken.size()) < room) {
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      refused = errno;
      break;
    }
    taken.push_back(copy);
  }
  for (const int copy : taken) ::close(copy);
  if (!refused) return std::nullopt;
  const auto lack = async::lack_of(refused).value_or(async::Lack::descriptors);
  return too_low_to_serve(lack, "the host has " + std::to_string(taken.size()) + " descriptors free, and " + what +
                                    " take " + std::to_string(room));
}

Outcome serve_now(const ServeArgs& args, ServeParts parts) {
  HandedSocket handed(parts.listener);
  auto config = HostConfig::resolve(args.bind, args.data_dir, args.token, args.host_url, args.web_dir);
  if (!config) return std::unexpected(Failure{config.error().message, {}});
  if (auto refusal = web_dir_refusal(args.web_dir); refusal && parts.refuse_missing_web_dir) {
    return std::unexpected(Failure{refusal->message, {}});
  }
  // Without a token, a host others can reach lets anyone read this computer's files
  // and start agents on it.
  if (!config->token && !config->bind.loopback()) {
    return std::unexpected(Failure{"refusing to serve on " + config->bind.text() +
                                       " without a token: anyone who can reach that address could read this "
                                       "computer's files and start agents; set --token or CORVANE_TOKEN, or bind a "
                                       "loopback address",
                                   {}});
  }

  raise_descriptor_limit();
  keep_large_blocks_apart();
  // Held until the host has stopped and its stores are closed.
  auto data_lock = DataLock::take(config->data_dir);
  if (!data_lock) return std::unexpected(std::move(data_lock.error()));
  // One event loop per thread: connections are spread over them (see
  // `Site::loops`); the first also runs the hub's tasks and the listener.
  // Made before the hub, so they are torn down after it: whatever the hub
  // still holds of them when it goes finds them there.
  const auto workers = loops_for_descriptors(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (unsigned i = 0; i < workers; ++i) {
    loops.push_back(std::make_unique<Loop>(1));
    if (i > 0) busy.push_back(asio::make_work_guard(*loops.back()));
  }
  make_ready(loops);
  // Bound before the stores open and the hub is made, so that with port 0
  // the hub, the announcement and everything told to clients carry the port
  // taken.
  auto listener = parts.listener >= 0 ? handed.adopt(loops.front()->get_executor())
                                      : server::listen(loops.front()->get_executor(), config->bind);
  if (!listener) return std::unexpected(std::move(listener.error()));
  boost::system::error_code ec;
  const auto bound = listener->local_endpoint(ec);
  if (ec) return std::unexpected(Failure{"could not bind " + config->bind.text(), {ec.message()}});
  config->bound_to(bound.port());
  // One loop at a time may poll before it sleeps: enough for an agent's calls
  // one after another, which a polling loop answers half again as fast.
  // More pollers bought no more requests from connections side by side and
  // took processors from them (eight connections' `GET /healthz` fell by a
  // seventh with one poller and by a quarter with two). Any loop may poll
  // besides while a call of its own waits for its turn of the host lock,
  // which another loop runs and hands back: woken from sleep instead, each
  // such call cost the loop that ran the turn a wake-up, and eight
  // connections' operations made half as many. Such a poll lasts no longer
  // than the turns it waits for; with only half the loops allowed it, eight
  // connections made a fifth fewer operations for more CPU each. A machine
  // of two or three processors has none to spare.
  const int spare = workers < 4 ? 0 : 1;
  async::Pollers pollers(spare, spare * static_cast<int>(workers));
  // The other loops' threads start beside the stores' opening, which does
  // not wait for them (starting them took about 1 ms before the first
  // answer); they wait for work until the host serves, and whatever way
  // this ends, they are stopped and joined before the loops go.
  LoopThreads loop_threads(loops, busy, pollers);
  // Listening while the stores open: a client that comes meanwhile waits
  // for the host to serve instead of being refused, and is answered as soon
  // as it serves; nothing is read from a connection before then.
  // The threads that open the stores are joined beside the serving.
  auto openers = std::make_shared<std::unique_ptr<async::BlockingPool>>(
      std::make_unique<async::BlockingPool>(std::max(1u, std::thread::hardware_concurrency())));
  if (auto ready = (*openers)->ready(); !ready) {
    return std::unexpected(too_low_to_serve(async::Lack::threads, ready.error()));
  }
  // Asked before the log opens, whose own failure would not say why.
  if (auto refusal = no_room(listener->native_handle(), kLogDescriptors + kRoomToServe,
                             "the event log with a connection and a program started for it")) {
    return std::unexpected(std::move(*refusal));
  }
  auto stores = open_projects(config->data_dir, **openers);
  if (!stores) {
    Failure failed{"could not open " + config->data_dir.string(), {stores.error().message()}};
    // SQLite's own word for an allocation refused: the limit behind it is named.
    if (stores.error().message() == kSqliteOutOfMemory) {
      return std::unexpected(too_low_to_serve(async::Lack::memory, failed.chain()));
    }
    return std::unexpected(std::move(failed));
  }
  // The registrations and the bridges get the host's address with the port
  // taken: an ACP session's permission relay reaches the host through it.
  if (parts.prepare) {
    auto bridges = parts.prepare(*config);
    if (!bridges) return std::unexpected(std::move(bridges.error()));
    parts.bridges = std::move(*bridges);
  }
  auto hub = Hub::with_bridges(*config, std::move(*stores), std::move(parts.bridges), std::move(parts.hub));
  // With a thread of its own from now on, the hub's pool lets a request that
  // finds every thread busy wait for one, even where the system starts no more.
  if (auto ready = hub->blocking.ready(); !ready) {
    return std::unexpected(too_low_to_serve(async::Lack::threads, ready.error()));
  }
  const auto running = loop_threads.running();
  if (running < loops.size()) {
    log::target("corvane_host::server")
        .warn("serving on {} of {} event loops: {}", running, loops.size(), loop_threads.refused());
  }

  auto site = std::make_shared<server::Site>();
  site->config = std::move(*config);
  site->name = hub->machine_name;
  site->no_web_client = std::move(parts.no_web_client);
  for (std::size_t i = 0; i < running; ++i) site->loops.push_back(loops[i]->get_executor());
  site->routes.get("/healthz", server::healthz([hub]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids;
    auto host = co_await hub->lock_host();
    for (const auto& project : host->stores().order()) ids.push_back(project.text());
    co_return ids;
  }));
  parts.canvas.loops = site->loops;
  server::add_canvas_route(site->routes, hub, std::move(parts.canvas));
  server::add_plug_endpoint(site->routes, hub);
  server::add_agent_routes(site->routes, hub);
  server::add_file_routes(site->routes, hub);
  server::add_blob_routes(site->routes, hub);
  server::add_history_routes(site->routes, hub);
  server::add_connect_routes(site->routes, hub);
  server::add_move_routes(site->routes, hub);
  server::add_mcp_endpoint(site->routes, site->config, hub);
  // Sessions that ended with the host's last run are ended, and sessions
  // are filed into projects, before any task or client sees them.
  auto background = std::make_shared<std::shared_ptr<BackgroundTasks>>();
  site->start = [hub, background, openers]() -> asio::awaitable<void> {
    co_await hub->sessions().end_sessions_of_the_last_run();
    co_await hub->sessions().refile_all();
    const auto executor = co_await asio::this_coro::executor;
    *background = BackgroundTasks::start(executor, hub);
    // The opening threads end, and what the stores' opening left free inside
    // the heaps goes back to the system, beside the serving, not before it
    // (it takes a while over large heaps, and nothing waits for it), and so
    // do the JSON kit's buffers for large texts, sized for the largest
    // checkpoint read: a serving host seldom reads such a text again. Only
    // once the background tasks have started: the opening threads' ends and
    // the trim held that start up by 1-3 ms while they ran beside it.
    hub->blocking.post([openers = std::move(*openers)]() mutable {
      openers.reset();
      json::release_spares();
      (void)::malloc_trim(0);
    });
  };
  site->stop = [background]() -> asio::awaitable<void> {
    if (*background) co_await (*background)->stop();
  };
  // A move still waiting on a far host must not hold the stop up.
  site->stopping = [hub] { hub->moves().abandon_far_hosts(); };
  site->stop_signals = std::move(parts.stop_signals);
  site->stop_asked = std::move(parts.stop_asked);
  if (parts.extend) parts.extend(*site, hub);
  if (auto refusal = no_room(listener->native_handle(), kRoomToServe, "a connection with a program started for it")) {
    return std::unexpected(std::move(*refusal));
  }

  std::optional<Outcome> outcome;
  asio::co_spawn(*loops.front(),
                 serve_then_wind_down(std::move(*listener), std::move(site), hub, std::move(parts.after_serving),
                                      parts.leftover_grace),
                 [&](std::exception_ptr failure, Outcome result) {
                   if (failure) result = std::unexpected(Failure{"server stopped unexpectedly", {}});
                   outcome = std::move(result);
                   // Whatever is still on the loops ends with them.
                   busy.clear();
                   for (auto& loop : loops) loop->stop();
                 });
  if (parts.serving) parts.serving(hub, loops.front()->get_executor());
  async::run_polling(*loops.front(), pollers);
  loop_threads.join();
  // What the ledger writer was handed is on the disk before the program ends,
  // even should a reference to the hub outlive it.
  hub->ledger_writer.flush();
  // The stores close here, while the loops still exist.
  hub.reset();
  // Tasks left on one loop may hand a lock to a task on another as they are
  // destroyed: every loop drops its tasks before any loop is freed.
  for (auto& loop : loops) loop->shutdown();
  if (!outcome) return std::unexpected(Failure{"server stopped unexpectedly", {}});
  return *outcome;
}

}  // namespace

Outcome run_serve(const ServeArgs& args, ServeParts parts) {
  // What the system refuses the start (a loop's descriptors, a thread, the
  // memory of what is made) ends it with the limit named; once serving, such
  // refusals end only the request or the task they meet.
  try {
    return serve_now(args, std::move(parts));
  } catch (const std::exception& e) {
    const auto lack = async::lack_of(e);
    if (!lack) throw;
    return std::unexpected(too_low_to_serve(*lack, e.what()));
  }
}

}  // namespace corvane::host
