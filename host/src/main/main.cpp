// `corvane`, the command-line program: parses the command line, sets up
// logging, runs the subcommand and reports a failure as one line on standard
// error ("error: " and the chain of messages) with exit status 1.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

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
  CLI::App app{"Workspace host for the human–agent spatial surface", "corvane"};
  app.set_version_flag("-V,--version", "corvane 0.0.0");
  app.require_subcommand(1);
  app.fallthrough();

  Cli cli;
  app.add_option("--data-dir", cli.data_dir, "Directory holding the event log and blobs")->option_text("DATA_DIR");
  app.add_option("--token", cli.token, "Bearer token clients and adapters must present. Omit for a local install")
      ->option_text("TOKEN");
  app.add_option("--host-url", cli.host_url, "URL adapters and clients use to reach the daemon")->option_text("HOST_URL");

  auto* serve = app.add_subcommand("serve", "Run the workspace daemon");
  std::optional<std::string> bind;
  std::optional<std::string> web_dir;
  serve->add_option("--bind", bind, "Address to listen on")->option_text("BIND");
  serve->add_option("--web-dir", web_dir, "Directory of built client assets to serve alongside the API")
      ->option_text("WEB_DIR");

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
  }
  if (!outcome) {
    std::cerr << "error: " << outcome.error().chain() << "\n";
    return 1;
  }
  return 0;
}
