// `tavix integration status`, run as every program is: through the process
// kit, under a time limit and an output cap.
#include "corvane/bridge_tavix/bridge.hpp"

#include "corvane/file/unicode_text.hpp"
#include "corvane/process/process.hpp"

namespace corvane::bridge_tavix {

std::optional<std::string> integration_status(std::chrono::milliseconds limit) {
  const process::Command command{.program = "tavix", .args = {"integration", "status"}};
  auto finished = process::run(command, {.time = limit, .output = longest_line});
  if (!finished || !finished->exit.success()) return std::nullopt;
  return file::unicode_text::lossy_utf8(finished->output);
}

}  // namespace corvane::bridge_tavix
