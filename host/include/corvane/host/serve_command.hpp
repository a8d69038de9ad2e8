// `corvane serve`: resolve the configuration, open the project stores, build
// the hub, and run the serving loop with the hub's background tasks on a
// multi-threaded runtime until the interrupt signal.
#pragma once

#include <filesystem>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/host/config.hpp"
#include "corvane/host/failure.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/server/canvas.hpp"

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
};

// Runs the host until the interrupt signal. The stop has a fixed order: stop
// accepting and drain every connection, stop the background tasks, let
// follow-ups still running end (for a few seconds at most), stop the runtime,
// close the stores, and only then tear the runtime down.
Outcome run_serve(const ServeArgs& args, ServeParts parts = {});

}  // namespace corvane::host
