// The workspace host inside the desktop program: the loopback port it takes
// (`take_a_port`), the host served on threads of its own by the same serve
// loop as `corvane serve` (`InProcessHost`), and `Running`, what the rest of
// the program holds of it: the hub, the host's runtime and its address.
//
// The desktop program reaches the host only through the hub and the runtime:
// asynchronous host work is run to completion on the runtime and waited for,
// within a bound, from the main thread or a plain thread, never from one of
// the runtime's own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "corvane/async/notify.hpp"
#include "corvane/host/adapter_registry.hpp"
#include "corvane/host/config.hpp"
#include "corvane/host/failure.hpp"
#include "corvane/protocol/bridge.hpp"

namespace corvane::host {
class Hub;
}

namespace corvane::app::host {

using corvane::host::Failure;

// How long the main thread waits for a read of the host (the menu's state)
// before it goes on without it.
inline constexpr std::chrono::milliseconds kReadBound{3000};
// How long the host, once it has stopped serving, waits for the follow-ups
// still holding its hub before it winds down without them: shorter than the
// command line's, since a job of the program's own that is left to finish
// alone at its end may hold the hub too, until long after.
inline constexpr std::chrono::milliseconds kWindDownGrace{250};

// A listening TCP socket; closed when dropped unless handed on. Not copyable.
class Listener {
 public:
  explicit Listener(int descriptor) : descriptor_(descriptor) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The address it listens on ("the socket has no address" when it cannot be read).
  std::expected<corvane::host::SocketAddress, Failure> address() const;
  // Hands the socket on: the caller closes it from now on.
  int release();

 private:
  int descriptor_ = -1;
};

// A listener on 127.0.0.1 port `preferred` (4517), or, when that cannot be
// had, on any free loopback port; "could not take a loopback port" when
// neither can.
std::expected<Listener, Failure> take_a_port(std::uint16_t preferred = corvane::host::kDefaultPort);

// The host's runtime as the desktop program uses it. Shared; safe on any thread.
class Runtime {
 public:
  explicit Runtime(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Runs `work` to completion on the runtime and waits for it at most
  // `bound`: its answer, or none when it did not end in time (it goes on,
  // and its answer is dropped) or threw. Must not be called from one of the
  // runtime's own threads.
  template <class T>
  std::optional<T> run(std::function<boost::asio::awaitable<T>()> work, std::chrono::milliseconds bound) const {
    auto answer = std::make_shared<std::promise<std::optional<T>>>();
    auto future = answer->get_future();
    boost::asio::co_spawn(executor_, answered(std::move(work)),
                          [answer](std::exception_ptr failure, std::optional<T> value) {
                            answer->set_value(failure ? std::nullopt : std::move(value));
                          });
    if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<std::optional<T>> answered(std::function<boost::asio::awaitable<T>()> work) {
    co_return co_await work();
  }

  boost::asio::any_io_executor executor_;
};

// The host running in this process.
struct Running {
  std::shared_ptr<corvane::host::Hub> hub;
  std::shared_ptr<Runtime> runtime;
  corvane::host::SocketAddress address;

  // "http://{}/" with the address: where windows open the host's pages.
  std::string url() const;
};

// What the host is built with besides its listener.
struct HostParts {
  // The web client's files; counts only when it is a directory (else
  // CORVANE_WEB_DIR applies, when that is one).
  std::optional<std::filesystem::path> web_dir;
  // The bridges, built once the configuration is resolved.
  std::function<std::vector<std::shared_ptr<protocol::Bridge>>(const corvane::host::HostConfig&)> bridges;
  // The runtime adapters the hub registers a runtime with before it starts one.
  corvane::host::adapters::Registry adapters{{}};
  // Without a web client, the HTML page the host answers on every path the
  // client's files would take, made anew for each answer on one of the
  // host's threads; none gives the page for a program with a tray.
  std::function<std::string()> no_web_client_page;
  // Told on one of the host's threads once it has stopped serving (an
  // interrupt, or a failure of its serving), unless `end` stopped it.
  std::function<void()> stopped;
};

// The host served in this process, on a thread of its own, until `stop` (or
// the interrupt signal, which only the host listens for); its hub and
// runtime live on after it stopped serving, until `end`. Not copyable.
class InProcessHost {
 public:
  // Resolves the configuration with the listener's address as the listen
  // address and the host URL ("http://" and the address), opens every
  // project, builds the bridges and the hub, and serves on the listener.
  // Answers once the host begins to serve, or with the first failure of
  // its start (the data directory's lock held by another host among them).
  static std::expected<std::unique_ptr<InProcessHost>, Failure> start(Listener listener, HostParts parts);

  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;
  // Ends the host as `end` does, without a bound.
  ~InProcessHost();

  const Running& running() const { return running_; }

  // What the host's stops share: whether one was asked for, the host's own
  // stop, and the program's interrupts, taken while it serves (host.cpp).
  struct Stopping;

  // How far the host got by the end's bound.
  enum class Ended {
    wound_down,     // it stopped serving and wound down, its stores closed
    served_out,     // it stopped serving; its wind-down had not ended
    still_serving,  // it had not stopped serving
  };

  // Stops serving, gracefully, as the interrupt signal does. Any thread.
  void stop();
  // Once the caller holds no reference to the hub any more: stops serving
  // when it still serves, lets the host wind down (its stores closed, after
  // at most `kWindDownGrace` for what still holds the hub) and waits at most
  // `bound` for it.
  Ended end(std::chrono::milliseconds bound);

 private:
  InProcessHost() = default;

  Running running_;
  std::shared_ptr<Stopping> stopping_;
  std::shared_ptr<async::Notify> released_ = std::make_shared<async::Notify>();
  // Ready once serving has ended, and once the host's thread has.
  std::future<void> served_;
  std::future<void> ended_;
  std::thread thread_;
};

}  // namespace corvane::app::host
