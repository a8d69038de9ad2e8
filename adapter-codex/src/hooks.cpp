/*
 * Hands Codex's hook callbacks to the shared handler in `mcp_tools::hooks`, together with a table
 * of what is particular to Codex: its names, how to read a turn's prose and how to list its
 * skills.
 */
#include "corvane/adapter_codex/hooks.hpp"

#include "corvane/adapter_codex/commands.hpp"
#include "corvane/adapter_codex/settings.hpp"
#include "corvane/adapter_codex/transcript.hpp"

namespace corvane::adapter_codex::hooks {

namespace fs = std::filesystem;

const mcp_tools::hooks::Runtime& runtime() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. The callbacks work out the Codex home each time they run, not when the table is built.
  static const mcp_tools::hooks::Runtime codex{
      .adapter = "codex",
      .runtime = "codex",
      .last_message_fallback = true,
      .turn_prose =
          [](const protocol::AdapterContext& context, const fs::path& transcript) {
            return transcript::turn_prose(settings::codex_home(context), transcript);
          },
      .commands =
          [](const protocol::AdapterContext& context, const fs::path& project) {
            return std::optional(commands::discover(
                {.codex_home = settings::codex_home(context), .home = context.home, .project = project}));
          },
      .fingerprint = commands::fingerprint,
      .report_failure = "could not report the runtime's skills",
  };
  return codex;
}

void handle(std::string_view event, const protocol::AdapterContext& context) {
  mcp_tools::hooks::handle(runtime(), event, context);
}

}  // namespace corvane::adapter_codex::hooks
