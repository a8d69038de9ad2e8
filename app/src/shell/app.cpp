// The app state and the snapshot of what the tray menu shows.
#include <algorithm>
#include <utility>

#include "corvane/app/account.hpp"
#include "corvane/app/cloud.hpp"
#include "corvane/app/folders.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "shell_log.hpp"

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

boost::asio::awaitable<std::optional<std::vector<lending::CloudProject>>> App::offers(
    std::shared_ptr<account::Session> session, std::string address, std::shared_ptr<async::Clock> clock) {
  auto bearer = session->bearer();
  if (!bearer) co_return std::nullopt;
  auto projects = co_await cloud::projects(std::move(address), std::move(*bearer), *clock);
  if (!projects) {
    logger().debug("the cloud's projects could not be read err={}", projects.error().what());
    co_return std::nullopt;
  }
  co_return std::move(*projects);
}

std::vector<lending::Match> App::lend_offers(const std::vector<app::menu::Folder>& folders) const {
  const auto address = shell::cloud();
  if (!session || !address || !session->signed_in()) return {};
  auto projects = running.runtime->run<std::optional<std::vector<lending::CloudProject>>>(
      [session = session, address = *address, clock = clock] { return offers(session, address, clock); },
      read_bound);
  if (!projects || !*projects) return {};
  const auto lent = session->lending();
  std::vector<std::pair<app::menu::Folder, std::optional<std::string>>> unlent;
  for (const auto& folder : folders) {
    const bool is_lent = std::ranges::any_of(lent, [&](const auto& pair) { return folders::same_folder(pair.first, folder.path); });
    if (!is_lent) unlent.emplace_back(folder, lending::remote_of(folder.path));
  }
  return lending::matches(unlent, **projects);
}

std::optional<app::menu::State> App::read() const {
  app::menu::State state;
  auto listed = running.runtime->run<std::vector<app::menu::Folder>>(
      [hub = running.hub] { return folders::folders(hub); }, read_bound);
  if (!listed) return std::nullopt;
  state.folders = std::move(*listed);
  state.offers = lend_offers(state.folders);
  // The session keeps no account details: the line says only that.
  if (session && session->signed_in()) state.account = "Signed in";
  auto login = platform.start_at_login();
  state.start_at_login = login && *login;
  return state;
}

}  // namespace corvane::app::shell
