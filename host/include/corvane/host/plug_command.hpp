// `corvane plug`: lends a folder of this computer to a host elsewhere. Resolves
// the configuration (for the data directory that keeps the machine's identity)
// and runs the plug daemon until the host refuses the folder or a stop signal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "corvane/host/failure.hpp"

namespace corvane::host {

struct PlugArgs {
  std::string link;                                  // as `corvane serve` printed it
  std::optional<std::filesystem::path> folder;       // the working directory when absent
  std::optional<std::string> project;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> token;
};

Outcome run_plug(const PlugArgs& args);

}  // namespace corvane::host
