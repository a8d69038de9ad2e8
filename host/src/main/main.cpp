// `corvane`, the command-line program: builds the command table, parses the
// command line, sets up logging, runs the subcommand and reports a failure as
// one line on standard error ("error: " and the chain of messages) with exit
// status 1. Help and version end with 0, a usage error or no arguments at all
// with 2, before anything else has happened.
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "command.hpp"
#include "corvane/log/log.hpp"

namespace {

namespace cli = corvane::host::cli;

// A subcommand's own help page opens with its about text as a sentence and a
// paragraph more, where it has one.
class Pages final : public CLI::Formatter {
 public:
  std::map<std::string, std::string> long_help;

  std::string make_description(const CLI::App* app) const override {
    const auto more = long_help.find(app->get_name());
    if (app->get_parent() == nullptr || more == long_help.end()) return CLI::Formatter::make_description(app);
    return app->get_description() + ".\n\n" + more->second + "\n\n";
  }
};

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

int main(int argc, char** argv) {
  CLI::App app{"Workspace host for the human–agent spatial surface", "corvane"};
  auto pages = std::make_shared<Pages>();
  app.formatter(pages);
  app.set_version_flag("-V,--version", "corvane 0.0.0");
  app.require_subcommand(1);
  // The global options are taken after a subcommand's name as well.
  app.fallthrough();

  cli::Cli command;
  Parsed parsed;
  app.add_option("--data-dir", command.data_dir, "Directory holding the event log and blobs")->option_text("DATA_DIR");
  app.add_option("--token", command.token, "Bearer token clients and adapters must present. Omit for a local install")
      ->option_text("TOKEN");
  app.add_option("--host-url", command.host_url, "URL adapters and clients use to reach the daemon")
      ->option_text("HOST_URL");

  auto* serve = app.add_subcommand("serve", "Run the workspace daemon");
  serve->add_option("--bind", parsed.serve.bind, "Address to listen on")->option_text("BIND");
  serve->add_option("--web-dir", parsed.serve.web_dir, "Directory of built client assets to serve alongside the API")
      ->option_text("WEB_DIR");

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
  pages->long_help["plug"] =
      "Run it in the folder, with the link the host printed. The connection is outbound and the host never dials "
      "back, so a laptop behind any network reaches a mini on the desk with nothing configured "
      "(`project-machines`).";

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

  auto* disconnect = app.add_subcommand("disconnect", "Remove exactly what the registration added");
  disconnect->add_option("RUNTIME", parsed.disconnect.runtime, "Runtime to deregister from")->required();
  pages->long_help["disconnect"] =
      "The way to take the integration off a machine. The host registers again the next time it starts, so a "
      "machine that should stay without it is one the product is not running on.";

  auto* status = app.add_subcommand(
      "status",
      "Report what is registered, for every runtime or one of them, and what each starter on this machine says");
  status->add_option("RUNTIME", parsed.status.runtime, "Runtime to report on. Defaults to all known runtimes");
  pages->long_help["status"] =
      "Reads and changes nothing. Here for a machine with no screen, like `connect` and `disconnect`; nothing the "
      "product shows names any of the three.";

  auto* mcp = app.add_subcommand(
      "mcp", "Run the agent-facing tool surface on stdio. Invoked by the runtime, not by hand");
  mcp->add_option("--runtime", parsed.mcp.runtime, "Runtime whose tool surface to run")->option_text("RUNTIME");

  auto* hook = app.add_subcommand(
      "hook", "Handle one callback a runtime fired at us. Invoked by the runtime, not by hand");
  hook->add_option("EVENT", parsed.hook.event, "The runtime's own name for the callback")->required();
  hook->add_option("--runtime", parsed.hook.runtime, "Runtime that fired it")->option_text("RUNTIME");

  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  corvane::log::configure_from_env();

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
