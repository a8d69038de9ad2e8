// Where Codex keeps its files: its home directory, and the three files that
// registering the integration touches. Computed on each use from the
// environment and the adapter context, never cached; pure apart from reading
// `CODEX_HOME` and resolving it on the file system. Safe from any thread.
#pragma once

#include <filesystem>

#include "corvane/protocol/runtime_adapter.hpp"

namespace corvane::adapter_codex::settings {

// `CODEX_HOME` resolved to a canonical absolute path when it is set, valid
// UTF-8 and not empty (used unchanged when it cannot be resolved, for example
// because it does not exist); otherwise `.codex` under the context's home.
std::filesystem::path codex_home(const protocol::AdapterContext& context);

// The files registration touches. Whether they exist is the caller's concern.
struct Paths {
  std::filesystem::path hooks_file;         // hooks.json in the Codex home
  std::filesystem::path config_file;        // config.toml in the Codex home
  std::filesystem::path registration_file;  // adapters/codex/registration.json in the data directory

  static Paths resolve(const protocol::AdapterContext& context);

  friend bool operator==(const Paths&, const Paths&) = default;
};

}  // namespace corvane::adapter_codex::settings
