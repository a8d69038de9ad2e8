// The app state and the snapshot of what the tray menu shows.
#include <utility>

#include "corvane/app/folders.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/host/hub.hpp"

namespace corvane::app::shell {

Tasks::Tasks()
    : loop_(std::make_unique<boost::asio::io_context>(1)),
      busy_(boost::asio::make_work_guard(*loop_)),
      thread_([loop = loop_.get()] { loop->run(); }) {}

Tasks::~Tasks() { stop(); }

boost::asio::any_io_executor Tasks::executor() { return loop_->get_executor(); }

void Tasks::stop() {
  if (!thread_.joinable()) return;
  busy_.reset();
  loop_->stop();
  thread_.join();
  // The tasks still on the loop are dropped with it, and what they held with them.
  loop_.reset();
}

App::App(Parts parts)
    : running(std::move(parts.running)),
      session(std::move(parts.session)),
      platform(parts.platform),
      updates(std::move(parts.updates)),
      tasks(std::move(parts.tasks)),
      clock(std::move(parts.clock)),
      read_bound(parts.read_bound) {}

std::optional<app::menu::State> App::read() const {
  app::menu::State state;
  auto listed = running.runtime->run<std::vector<app::menu::Folder>>(
      [hub = running.hub] { return folders::folders(hub); }, read_bound);
  if (!listed) return std::nullopt;
  state.folders = std::move(*listed);
  // The session keeps no account details: the line says only that.
  if (session && session->signed_in()) state.account = "Signed in";
  // Offers come with the cloud workspace's connection, which lists the
  // cloud's projects: until then there are none.
  auto login = platform.start_at_login();
  state.start_at_login = login && *login;
  return state;
}

}  // namespace corvane::app::shell
