// `corvane plug`: lends a folder of this computer to a host elsewhere. Resolves
// the configuration (for the data directory that keeps the machine's identity)
// and runs the plug daemon until the host refuses the folder or a stop signal.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/host/adapter_registry.hpp"
#include "corvane/host/config.hpp"
#include "corvane/host/failure.hpp"
#include "corvane/protocol/bridge.hpp"

namespace corvane::host {

struct PlugArgs {
  std::string link;                                  // as `corvane serve` printed it
  std::optional<std::filesystem::path> folder;       // the working directory when absent
  std::optional<std::string> project;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> token;

  // What the program gives the plug besides its command line.
  struct Prepared {
    std::vector<std::shared_ptr<protocol::Bridge>> bridges;
    adapters::BeforeStart before_start;
  };
  // Run once the configuration is resolved and before the folder is looked
  // at; its failure ends the run. Without it, the plug has no bridge and
  // registers nothing.
  std::function<std::expected<Prepared, Failure>(const HostConfig&)> prepare;
};

Outcome run_plug(const PlugArgs& args);

}  // namespace corvane::host
