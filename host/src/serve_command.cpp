#include "corvane/host/serve_command.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/host/config.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/projects.hpp"
#include "corvane/host/server/hub_routes.hpp"
#include "corvane/host/server/canvas.hpp"
#include "corvane/host/server/plug_endpoint.hpp"
#include "corvane/host/server/serve.hpp"

namespace corvane::host {

Outcome run_serve(const ServeArgs& args, const ExtendSite& extend, server::CanvasParts parts) {
  auto config = HostConfig::resolve(args.bind, args.data_dir, args.token, args.host_url, args.web_dir);
  if (!config) return std::unexpected(Failure{config.error().message, {}});
  // Without a token, a host others can reach lets anyone read this computer's files
  // and start agents on it.
  if (!config->token && !config->bind.loopback()) {
    return std::unexpected(Failure{"refusing to serve on " + config->bind.text() +
                                       " without a token: anyone who can reach that address could read this "
                                       "computer's files and start agents; set --token or CORVANE_TOKEN, or bind a "
                                       "loopback address",
                                   {}});
  }

  auto stores = open_projects(config->data_dir);
  if (!stores) {
    return std::unexpected(Failure{"could not open " + config->data_dir.string(), {stores.error().message()}});
  }
  // No runtime bridge is built into this program yet: the hub starts without one.
  auto hub = Hub::with_bridges(*config, std::move(*stores), {});

  auto site = std::make_shared<server::Site>();
  site->config = std::move(*config);
  site->name = hub->machine_name;
  site->routes.get("/healthz", server::healthz([hub]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids;
    auto host = co_await hub->lock_host();
    for (const auto& project : host->stores().order()) ids.push_back(project.text());
    co_return ids;
  }));
  server::add_canvas_route(site->routes, hub, std::move(parts));
  server::add_plug_endpoint(site->routes, hub);
  server::add_agent_routes(site->routes, hub);
  server::add_file_routes(site->routes, hub);
  server::add_blob_routes(site->routes, hub);
  server::add_history_routes(site->routes, hub);
  server::add_connect_routes(site->routes, hub);
  server::add_move_routes(site->routes, hub);
  site->start = [hub]() -> boost::asio::awaitable<void> {
    // Sessions are filed into projects before anything else sees them. The
    // hub's background tasks start here as the hub gains them.
    co_await hub->refile_all();
  };
  if (extend) extend(*site, hub);

  boost::asio::io_context runtime;
  std::optional<Outcome> outcome;
  boost::asio::co_spawn(runtime, server::serve(site), [&](std::exception_ptr failure, Outcome result) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        result = std::unexpected(Failure{"server stopped unexpectedly", {e.what()}});
      }
    }
    outcome = std::move(result);
    // Ending the runtime ends every task still on it.
    runtime.stop();
  });
  const auto workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  runtime.run();
  for (auto& thread : threads) thread.join();
  // Stores close after the loop has ended.
  site.reset();
  hub.reset();
  if (!outcome) return std::unexpected(Failure{"server stopped unexpectedly", {}});
  return *outcome;
}

}  // namespace corvane::host
