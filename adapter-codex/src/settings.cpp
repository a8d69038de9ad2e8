/*
 * Works out where the adapter's three files lie: two in the Codex home directory, one under the
 * context's data directory.
 */
#include "corvane/adapter_codex/settings.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "corvane/file/unicode_text.hpp"

namespace corvane::adapter_codex::settings {

namespace fs = std::filesystem;

fs::path codex_home(const protocol::AdapterContext& context) {
  const char* value = std::getenv("CODEX_HOME");
  // An unset, empty or non-UTF-8 variable counts as not given.
  if (value == nullptr || *value == '\0' || !file::unicode_text::is_valid_utf8(value)) {
    return context.home / ".codex";
  }
  std::error_code ec;
  // canonical fails if the directory does not exist; the value then stands as written.
  fs::path resolved = fs::canonical(fs::path(value), ec);
  return ec ? fs::path(value) : resolved;
}

Paths Paths::resolve(const protocol::AdapterContext& context) {
  const fs::path home = codex_home(context);
  return Paths{
      .hooks_file = home / "hooks.json",
      .config_file = home / "config.toml",
      .registration_file = context.data_dir / "adapters" / "codex" / "registration.json",
  };
}

}  // namespace corvane::adapter_codex::settings
