// The parsed command line of `corvane` and the run of each subcommand. `run`
// carries out one command on the calling thread (serve blocks it until the
// interrupt signal) and returns success or one failure with its causes;
// `main` reports that failure and chooses the exit status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "corvane/host/failure.hpp"

namespace corvane::host::cli {

struct Serve {
  std::optional<std::string> bind;
  std::optional<std::filesystem::path> web_dir;
};
struct Plug {
  std::string link;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> project;
};
struct Sweep {
  bool dry_run = false;
};
struct Connect {
  std::string runtime;
  bool status = false;
};
struct Disconnect {
  std::string runtime;
};
struct Status {
  std::optional<std::string> runtime;
};
struct Mcp {
  std::optional<std::string> runtime;
};
struct Hook {
  std::string event;
  std::optional<std::string> runtime;
};

using Command = std::variant<Serve, Plug, Sweep, Connect, Disconnect, Status, Mcp, Hook>;

struct Cli {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> token;
  std::optional<std::string> host_url;
  Command command;
};

Outcome run(const Cli& cli);

}  // namespace corvane::host::cli
