// `corvane-app`, the desktop program: the host inside the process, the tray
// menu and the windows. Agents that find no `corvane` beside it start it with
// `mcp` or `hook`: those run the command line, never a second desktop program.
// Its help and version are answered before anything starts.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/app/platform/gtk.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/log/log.hpp"
#include "corvane/process/own_path.hpp"
#include "corvane_update_build.hpp"
#include "entry.hpp"

namespace {

// Printed exactly as it stands, so the text must end with its own newline.
constexpr std::string_view kHelp =
    "usage: corvane-app [LINK...]\n"
    "       corvane-app mcp [option...]         the agents' tool server, as `corvane mcp`\n"
    "       corvane-app hook EVENT [option...]  a runtime's callback, as `corvane hook`\n"
    "\n"
    "Corvane's desktop program: it runs the workspace host inside itself on 127.0.0.1:4517\n"
    "(any free loopback port when that one is taken), lives in the tray and shows the\n"
    "host's web client in a window. It needs a graphical session and a tray host; a\n"
    "sign-in keeps its token in the session's Secret Service keychain. Launched again\n"
    "while it runs, it shows the running program's window, or hands that program the\n"
    "links it was given.\n"
    "\n"
    "  LINK           a setup link, corvane://setup?origin=CLOUD&attempt=sat_...\n"
    "  -h, --help     print this\n"
    "  -V, --version  print the version\n"
    "\n"
    "Variables:\n"
    "  CORVANE_WEB_DIR     the web client's built files, when the bundle carries no web/ (none)\n"
    "  CORVANE_DATA_DIR    where the host keeps its data (~/.corvane, shared with `corvane serve`)\n"
    "  CORVANE_HOME_DIR    the home the defaults are made under (the user's home)\n"
    "  CORVANE_TOKEN       the access token of the host (none)\n"
    "  CORVANE_ROUTER_URL  the account router; turns on \"Sign in…\" (none)\n"
    "  CORVANE_CLOUD_URL   the cloud workspace setups and lent folders go to (none)\n"
    "  CORVANE_OPEN_LINK   a link taken once at start, as if opened\n"
    "  CORVANE_LOG         log directives, such as debug (info)\n";

// What the words after the program's name ask for: its help, its version,
// or links; an option it does not know is a usage error.
struct Asked {
  // Starting as links makes a launch with no words an ordinary start with nothing to open.
  enum class Kind { links, help, version, unknown } kind = Kind::links;
  // The option as typed, for the error message; empty for the other kinds.
  std::string unknown;
};

// Help wins over everything, wherever it stands. An unknown option wins over the version in either
// order, so both `-V --bad` and `--bad -V` are usage errors. Words without a leading dash change
// nothing here and are not checked as links.
Asked asked_of(int argc, char** argv) {
  Asked asked;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // Returning at once lets help win even after an unknown option: `--bad -h` prints the help.
    if (word == "--help" || word == "-h" || word == "help") return {Asked::Kind::help, {}};
    if (word == "--version" || word == "-V") {
      // An unknown option met earlier must stay the answer.
      if (asked.kind == Asked::Kind::links) asked.kind = Asked::Kind::version;
    } else if (word.starts_with('-') && asked.kind != Asked::Kind::unknown) {
      // This may replace a version request, but never an earlier unknown option: of `--one --two`
      // the message names `--one`.
      asked = {Asked::Kind::unknown, std::string(word)};
    }
  }
  return asked;
}

}  // namespace

int main(int argc, char** argv) {
  namespace shell = corvane::app::shell;
  // Only the first word counts, and it is tested before asked_of runs, so `mcp --help` reaches the
  // command line with its options unread. The whole argv goes along, with the mode still at
  // argv[1].
  if (argc >= 2 && (std::strcmp(argv[1], "mcp") == 0 || std::strcmp(argv[1], "hook") == 0)) {
    return corvane::host::cli::entry(argc, argv);
  }
  switch (const auto asked = asked_of(argc, argv); asked.kind) {
    case Asked::Kind::help:
      std::cout << kHelp;
      return 0;
    case Asked::Kind::version:
      std::cout << "corvane-app " << corvane::app::updates::build::kVersion << "\n";
      return 0;
    case Asked::Kind::unknown:
      std::cerr << "error: unknown option `" << asked.unknown << "`; `corvane-app --help` lists what it takes\n";
      // A usage error exits with 2, a failed run below with 1, so a caller can tell them apart.
      return 2;
    case Asked::Kind::links:
      // The one kind that goes on to start the desktop program.
      break;
  }
  corvane::log::configure_from_env();
  // If the program's own path can't be found, the bare name stands in, and the start goes on.
  auto executable = corvane::process::own_path().value_or("corvane-app");
  auto platform = corvane::app::platform::gtk_platform({.application_id = std::string(shell::kApplicationId),
                                                        .name = std::string(shell::kProduct),
                                                        .executable = std::move(executable)});
  // Every word after the program's name is handed over in order; asked_of has already ruled out
  // those that start with a dash, apart from help and version, which have returned.
  auto ran = shell::run(std::move(platform), std::vector<std::string>(argv + 1, argv + argc));
  if (!ran) {
    std::cerr << "error: " << ran.error().chain() << "\n";
    return 1;
  }
  return 0;
}
