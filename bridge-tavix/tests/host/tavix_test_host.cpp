// The host as `corvane serve` runs it, with the tavix bridge of the
// environment (`TAVIX_SOCKET_PATH` ...) as its one bridge and fake runtime
// adapters for claude, codex and mcp, so that a canvas can start sessions
// in tavix: for the bridge's process tests and its benchmark. Takes --bind,
// --data-dir and --token like `corvane serve`.
#include <iostream>
#include <string>
#include <string_view>

#include "corvane/bridge_tavix/bridge.hpp"
#include "corvane/host/serve_command.hpp"
#include "corvane/log/log.hpp"
#include "hub_fakes.hpp"

int main(int argc, char** argv) {
  corvane::log::configure_from_env();
  corvane::host::ServeArgs args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--bind") args.bind = value;
    else if (option == "--data-dir") args.data_dir = value;
    else if (option == "--token") args.token = value;
  }
  corvane::host::ServeParts parts;
  parts.bridges.push_back(corvane::bridge_tavix::TavixBridge::from_env());
  parts.hub.adapters = corvane::host::testing::three_adapters();
  auto outcome = corvane::host::run_serve(args, std::move(parts));
  if (!outcome) {
    std::cerr << "error: " << outcome.error().chain() << "\n";
    return 1;
  }
  return 0;
}
