/*
 * Turns the plug command's arguments into a daemon's settings, runs the daemon and reports a
 * failure of any step as the command's outcome.
 */
#include "corvane/host/plug_command.hpp"

#include <system_error>

#include "corvane/host/config.hpp"
#include "corvane/plug/daemon.hpp"

namespace corvane::host {

Outcome run_plug(const PlugArgs& args) {
  auto config = HostConfig::resolve(std::nullopt, args.data_dir, args.token);
  if (!config) return std::unexpected(Failure{config.error().message, {}});
  plug::daemon::Plug plug;
  if (args.prepare) {
    auto prepared = args.prepare(*config);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    plug.bridges = std::move(prepared->bridges);
    // Guarded so that a preparation without this hook leaves the daemon's own default in place.
    if (prepared->before_start) plug.before_start = std::move(prepared->before_start);
  }
  if (args.folder) {
    plug.folder = *args.folder;
  } else {
    // With an error code, a working directory that cannot be read ends in a Failure instead of an
    // exception.
    std::error_code unread;
    plug.folder = std::filesystem::current_path(unread);
    if (unread) return std::unexpected(Failure{"could not read this folder", {unread.message()}});
  }
  plug.identity_dir = config->data_dir;
  if (args.project) plug.project = protocol::ProjectId(*args.project);
  auto ran = plug::daemon::run(std::move(plug), args.link);
  if (!ran) return std::unexpected(Failure{ran.error().message(), {}});
  return {};
}

}  // namespace corvane::host
