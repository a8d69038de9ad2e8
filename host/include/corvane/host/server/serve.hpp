// The serving loop of a host: one listener, one task per connection, the
// route table behind the origin policy and the response-header layers, the
// web client's files for every other path, and the graceful stop on the
// stop signals (the interrupt and the termination signal unless the program
// chooses others).
//
// `Site` is what a running host hands the loop: its configuration, the
// machine's name, the routes its parts filled in, the start-up work to do
// before serving (refiling sessions, starting background tasks) and the work
// to do once the last connection has ended (stopping them).
#pragma once

#include <csignal>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane/async/notify.hpp"
#include "corvane/host/config.hpp"
#include "corvane/host/failure.hpp"
#include "corvane/host/server/no_web_client.hpp"
#include "corvane/host/server/routes.hpp"

namespace corvane::host::server {

struct Site {
  HostConfig config;
  std::string name;  // the machine's host name; empty when it cannot be read
  Routes routes;
  // Answered where the web client's files would be, when there are none.
  NoWebClient no_web_client;
  // Runs once before the router is built; empty for nothing.
  std::function<boost::asio::awaitable<void>()> start;
  // Runs once when the host begins to stop, before the connections are
  // drained: work that would hold a connection up is told to end. Empty for
  // nothing.
  std::function<void()> stopping;
  // Runs once after the last connection has ended; empty for nothing.
  std::function<boost::asio::awaitable<void>()> stop;
  // The event loops that serve connections, handed out in turn; each runs on
  // one thread of its own, so a connection's reads and writes never wake
  // another thread. Empty: the listener's executor serves every connection.
  std::vector<boost::asio::any_io_executor> loops;
  // What ends serving: one of these signals, or, when set, this notification,
  // which the program that runs the host gives from any thread (its own
  // stop). A program that lives on after its host stopped listens for the
  // other signals itself.
  std::vector<int> stop_signals{SIGINT, SIGTERM};
  std::shared_ptr<async::Notify> stop_asked;
};

// The five start-up lines, as written to standard output.
std::string announcement(const HostConfig& config, const std::string& name);

// Writes the announcement to standard output.
void print_link(const Site& site);

// Completes when the process receives the interrupt or the termination
// signal (at once when they cannot be listened for), then logs "shutting
// down".
boost::asio::awaitable<void> shutdown_signal();

// Serves `site` on `listener` until one of its stop signals arrives or its
// stop is asked for (see `Site`), then stops gracefully: stops accepting,
// drains every connection, then runs `site->stop`.
boost::asio::awaitable<Outcome> serve_on(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<Site> site);

// A listener on `address` for `executor` ("could not bind {}" when it cannot be had).
std::expected<boost::asio::ip::tcp::acceptor, Failure> listen(const boost::asio::any_io_executor& executor,
                                                               const SocketAddress& address);

// Binds the configured address (see `listen`) and continues as `serve_on`.
boost::asio::awaitable<Outcome> serve(std::shared_ptr<Site> site);

// The computer's host name, with bytes that are not UTF-8 replaced; empty when unreadable.
std::string machine_name();

}  // namespace corvane::host::server
