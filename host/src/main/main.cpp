// `corvane`, the command-line program: builds the command table, parses the
// command line, sets up logging, runs the subcommand and reports a failure as
// one line on standard error ("error: " and the chain of messages) with exit
// status 1. Help and version end with 0, a usage error or no arguments at all
// with 2, before anything else has happened.
#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.hpp"
#include "corvane/log/log.hpp"
#include "entry.hpp"

namespace {

namespace cli = corvane::host::cli;

// A subcommand's own help page opens with its about text as a sentence and a
// paragraph more, where it has one.
class Pages final : public CLI::Formatter {
 public:
  // Keyed by subcommand name. It is filled while the subcommands are added and read when a help
  // page is made, so the formatter can be installed while it is still empty.
  std::map<std::string, std::string> long_help;

  // The program itself has no parent and keeps the library's text, as does a subcommand without an
  // entry. The about texts carry no final period, so one is added here: the sweep page opens with
  // its about text as a full sentence, a blank line, and then the longer paragraph.
  std::string make_description(const CLI::App* app) const override {
    const auto more = long_help.find(app->get_name());
    if (app->get_parent() == nullptr || more == long_help.end()) return CLI::Formatter::make_description(app);
    return app->get_description() + ".\n\n" + more->second + "\n\n";
  }
};

// The global options' help texts, shown in the program's help and again
// after the serve page's own.
constexpr std::string_view kDataDirHelp = "Directory holding the event log and blobs";
constexpr std::string_view kTokenHelp = "Bearer token clients and adapters must present. Omit for a local install";
constexpr std::string_view kHostUrlHelp = "URL adapters and clients use to reach the daemon";

// What follows the serve page's options: the global options, and for each
// setting its variable and default.
std::string serve_footer() {
  std::string out = "Global options, given before or after `serve`:\n";
  const std::array<std::pair<std::string_view, std::string_view>, 3> globals{{
      {"--data-dir DATA_DIR", kDataDirHelp}, {"--token TOKEN", kTokenHelp}, {"--host-url HOST_URL", kHostUrlHelp}}};
  for (const auto& [option, help] : globals) {
    // The help texts start in one column, 28 characters after the indent: `--token TOKEN` has 13
    // characters and gets 15 spaces. An option text longer than 28 would make the unsigned
    // subtraction wrap round to an enormous count.
    out += "  " + std::string(option) + std::string(28 - option.size(), ' ') + std::string(help) + "\n";
  }
  // Plain text, not derived from the options or from the code that resolves the configuration, so
  // a changed default or a new variable has to be carried over here by hand.
  out +=
      "\n"
      "Each option wins over its variable, and the variable over the default:\n"
      "  --bind       CORVANE_BIND      127.0.0.1:4517; an IPv4 address, [IPv6] or localhost, a colon and a port\n"
      "                                 (port 0 takes a free one)\n"
      "  --web-dir    CORVANE_WEB_DIR   none: the host's page says no web client is configured\n"
      "  --data-dir   CORVANE_DATA_DIR  ~/.corvane\n"
      "  --token      CORVANE_TOKEN     none: an open host, which serves only on loopback\n"
      "  --host-url   CORVANE_HOST_URL  http:// and the address served on; the hooks and tool servers a\n"
      "                                 runtime starts find a host off the default port by this variable\n"
      "\n"
      "Variables without an option:\n"
      "  CORVANE_HOME_DIR         the home the defaults are made under (the user's home)\n"
      "  CORVANE_SPAWN_ROOT       where sessions started from a canvas work (~/.corvane/canvases)\n"
      "  CORVANE_MODULE_REGISTRY  where mini-app imports come from (https://esm.sh)\n"
      "  CORVANE_CLOUD_URL        the cloud host projects can move to (none)\n"
      "  CORVANE_CLOUD_TOKEN      the token presented to that cloud host (none)\n"
      "  CORVANE_HTTP_TIMEOUTS    seconds a connection may go without progress (idle=60,header=30,body=30,send=30)\n"
      "  CORVANE_LOG              log directives, such as debug or corvane_host::server=debug (info)";
  return out;
}

// What a person can do beside each page's own text, after its
// options: which runtimes a subcommand takes, how an MCP client starts the
// tool server, and that the workspace daemon is the host.
constexpr std::string_view kProgramFooter =
    "The workspace daemon is the host: `corvane serve` runs it, and every other subcommand works with it.\n"
    "Agents' tool servers (`mcp`) and callbacks (`hook`) find it at CORVANE_HOST_URL (http://127.0.0.1:4517).";
// Names the runtimes by hand. The adapters themselves are listed in `registry()`, and one added
// there needs its name here too.
constexpr std::string_view kRuntimesFooter =
    "RUNTIME is claude (Claude Code), codex (Codex) or mcp (any other MCP client).";
constexpr std::string_view kMcpFooter =
    "Not by hand means not typed at a terminal: its standard input and output speak MCP to the client\n"
    "that starts it. Any MCP client may start it as a stdio server with the command `corvane mcp`; set\n"
    "CORVANE_HOST_URL for a host off http://127.0.0.1:4517 and CORVANE_TOKEN for a host with a token.\n"
    "Claude Code and Codex start it as `corvane mcp --runtime claude` or `--runtime codex`, as the host\n"
    "registers it for them; without --runtime it serves any MCP client (mcp).";
constexpr std::string_view kHookFooter =
    "Claude Code and Codex run it through the hooks the host registers for them: RUNTIME is claude or codex.";
// "Named above" leans on the text of `--project`, which speaks of the daemon and stands before
// this footer on the page.
constexpr std::string_view kPlugFooter =
    "The daemon named above is this command: it stays plugged in until Ctrl-C or SIGTERM, and dials the host\n"
    "again whenever the line drops, saying so once while the host cannot be reached.";

// The number of single-letter edits between two words.
std::size_t edits_between(std::string_view a, std::string_view b) {
  // Levenshtein distance kept in a single row: after round i, row[j] holds the edits between the
  // first i characters of `a` and the first j of `b`. It starts as the row for an empty `a`, where
  // reaching j characters takes j insertions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The value one column to the left in the previous round. It has to be carried separately
    // because row[j - 1] is overwritten before column j needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The least of dropping a character of `a`, inserting one of `b`, or pairing the two, which
      // costs nothing when they are equal and 1 when they differ. `plag` and `plug` differ in the
      // third pair alone, so the result is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The first word of the command line that stands where a subcommand should
// and names none, with the subcommand nearest to it; none when every word
// is in place.
std::optional<std::string> unknown_subcommand(const CLI::App& app, int argc, char** argv) {
  // Walks the raw arguments again instead of asking the parser, which is why the global options
  // that take a value are named by hand below. With `--token abc srve`, the option takes `abc`
  // along and `srve` is the first word judged.
  std::vector<std::string> names;
  // The empty filter asks for all subcommands; the call without an argument would give those the
  // parser has matched.
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // `--` ends the options, and what follows it is left to the parser's own message.
    if (word == "--") return std::nullopt;
    if (word.starts_with('-')) {
      // A global option's value follows it unless it was given with "=".
      if (word == "--data-dir" || word == "--token" || word == "--host-url") ++i;
      continue;
    }
    // A known name in this place means the error lies elsewhere, such as in an argument that was
    // not given, so there is nothing to suggest.
    if (std::ranges::find(names, word) != names.end()) return std::nullopt;
    // On a tie the first of the equals is taken, which is the subcommand listed first. The result
    // is dereferenced below, so `names` must not be empty; `entry` adds its subcommands before it
    // parses.
    const auto nearest = std::ranges::min_element(
        names, {}, [&](const std::string& name) { return edits_between(word, name); });
    return "`" + std::string(word) + "` is not a subcommand of corvane; the nearest is `" + *nearest + "`";
  }
  return std::nullopt;
}

// The options of each subcommand, filled by the parser.
struct Parsed {
  cli::Serve serve;
  cli::Plug plug;
  cli::Sweep sweep;
  cli::Connect connect;
  cli::Disconnect disconnect;
  cli::Status status;
  cli::Mcp mcp;
  cli::Hook hook;
};

}  // namespace

// `app` owns the subcommands that the pointers below refer to, and it lives in this frame until
// the run is over.
int corvane::host::cli::entry(int argc, char** argv) {
  CLI::App app{"Workspace host for the human–agent spatial surface", "corvane"};
  auto pages = std::make_shared<Pages>();
  // Installed before the first subcommand is added, because a CLI11 subcommand takes over its
  // parent's formatter and fallthrough setting when it is created. Set later, they would not reach
  // the subcommands' own pages and parsing.
  app.formatter(pages);
  app.set_version_flag("-V,--version", "corvane 0.0.0");
  // A positive number means exactly that many, so two subcommands on one command line are an error
  // as much as none.
  app.require_subcommand(1);
  // The global options are taken after a subcommand's name as well.
  app.fallthrough();

  // The options below are bound to this object and to `parsed` by reference and write into them
  // during the parse, so both must outlive it. `parsed` has a place for each subcommand because
  // the variant in `command` holds a single one, which is not known until the parse is done.
  cli::Cli command;
  Parsed parsed;
  // The targets of the global options are optionals: one that is not given stays empty, which
  // leaves room for its variable or default when the configuration is resolved.
  app.add_option("--data-dir", command.data_dir, std::string(kDataDirHelp))->option_text("DATA_DIR");
  app.add_option("--token", command.token, std::string(kTokenHelp))->option_text("TOKEN");
  app.add_option("--host-url", command.host_url, std::string(kHostUrlHelp))->option_text("HOST_URL");

  auto* serve = app.add_subcommand("serve", "Run the workspace daemon");
  serve->add_option("--bind", parsed.serve.bind, "Address to listen on")->option_text("BIND");
  serve->add_option("--web-dir", parsed.serve.web_dir, "Directory of built client assets to serve alongside the API")
      ->option_text("WEB_DIR");
  serve->footer(serve_footer());

  auto* plug = app.add_subcommand("plug",
                                  "Plug this machine into a project on a host: bring this folder and this machine's "
                                  "agents to a workspace whose canvas lives somewhere else");
  plug->add_option("LINK", parsed.plug.link,
                   "The host's link, as `corvane serve` printed it or as a connected device shows it")
      ->required();
  plug->add_option("--folder", parsed.plug.folder, "The folder to bring. Defaults to the working directory")
      ->option_text("FOLDER");
  plug->add_option("--project", parsed.plug.project,
                   "The project to plug into, when this folder is in none the host serves. Without it the daemon "
                   "prints the host's projects and says how to name one")
      ->option_text("PROJECT");
  // The key must equal the subcommand's name exactly; with any other key the paragraph is silently
  // left off the page.
  pages->long_help["plug"] =
      "Run it in the folder, with the link the host printed. The connection is outbound and the host never dials "
      "back, so a laptop behind any network reaches a mini on the desk with nothing configured "
      "(`project-machines`).";
  plug->footer(std::string(kPlugFooter));

  auto* sweep = app.add_subcommand("sweep", "Remove blobs no record names, once, by hand");
  sweep->add_flag("--dry-run", parsed.sweep.dry_run, "List what a sweep would remove and remove nothing");
  pages->long_help["sweep"] =
      "The host does this on its own — after replay at startup and every hour it runs — so this is for the person "
      "who wants to look first, or to look at all: a blob is bytes under a content hash, and nothing on any surface "
      "says how many of them are there.";

  auto* connect = app.add_subcommand("connect", "Register the integration into a runtime's own configuration");
  connect->add_option("RUNTIME", parsed.connect.runtime, "Runtime to register with")->required();
  connect->add_flag("--status", parsed.connect.status, "Report what is registered instead of changing anything");
  pages->long_help["connect"] =
      "The host does this itself, at start and again before it starts a runtime, so nobody needs this: it is here "
      "for a machine with no screen, and it is how a registration is looked at without changing it (`--status`).";
  connect->footer(std::string(kRuntimesFooter));

  auto* disconnect = app.add_subcommand("disconnect", "Remove exactly what the registration added");
  disconnect->add_option("RUNTIME", parsed.disconnect.runtime, "Runtime to deregister from")->required();
  pages->long_help["disconnect"] =
      "The way to take the integration off a machine. The host registers again the next time it starts, so a "
      "machine that should stay without it is one the product is not running on.";
  disconnect->footer(std::string(kRuntimesFooter));

  auto* status = app.add_subcommand(
      "status",
      "Report what is registered, for every runtime or one of them, and what each starter on this machine says");
  status->add_option("RUNTIME", parsed.status.runtime, "Runtime to report on. Defaults to all known runtimes");
  pages->long_help["status"] =
      "Reads and changes nothing. Here for a machine with no screen, like `connect` and `disconnect`; nothing the "
      "product shows names any of the three.";
  // The two names are those of the bridges that `bridges` puts together, so a further bridge there
  // needs its name here.
  status->footer(std::string(kRuntimesFooter) + "\nThe starters are the bridges that start agents on this machine: tavix and acp.");

  auto* mcp = app.add_subcommand(
      "mcp", "Run the agent-facing tool surface on stdio. Invoked by the runtime, not by hand");
  mcp->add_option("--runtime", parsed.mcp.runtime, "Runtime whose tool surface to run")->option_text("RUNTIME");
  mcp->footer(std::string(kMcpFooter));

  auto* hook = app.add_subcommand(
      "hook", "Handle one callback a runtime fired at us. Invoked by the runtime, not by hand");
  // No list of names is checked here: the text goes to the adapter as it was given.
  hook->add_option("EVENT", parsed.hook.event, "The runtime's own name for the callback")->required();
  hook->add_option("--runtime", parsed.hook.runtime, "Runtime that fired it")->option_text("RUNTIME");
  hook->footer(std::string(kHookFooter));
  // Set after the subcommands, which would take it on as their own.
  app.footer(std::string(kProgramFooter));

  // Answered before the parse, which would complain of the absent subcommand instead of showing
  // the help. The page goes to standard error because this counts as wrong use.
  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  // In CLI11 the calls for help and version derive from ParseError, so their handlers must stand
  // before the general one, or asking for help would end with status 2. For them `exit` prints the
  // page or the version and answers 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Tried first whatever the error was, since a wrong word in the subcommand's place explains
    // the failure better than the parser's general message does.
    if (auto unknown = unknown_subcommand(app, argc, argv)) {
      std::cerr << *unknown << "\nRun with --help for more information.\n";
      return 2;
    }
    // Called for the message it prints. The number it returns differs by kind of error and is
    // dropped, so that usage errors end with the same status 2.
    app.exit(e);
    return 2;
  }

  // Done before `run`, so that what the subcommand logs already follows the directives from the
  // environment.
  corvane::log::configure_from_env();

  // Since exactly one subcommand is required, one of these tests holds and none overwrites
  // another. If none held, the variant would keep its default, an empty `Serve`, so a new
  // subcommand without its assignment here would start the host.
  if (serve->parsed()) command.command = parsed.serve;
  if (plug->parsed()) command.command = parsed.plug;
  if (sweep->parsed()) command.command = parsed.sweep;
  if (connect->parsed()) command.command = parsed.connect;
  if (disconnect->parsed()) command.command = parsed.disconnect;
  if (status->parsed()) command.command = parsed.status;
  if (mcp->parsed()) command.command = parsed.mcp;
  if (hook->parsed()) command.command = parsed.hook;
  if (auto outcome = cli::run(command); !outcome) {
    std::cerr << "error: " << outcome.error().chain() << "\n";
    return 1;
  }
  return 0;
}
