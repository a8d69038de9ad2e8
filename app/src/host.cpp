#include "corvane/app/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/app/help_pages.hpp"
#include "corvane/async/detach.hpp"
#include "corvane/async/frames.hpp"
#include "corvane/async/limits.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/serve_command.hpp"
#include "corvane/log/log.hpp"

namespace corvane::app::host {

struct InProcessHost::Stopping {
  std::atomic<bool> asked = false;
  // Set by the program's end before it stops the host.
  std::atomic<bool> ending = false;
  // Told when serving ends before the program's end asked it to.
  std::function<void()> stopped;
  const std::shared_ptr<async::Notify> notify = std::make_shared<async::Notify>();
  // Set once serving has ended.
  std::promise<void> served;
  // Made once the host serves, for its runtime; let go of before it ends.
  std::shared_ptr<boost::asio::signal_set> interrupts;
};

namespace {

using Stopping = InProcessHost::Stopping;

spdlog::logger& logger() { return log::target("corvane_app::host"); }

std::string os_error(int error) { return std::generic_category().message(error); }

// A listener on 127.0.0.1 and `port`, or the system's reason.
std::expected<Listener, std::string> listen_on_loopback(std::uint16_t port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return std::unexpected(os_error(errno));
  Listener listener(descriptor);
  const int on = 1;
  (void)::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(descriptor, SOMAXCONN) != 0) {
    return std::unexpected(os_error(errno));
  }
  return listener;
}

CORVANE_COROUTINE_FRAMES_BEGIN

// The program's interrupts, taken for the host's whole life, from the moment
// it serves: the first stops the host gracefully, as the command line's
// interrupt does, and every later one, while the host winds down or once it
// has stopped, is taken and dropped, so that the program ends only when it
// is asked to. (Had the host listened for them itself, its listening would
// end with its serving, and an interrupt that came before the program
// listened again would find the default disposition and end the program.)
boost::asio::awaitable<void> take_interrupts(std::shared_ptr<boost::asio::signal_set> interrupts,
                                             std::shared_ptr<Stopping> stopping) {
  while (true) {
    auto [ec, signal] = co_await interrupts->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    if (!stopping->asked.exchange(true)) {
      stopping->notify->notify();
      logger().debug("the interrupt stops the host; interrupts change nothing from now on");
    } else {
      logger().debug("the host has stopped already; the interrupt changes nothing");
    }
  }
}

// Once serving has ended: the outcome said, and the hub and the runtime kept
// until the program lets them go; then interrupts are no longer taken.
boost::asio::awaitable<void> after_serving(corvane::host::Outcome outcome, std::shared_ptr<Stopping> stopping,
                                           std::shared_ptr<async::Notify> released) {
  stopping->asked = true;
  stopping->served.set_value();
  if (!outcome) logger().error("the host stopped err={}", outcome.error().chain());
  if (!stopping->ending && stopping->stopped) stopping->stopped();
  co_await released->wait();
  // Let go of here, on the runtime it belongs to, which ends after this.
  if (auto interrupts = std::move(stopping->interrupts)) interrupts->cancel();
}

CORVANE_COROUTINE_FRAMES_END

}  // namespace

Listener::Listener(Listener&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

int Listener::release() { return std::exchange(descriptor_, -1); }

std::expected<corvane::host::SocketAddress, Failure> Listener::address() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) {
    return std::unexpected(Failure{"the socket has no address", {os_error(errno)}});
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return corvane::host::SocketAddress{.address = text, .port = ntohs(address.sin_port), .v6 = false};
}

std::expected<Listener, Failure> take_a_port(std::uint16_t preferred) {
  if (auto listener = listen_on_loopback(preferred)) return std::move(*listener);
  auto any = listen_on_loopback(0);
  if (!any) return std::unexpected(Failure{"could not take a loopback port", {any.error()}});
  return std::move(*any);
}

std::string Running::url() const { return "http://" + address.text() + "/"; }

std::expected<std::unique_ptr<InProcessHost>, Failure> InProcessHost::start(Listener listener, HostParts parts) {
  auto address = listener.address();
  if (!address) return std::unexpected(std::move(address.error()));

  std::unique_ptr<InProcessHost> host(new InProcessHost());
  host->stopping_ = std::make_shared<Stopping>();
  host->stopping_->stopped = std::move(parts.stopped);
  using Started = std::expected<std::pair<std::shared_ptr<corvane::host::Hub>, boost::asio::any_io_executor>, Failure>;
  auto started = std::make_shared<std::promise<Started>>();
  auto ready = started->get_future();
  std::promise<void> ended;
  host->ended_ = ended.get_future();
  host->served_ = host->stopping_->served.get_future();

  corvane::host::ServeArgs args{.bind = address->text(), .host_url = "http://" + address->text(),
                                .web_dir = std::move(parts.web_dir)};
  corvane::host::ServeParts serve;
  serve.hub.adapters = std::move(parts.adapters);
  serve.prepare = [bridges = std::move(parts.bridges)](const corvane::host::HostConfig& config)
      -> std::expected<corvane::host::ServeParts::Bridges, Failure> {
    if (!bridges) return corvane::host::ServeParts::Bridges{};
    return bridges(config);
  };
  serve.listener = listener.release();
  // The host listens for no signal of its own: the interrupt comes to it
  // through its stop (`take_interrupts`), and the termination signal ends
  // the whole program, which listens for it.
  serve.stop_signals = {};
  serve.stop_asked = host->stopping_->notify;
  serve.refuse_missing_web_dir = false;
  // The program takes no --web-dir, and its window would show a blank page
  // for a folder's project: every page of the client says where one comes from.
  auto page = std::move(parts.no_web_client_page);
  if (!page) page = [] { return help_pages::no_web_client({.tray_shows = true, .pid = ::getpid()}); };
  serve.no_web_client = {.page = std::move(page),
                         .content_type = "text/html; charset=utf-8",
                         .on_every_path = true};
  serve.serving = [started, stopping = host->stopping_](const std::shared_ptr<corvane::host::Hub>& hub,
                                                       const boost::asio::any_io_executor& executor) {
    stopping->interrupts = std::make_shared<boost::asio::signal_set>(executor, SIGINT);
    async::detach(executor, take_interrupts(stopping->interrupts, stopping));
    started->set_value(std::pair{hub, executor});
  };
  serve.after_serving = [stopping = host->stopping_, released = host->released_](const corvane::host::Outcome& outcome) {
    return after_serving(outcome, stopping, released);
  };
  serve.leftover_grace = kWindDownGrace;

  try {
    host->thread_ = std::thread([args = std::move(args), serve = std::move(serve), started,
                                 ended = std::move(ended)]() mutable {
      auto served = serve.serving;
      bool began = false;
      serve.serving = [&](const std::shared_ptr<corvane::host::Hub>& hub, const boost::asio::any_io_executor& executor) {
        began = true;
        served(hub, executor);
      };
      auto outcome = corvane::host::run_serve(args, std::move(serve));
      if (!began) {
        started->set_value(std::unexpected(outcome ? Failure{"the host ended before it served", {}} : outcome.error()));
      }
      ended.set_value();
    });
  } catch (const std::system_error& e) {
    if (const auto lack = async::lack_of(e)) {
      return std::unexpected(
          Failure::context("could not start the async runtime", corvane::host::too_low_to_serve(*lack, e.what())));
    }
    return std::unexpected(Failure{"could not start the async runtime", {e.what()}});
  }

  auto result = ready.get();
  if (!result) {
    host->thread_.join();
    return std::unexpected(std::move(result.error()));
  }
  host->running_ = Running{.hub = std::move(result->first),
                           .runtime = std::make_shared<Runtime>(std::move(result->second)),
                           .address = *address};
  return host;
}

InProcessHost::~InProcessHost() {
  if (thread_.joinable()) {
    end(std::chrono::milliseconds::max());
  }
}

void InProcessHost::stop() {
  stopping_->asked = true;
  stopping_->notify->notify();
}

InProcessHost::Ended InProcessHost::end(std::chrono::milliseconds bound) {
  running_.hub.reset();
  stopping_->ending = true;
  stop();
  released_->notify();
  if (!thread_.joinable()) return Ended::wound_down;
  if (bound != std::chrono::milliseconds::max() && ended_.wait_for(bound) != std::future_status::ready) {
    // The process ends meanwhile; nothing waits for the host's thread.
    thread_.detach();
    const bool served = served_.valid() && served_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return served ? Ended::served_out : Ended::still_serving;
  }
  thread_.join();
  return Ended::wound_down;
}

}  // namespace corvane::app::host
