/*
 * Describes this runtime to the shared hook handler: a table of names and callbacks that find the
 * configuration folder, list commands and read a transcript's prose. handle passes each event on
 * together with that table, so the behaviour specific to the runtime lives in the callbacks.
 */
#include "corvane/adapter_claude/hooks.hpp"

#include <cstdlib>

#include "corvane/adapter_claude/commands.hpp"
#include "corvane/adapter_claude/transcript.hpp"

namespace corvane::adapter_claude::hooks {

namespace fs = std::filesystem;

std::optional<fs::path> configuration_dir() {
  // A variable that is set but empty counts as unset and falls through to HOME.
  if (const char* configured = std::getenv("CLAUDE_CONFIG_DIR"); configured != nullptr && *configured != '\0') {
    return fs::path(configured);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home) / ".claude";
  return std::nullopt;
}

const mcp_tools::hooks::Runtime& runtime() {
  // Built once, on first use, and kept for the life of the program, so the returned reference
  // stays valid.
  static const mcp_tools::hooks::Runtime claude{
      .adapter = "claude",
      .runtime = "claude-code",
      .last_message_fallback = false,
      .turn_prose =
          [](const protocol::AdapterContext& context, const fs::path& file) {
            return transcript::turn_prose(context.home, file);
          },
      .commands =
          [](const protocol::AdapterContext&, const fs::path& project)
          -> std::optional<std::vector<protocol::RuntimeCommand>> {
        const auto configuration = configuration_dir();
        // No configuration folder gives no list at all, which differs from an empty list of
        // commands.
        if (!configuration) return std::nullopt;
        return commands::discover(*configuration, project, *configuration / "plugins" / "installed_plugins.json");
      },
      .fingerprint = commands::fingerprint,
      .report_failure = "could not report the runtime's commands",
  };
  return claude;
}

void handle(std::string_view event, const protocol::AdapterContext& context) {
  mcp_tools::hooks::handle(runtime(), event, context);
}

}  // namespace corvane::adapter_claude::hooks
