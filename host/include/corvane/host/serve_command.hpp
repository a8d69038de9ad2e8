// `corvane serve`: resolve the configuration, open the project stores, build
// the hub, and run the serving loop with the hub's background tasks on a
// multi-threaded runtime until a stop signal (by default the interrupt or the
// termination signal) or the program's own stop.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane/async/notify.hpp"
#include "corvane/host/config.hpp"
#include "corvane/host/failure.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/server/canvas.hpp"
#include "corvane/host/server/no_web_client.hpp"

namespace corvane::host {

namespace server {
struct Site;
}

struct ServeArgs {
  std::optional<std::string> bind;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> token;
  std::optional<std::string> host_url;
  std::optional<std::filesystem::path> web_dir;
};

// How long follow-ups that requests or background tasks started before the
// stop may take to end on their own once nothing new can start: the command
// line's wind-down.
inline constexpr std::chrono::milliseconds kLeftoverGrace{5'000};

// May add routes to the site, over the host's hub, before it is served.
using ExtendSite = std::function<void(server::Site&, const std::shared_ptr<Hub>&)>;

// What a program that runs the host gives besides its command line. Every
// member has a working default: no routes of its own, the hub's own canvas
// operations, no bridge, the hub's default parts.
struct ServeParts {
  ExtendSite extend;
  server::CanvasParts canvas;
  // This computer's bridges, in the hub's order.
  using Bridges = std::vector<std::shared_ptr<protocol::Bridge>>;
  Bridges bridges;
  HubParts hub;
  // Run once the project stores are open and the address is bound (a port
  // of 0 already the one taken, in the host URL too); the bridges it gives
  // replace `bridges`, its failure ends the start.
  std::function<std::expected<Bridges, Failure>(const HostConfig&)> prepare;

  // For a program that runs the host beside other work (the desktop
  // program), each with the command line's behaviour by default:
  // A listening TCP socket the program took itself, served in place of
  // binding the configured address (whose bind and host URL must already
  // name it). It is made non-blocking and handed to the runtime; from the
  // call on it belongs to the host, which closes it. -1 for none.
  int listener = -1;
  // The signals that stop serving, and the program's own stop (see
  // `server::Site`).
  std::vector<int> stop_signals{SIGINT, SIGTERM};
  std::shared_ptr<async::Notify> stop_asked;
  // Called once, on the host's thread, when the hub is made and the host
  // begins to serve: the hub, and an executor of the host's runtime, which
  // runs until `after_serving` has completed.
  std::function<void(const std::shared_ptr<Hub>&, const boost::asio::any_io_executor&)> serving;
  // Awaited with how serving ended, once it has and the background tasks
  // have stopped, before the host winds down: a program whose host's hub and
  // runtime live on after it stopped serving waits here until it ends itself.
  std::function<boost::asio::awaitable<void>(const Outcome&)> after_serving;
  // How long the wind-down then waits for the follow-ups still holding the
  // hub (a program whose own work may still hold it waits less).
  std::chrono::milliseconds leftover_grace = kLeftoverGrace;
  // Whether a web directory given, or named by CORVANE_WEB_DIR, that is not
  // a directory ends the start; otherwise the host serves no web client.
  bool refuse_missing_web_dir = true;
  // What the host answers where the web client's files would be, when it
  // serves none.
  server::NoWebClient no_web_client;
};

// Runs the host until it is told to stop. The stop has a fixed order: stop
// accepting and drain every connection, stop the background tasks, let
// follow-ups still running end (for a few seconds at most), stop the runtime,
// close the stores, and only then tear the runtime down.
Outcome run_serve(const ServeArgs& args, ServeParts parts = {});

}  // namespace corvane::host
