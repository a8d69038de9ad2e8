// `corvane-app`, the desktop program: the host inside the process, the tray
// menu and the windows. Agents that find no `corvane` beside it start it with
// `mcp` or `hook`: those run the command line, never a second desktop program.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/app/platform/gtk.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/log/log.hpp"
#include "entry.hpp"

int main(int argc, char** argv) {
  namespace shell = corvane::app::shell;
  if (argc >= 2 && (std::strcmp(argv[1], "mcp") == 0 || std::strcmp(argv[1], "hook") == 0)) {
    return corvane::host::cli::entry(argc, argv);
  }
  corvane::log::configure_from_env();
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) executable = "corvane-app";
  auto platform = corvane::app::platform::gtk_platform({.application_id = std::string(shell::kApplicationId),
                                                        .name = std::string(shell::kProduct),
                                                        .executable = std::move(executable)});
  auto ran = shell::run(std::move(platform), std::vector<std::string>(argv + 1, argv + argc));
  if (!ran) {
    std::cerr << "error: " << ran.error().chain() << "\n";
    return 1;
  }
  return 0;
}
