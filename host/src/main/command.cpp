/*
 * Carries out one parsed subcommand: `run` visits the command variant, and the overload of
 * `Runner` for the alternative it holds does the work. The commands that deal with runtimes find
 * an adapter in a freshly built registry, fill an adapter context from the configuration and let
 * the adapter act. Serve and plug instead hand over a prepare callback, so that registration
 * happens inside their own start-up. Results go to standard output, while a failure travels back
 * in the `Outcome` and is not printed here.
 */
#include "command.hpp"

#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "corvane/host/blob_sweep.hpp"
#include "corvane/host/config.hpp"
#include "corvane/host/plug_command.hpp"
#include "corvane/host/serve_command.hpp"
#include "runtimes.hpp"

namespace corvane::host::cli {

namespace {

using protocol::AdapterError;
using protocol::RuntimeAdapter;

// An adapter's failure as the front end shows it: its own message, which
// already holds what it has underneath.
Failure adapter_failure(const AdapterError& error) { return Failure{error.message(), {}}; }

// One head line, then the adapter's own lines indented by two spaces; the status command prints a
// bridge in the same shape.
void print_status(const protocol::ConnectionStatus& status) {
  std::cout << status.runtime.text() << " — " << (status.connected ? "connected" : "not connected") << "\n";
  for (const auto& line : status.lines) std::cout << "  " << line << "\n";
}

// Runs one runtime operation on the adapter a name picks, and prints the
// status it reports.
template <class Operation>
Outcome on_runtime(const Cli& cli, const std::string& runtime, Operation operation) {
  // The name is looked up before the context is built, so an unknown runtime fails without the
  // configuration being resolved.
  auto adapter = registry().find(runtime);
  if (!adapter) return std::unexpected(Failure{adapter.error(), {}});
  auto context = adapter_context(cli.data_dir, cli.host_url);
  if (!context) return std::unexpected(std::move(context.error()));
  auto status = operation(**adapter, *context);
  if (!status) return std::unexpected(adapter_failure(status.error()));
  print_status(*status);
  return {};
}

// Registers the runtimes that live on this machine, one line for each
// registration made or failed.
void print_registrations(const protocol::AdapterContext& context) {
  for (const auto& line : registry().register_here(context)) std::cout << line << "\n";
  // The caller may go on to block for as long as the host runs, and output to a pipe or file is
  // buffered, so without the flush these lines could stay unseen until then.
  std::cout.flush();
}

// Holds the command line by reference and so must not outlive it; `run` makes one for a single
// visit. Each alternative of `Command` needs an overload here, or std::visit does not compile.
struct Runner {
  const Cli& cli;

  Outcome operator()(const Serve& serve) const {
    ServeArgs args{.bind = serve.bind, .data_dir = cli.data_dir, .token = cli.token, .host_url = cli.host_url,
                   .web_dir = serve.web_dir};
    ServeParts parts;
    parts.hub.adapters = registry();
    // Once the stores are open: this machine's runtimes registered, each
    // registration made or failed said in one line, then the bridges.
    parts.prepare = [](const HostConfig& config) -> std::expected<ServeParts::Bridges, Failure> {
      // Built from the configuration handed in rather than resolved anew from the command line, so
      // the registrations and the bridges work from the same one.
      auto context = adapter_context_of(config);
      if (!context) return std::unexpected(std::move(context.error()));
      print_registrations(*context);
      return bridges(config);
    };
    return run_serve(args, std::move(parts));
  }

  Outcome operator()(const Plug& plug) const {
    PlugArgs args{.link = plug.link, .folder = plug.folder, .project = plug.project, .data_dir = cli.data_dir,
                  .token = cli.token};
    // Before the folder is looked at: this machine's runtimes registered and
    // said, the bridges, and the hook that registers a runtime again before
    // the host starts one here.
    args.prepare = [](const HostConfig& config) -> std::expected<PlugArgs::Prepared, Failure> {
      auto context = adapter_context_of(config);
      if (!context) return std::unexpected(std::move(context.error()));
      print_registrations(*context);
      // The context is moved away here as its last use, after the registrations have been printed
      // with it.
      return PlugArgs::Prepared{.bridges = plug_bridges(), .before_start = registry().before_start(std::move(*context))};
    };
    return run_plug(args);
  }

  Outcome operator()(const Sweep& sweep) const {
    const auto config = HostConfig::resolve(std::nullopt, cli.data_dir, cli.token, cli.host_url);
    if (!config) return std::unexpected(Failure{config.error().message, {}});
    // The last argument says whether to remove. A dry run passes false and still gets the list in
    // `removed`, which then holds what would go.
    const auto swept = sweep_blobs(config->data_dir, kSweepGrace, !sweep.dry_run);
    if (!swept) return std::unexpected(Failure{"could not sweep " + config->data_dir.string(), {swept.error().message()}});
    for (const auto& [name, size] : swept->removed) std::cout << name << "  " << size << " bytes\n";
    // Asked before the mode, since an empty list means the same for a dry run and a real one.
    if (swept->removed.empty()) {
      std::cout << "no blob is unnamed and past the grace — nothing to sweep\n";
    } else if (sweep.dry_run) {
      std::cout << swept->removed.size() << " blobs, " << swept->bytes() << " bytes would be swept; nothing was removed\n";
    } else {
      std::cout << "swept " << swept->removed.size() << " blobs, " << swept->bytes() << " bytes\n";
    }
    return {};
  }

  Outcome operator()(const Connect& connect) const {
    // With `--status` the adapter reports and `connect` is not called on it. Capturing by
    // reference is enough because `on_runtime` runs the operation before it returns.
    return on_runtime(cli, connect.runtime, [&](const RuntimeAdapter& adapter, const protocol::AdapterContext& context) {
      return connect.status ? adapter.status(context) : adapter.connect(context);
    });
  }

  Outcome operator()(const Disconnect& disconnect) const {
    return on_runtime(cli, disconnect.runtime, [](const RuntimeAdapter& adapter, const protocol::AdapterContext& context) {
      return adapter.disconnect(context);
    });
  }

  // Reports the runtimes first and then the bridges, which are asked about the runtimes just
  // reported. The first adapter that fails ends the command, with the statuses before it already
  // printed.
  Outcome operator()(const Status& status) const {
    auto context = adapter_context(cli.data_dir, cli.host_url);
    if (!context) return std::unexpected(std::move(context.error()));
    const auto known = registry();
    std::vector<std::unique_ptr<RuntimeAdapter>> adapters;
    if (status.runtime) {
      auto adapter = known.find(*status.runtime);
      if (!adapter) return std::unexpected(Failure{adapter.error(), {}});
      adapters.push_back(std::move(*adapter));
    } else {
      adapters = known.registry();
    }
    // Holds just the runtimes reported below: with one named on the command line, the bridges hear
    // of that one alone.
    std::vector<protocol::RuntimeId> runtimes;
    for (const auto& adapter : adapters) {
      auto reported = adapter->status(*context);
      if (!reported) return std::unexpected(adapter_failure(reported.error()));
      print_status(*reported);
      runtimes.push_back(adapter->id());
    }
    // Resolved here as well because `adapter_context` gives back the context alone, while the
    // bridges are built from the configuration.
    const auto config = HostConfig::resolve(std::nullopt, cli.data_dir, std::nullopt, cli.host_url);
    if (!config) return std::unexpected(Failure{config.error().message, {}});
    const auto here = bridges(*config);
    if (here.empty()) std::cout << "no bridge on this machine — sessions attach, and are not spawned\n";
    for (const auto& bridge : here) {
      std::cout << bridge->name() << " — bridge\n";
      for (const auto& line : bridge->report(runtimes)) std::cout << "  " << line << "\n";
    }
    return {};
  }

  Outcome operator()(const Mcp& mcp) const {
    const auto known = registry();
    auto adapter = mcp.runtime ? known.find(*mcp.runtime) : known.unnamed();
    if (!adapter) return std::unexpected(Failure{adapter.error(), {}});
    auto context = adapter_context(cli.data_dir, cli.host_url);
    if (!context) return std::unexpected(std::move(context.error()));
    // Nothing is printed on this path: standard output carries the MCP exchange, and a stray line
    // of ours would break into it.
    if (auto served = (*adapter)->serve_tools(*context); !served) return std::unexpected(adapter_failure(served.error()));
    return {};
  }

  Outcome operator()(const Hook& hook) const {
    // The name stays optional on its way to the registry, which decides what a callback without
    // one means.
    auto adapter = registry().find_for_callback(hook.runtime);
    if (!adapter) return std::unexpected(Failure{adapter.error(), {}});
    auto context = adapter_context(cli.data_dir, cli.host_url);
    if (!context) return std::unexpected(std::move(context.error()));
    if (auto handled = (*adapter)->handle_callback(hook.event, *context); !handled) {
      return std::unexpected(adapter_failure(handled.error()));
    }
    return {};
  }
};

}  // namespace

Outcome run(const Cli& cli) { return std::visit(Runner{cli}, cli.command); }

}  // namespace corvane::host::cli
