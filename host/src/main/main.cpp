// `corvane`, the command-line program: parses the command line, sets up
// logging, runs the subcommand and reports a failure as one line on standard
// error ("error: " and the chain of messages) with exit status 1.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "corvane/host/plug_command.hpp"
#include "corvane/host/serve_command.hpp"
#include "corvane/log/log.hpp"

namespace {

struct Cli {
  std::optional<std::string> data_dir;
  std::optional<std::string> token;
  std::optional<std::string> host_url;
  corvane::host::ServeArgs serve;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Corvane: a workspace host where people and coding agents share a canvas", "corvane"};
  app.footer(
      "Each option wins over its variable, and the variable over the default. CORVANE_LOG sets the log level "
      "(info; corvane_host::server=debug logs every request). The README lists every variable.");
  app.set_version_flag("-V,--version", "corvane 0.0.0");
  app.require_subcommand(1);
  app.fallthrough();

  Cli cli;
  app.add_option("--data-dir", cli.data_dir,
                 "Folder of the event log, blobs and ledgers (CORVANE_DATA_DIR; default ~/.corvane)")
      ->option_text("DATA_DIR");
  app.add_option("--token", cli.token,
                 "Access token clients and agents must present (CORVANE_TOKEN; default none: an open host, "
                 "which only serves loopback)")
      ->option_text("TOKEN");
  app.add_option("--host-url", cli.host_url,
                 "URL clients and agents reach the host by (CORVANE_HOST_URL; default http:// and the bound address)")
      ->option_text("HOST_URL");

  auto* serve = app.add_subcommand("serve", "Run the host until Ctrl-C");
  std::optional<std::string> bind;
  std::optional<std::string> web_dir;
  serve->add_option("--bind", bind,
                    "Address to listen on: IPv4, [IPv6] or localhost, a colon and a port, 0 for a free one "
                    "(CORVANE_BIND; default 127.0.0.1:4517)")
      ->option_text("BIND");
  serve->add_option("--web-dir", web_dir,
                    "Folder of the web client's built files, served at the printed link (CORVANE_WEB_DIR; "
                    "default none)")
      ->option_text("WEB_DIR");

  auto* plug = app.add_subcommand("plug",
                                  "Plug this machine into a project on a host: bring this folder and this machine's "
                                  "agents to a workspace whose canvas lives somewhere else");
  plug->footer(
      "Run it in the folder, with the link the host printed. The connection is outbound and the host never dials "
      "back, so a laptop behind any network reaches a mini on the desk with nothing configured "
      "(`project-machines`).");
  corvane::host::PlugArgs plug_args;
  std::optional<std::string> folder;
  plug->add_option("LINK", plug_args.link,
                   "The host's link, as `corvane serve` printed it or as a connected device shows it")
      ->required();
  plug->add_option("--folder", folder, "The folder to bring. Defaults to the working directory")->option_text("FOLDER");
  plug->add_option("--project", plug_args.project,
                   "The project to plug into, when this folder is in none the host serves. Without it the daemon "
                   "prints the host's projects and says how to name one")
      ->option_text("PROJECT");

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

  corvane::host::Outcome outcome;
  if (serve->parsed()) {
    cli.serve.bind = bind;
    if (cli.data_dir) cli.serve.data_dir = *cli.data_dir;
    cli.serve.token = cli.token;
    cli.serve.host_url = cli.host_url;
    if (web_dir) cli.serve.web_dir = *web_dir;
    outcome = corvane::host::run_serve(cli.serve);
  } else if (plug->parsed()) {
    if (folder) plug_args.folder = *folder;
    if (cli.data_dir) plug_args.data_dir = *cli.data_dir;
    plug_args.token = cli.token;
    outcome = corvane::host::run_plug(plug_args);
  }
  if (!outcome) {
    std::cerr << "error: " << outcome.error().chain() << "\n";
    return 1;
  }
  return 0;
}
