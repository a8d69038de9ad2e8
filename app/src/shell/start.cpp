// The desktop program's start-up: the platform's event loop, and the start-up
// hook that starts the host inside the process, applies the first-run
// defaults, makes the app state and the tray icon and begins following the
// host; then, once the loop has ended, the program's end in a fixed order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "corvane/adapter_claude/adapter.hpp"
#include "corvane/adapter_codex/adapter.hpp"
#include "corvane/adapter_mcp/adapter.hpp"
#include "corvane/app/help_pages.hpp"
#include "corvane/app/keychain.hpp"
#include "corvane/app/account.hpp"
#include "corvane/app/page_data.hpp"
#include "corvane/app/pending.hpp"
#include "corvane/app/settings.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/async/detach.hpp"
#include "corvane/async/limits.hpp"
#include "corvane/bridge_acp/bridge.hpp"
#include "corvane/bridge_acp/toolchain.hpp"
#include "corvane/bridge_tavix/bridge.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/host/failure.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "corvane/process/own_path.hpp"
#include "cloud_acp.hpp"
#include "shell_log.hpp"

namespace corvane::app::shell {

namespace {

// What the views of earlier builds left on disk, changed while no view and
// no web process exists: the HTTP cache goes whole (the cloud's canvas was
// cached there with the bearer in its address), so does what the cloud's
// pages kept in the other stores, and whatever holds the bearer; the host's
// own pages keep theirs.
void clean_pages_data(platform::Platform& platform, const std::optional<bearer::Bearer>& bearer) {
  const auto data = platform.page_storage_dir();
  const auto cache = platform.page_cache_dir();
  if (!data || !cache) return;
  const auto address = cloud();
  const auto cleaned = page_data::clean({*data, *cache}, address ? page_data::origin_of(*address) : std::nullopt,
                                        bearer ? std::vector<std::string>{bearer->text()} : std::vector<std::string>{});
  if (cleaned.http_cache) logger().debug("the pages' HTTP cache was removed");
  if (!cleaned.of_origin.empty()) {
    logger().info("what the cloud's pages kept was removed entries={}", cleaned.of_origin.size());
  }
  if (!cleaned.holding.empty()) {
    logger().info("stored pages' data that held the bearer was removed files={}", cleaned.holding.size());
  }
  for (const auto& failure : cleaned.failures) logger().warn("the pages' data could not be removed err={}", failure);
}

// A bearer store as a start whose read did not answer in time sees it: it
// reads nothing, and keeps and forgets through the store itself.
class Unread final : public bearer::Bearers {
 public:
  explicit Unread(std::shared_ptr<bearer::Bearers> store) : store_(std::move(store)) {}

  std::expected<void, bearer::BearerError> keep(std::string_view router, const bearer::Bearer& bearer) override {
    return store_->keep(router, bearer);
  }
  std::optional<bearer::Bearer> read(std::string_view) override { return std::nullopt; }
  std::expected<void, bearer::BearerError> forget(std::string_view router) override { return store_->forget(router); }

 private:
  std::shared_ptr<bearer::Bearers> store_;
};

// What the host's threads reach of the program: whether the tray shows, for
// the page without a web client, and the main thread, to say that the host
// stopped, until the program's end lets go of the platform.
struct HostLink {
  std::atomic<bool> tray_shows = true;
  std::mutex lock;
  platform::Platform* main = nullptr;  // guarded by lock
};

// What the program holds while it runs, in the order it is made; the end
// undoes it in the other order.
struct Program {
  std::unique_ptr<platform::Platform> platform;
  // The clock of the follower's waits and the session's pauses.
  std::shared_ptr<async::SteadyClock> clock = std::make_shared<async::SteadyClock>();
  std::shared_ptr<HostLink> link = std::make_shared<HostLink>();
  std::unique_ptr<host::InProcessHost> host;
  Tasks tasks;
  std::shared_ptr<App> app;
};


// The start-up hook, on the main thread once the event loop is ready.
std::expected<void, Failure> start(Program& program, const std::vector<std::string>& links) {
  auto& platform = *program.platform;
  platform.set_policy(platform::Policy::accessory);
  auto web = web_dir(platform);
  auto listener = host::take_a_port();
  if (!listener) return std::unexpected(std::move(listener.error()));
  {
    std::lock_guard lock(program.link->lock);
    program.link->main = &platform;
  }
  // The job runs on the main thread while the loop runs, which the program outlives.
  auto stopped = [link = program.link, &program] {
    std::lock_guard lock(link->lock);
    if (link->main != nullptr) {
      link->main->on_main([&program] {
        if (program.app) host_has_stopped(*program.app);
      });
    }
  };
  auto started = host::InProcessHost::start(
      std::move(*listener),
      host::HostParts{.web_dir = std::move(web),
                      .bridges = bridges,
                      .adapters = corvane::host::adapters::Registry(
                          {adapter_claude::adapter, adapter_codex::adapter, adapter_mcp::adapter}),
                      .no_web_client_page =
                          [link = program.link] {
                            return help_pages::no_web_client(
                                {.tray_shows = link->tray_shows, .pid = static_cast<long>(::getpid())});
                          },
                      .stopped = std::move(stopped)});
  if (!started) return std::unexpected(std::move(started.error()));
  program.host = std::move(*started);
  const auto& running = program.host->running();
  logger().info("the host is running in the app at={}", running.url());

  if (settings::first_run(running.hub->config.data_dir)) {
    if (auto on = platform.set_start_at_login(true); !on) {
      logger().warn("start at login could not be turned on err={}", on.error().message);
    }
  }
  auto session = resume_session(router(), std::make_shared<bearer::Keychain>(), program.clock);
  clean_pages_data(platform, session ? session->bearer() : std::nullopt);
  program.app = std::make_shared<App>(
      App::Parts{.platform = platform,
                 .running = running,
                 .session = std::move(session),
                 .tasks = program.tasks,
                 .clock = program.clock,
                 .updates = std::make_shared<updates::Checks>(update_settings(platform), program.clock)});
  auto& app = *program.app;
  auto state = app.read().value_or(app::menu::State{});
  auto menu = build(app, state);
  {
    std::lock_guard lock(app.menu_lock);
    app.menu = std::move(state);
  }
  const auto resources = platform.resource_dir().value_or(std::filesystem::path("."));
  auto tray = platform.create_tray(std::string(kTray), resources / kTrayIcon, menu,
                                   // The platform may outlive the app state (left standing at
                                   // the end): it holds no claim on it, nor on the hub through it.
                                   [app = std::weak_ptr<App>(program.app)](const std::string& id) {
                                     if (auto held = app.lock()) pressed(*held, id);
                                   });
  if (!tray) return std::unexpected(Failure{tray.error().message, {}});
  program.link->tray_shows = platform.tray_shows();

  for (const auto& link : links) took_link(app, link);
  if (const char* link = std::getenv("CORVANE_OPEN_LINK");
      link != nullptr && file::unicode_text::is_valid_utf8(link)) {
    took_link(app, link);
  }
  if (auto attempt = pending::to_resume_at_launch(running.hub->config.data_dir)) begin_setup(app, std::move(*attempt));
  follow(app);
  watch_cloud(app);
  check_for_updates(app);
  program.tasks.start(updates::Checks::daily(app.updates));
  return {};
}

// The keychain reads of start-ups that have not answered yet: each runs on a
// thread of its own that nothing can stop.
std::atomic<int> keychain_reads = 0;

// The end, in order: a running setup is stopped (its pending setup kept for
// the next start), the lent folders' plugs stop, the update checks stop (a
// download ends at once), the menu sign-ins stop (at their next pause, or
// once a request in flight has its answer), the shell's tasks (the follower,
// the cloud's reads, the daily check) end, the setup run's thread ends, the
// windows and the tray go, the app state is let go, and the host stops
// serving and winds down. The plugs, the checks, the sign-ins and the setup
// run are waited for within one bound, the host within what is left of it
// and a little more. What is still running after its bound is left to
// finish alone: the platform it may still reach stays standing, and the
// program ends at once, without the destruction of what such a thread may
// still be using. Such a thread may hold the app state, and through it the
// hub: the host's wind-down waits for it only briefly, and a host that has
// stopped serving ends the program as well as one that has wound down.
void end(Program& program) {
  const auto give_up = program.clock->now() + kEndBound;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(give_up - program.clock->now(),
                                                                          async::Clock::Duration::zero()));
  };
  bool alone = false;
  if (program.app) end_setup(*program.app);
  if (program.app && program.app->session && !program.app->session->end_lending(left())) {
    logger().warn("a lent folder's plug did not stop in time");
    alone = true;
  }
  if (program.app && program.app->updates && !program.app->updates->stop(left())) {
    logger().warn("an update check did not end in time");
    alone = true;
  }
  if (program.app && !program.app->jobs.stop(left())) {
    logger().warn("a sign-in did not end in time");
    alone = true;
  }
  if (!program.tasks.stop()) alone = true;
  if (program.app && !setup_runs_ended(*program.app, left())) {
    logger().warn("the setup run did not stop in time");
    alone = true;
  }
  {
    std::lock_guard lock(program.link->lock);
    program.link->main = nullptr;
  }
  // What still runs may still reach the platform: it is left standing.
  if (alone) (void)program.platform.release();
  program.platform.reset();
  program.app.reset();
  if (program.host) {
    switch (program.host->end(left() + kHostGrace)) {
      case host::InProcessHost::Ended::wound_down: break;
      case host::InProcessHost::Ended::served_out:
        logger().warn("the host stopped serving and did not wind down in time");
        alone = true;
        break;
      case host::InProcessHost::Ended::still_serving:
        logger().error("the host did not stop in time; the program ends without it");
        std::fflush(nullptr);
        std::_Exit(1);
    }
  }
  if (alone || keychain_reads.load() > 0) {
    logger().warn("the program ends while work of its own still runs");
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace

std::expected<void, Failure> run(std::unique_ptr<platform::Platform> platform, std::vector<std::string> links) {
  // The program's own tasks get a thread as it is made: where the system
  // starts none, the program ends here with the limit named.
  std::optional<Program> made;
  try {
    made.emplace();
  } catch (const std::exception& e) {
    const auto lack = async::lack_of(e);
    if (!lack) throw;
    return std::unexpected(corvane::host::too_low_to_serve(*lack, e.what()));
  }
  Program& program = *made;
  program.platform = std::move(platform);

  std::optional<Failure> failed;
  platform::Handlers handlers;
  handlers.schemes = schemes([&program] { return program.app; });
  handlers.ready = [&](std::vector<std::string> start_links) -> platform::Result<> {
    auto started = start(program, start_links);
    if (started) return {};
    failed = std::move(started.error());
    return std::unexpected(platform::Error{failed->chain()});
  };
  handlers.destroyed = [&](const std::string& label) {
    if (program.app) destroyed(*program.app, label);
  };
  handlers.dropped = [&](const std::string&, std::vector<std::filesystem::path> paths) {
    if (program.app) dropped(*program.app, paths);
  };
  handlers.exit_requested = exit_requested;
  handlers.opened = [&](std::vector<std::string> opened) {
    if (!program.app) return;
    for (const auto& link : opened) took_link(*program.app, link);
  };
  // Launched again without a link: the person wants the program, which
  // lives in the tray, where a tray may not show.
  handlers.reopened = [&] {
    if (program.app) pressed(*program.app, "open");
  };
  handlers.terminated = [&] { program.platform->quit(); };

  auto ran = program.platform->run(std::move(handlers), std::move(links));
  end(program);
  if (failed) return std::unexpected(std::move(*failed));
  if (!ran) return std::unexpected(Failure{"the app could not be built", {ran.error().message}});
  return {};
}

std::optional<std::filesystem::path> web_dir(const platform::Platform& platform) {
  auto resources = platform.resource_dir();
  if (!resources) return std::nullopt;
  return *resources / "web";
}

std::filesystem::path tool_server() {
  const auto executable = process::own_path();
  if (!executable) return "corvane";
  auto beside = executable->parent_path() / "corvane";
  std::error_code ec;
  if (std::filesystem::is_regular_file(beside, ec)) return beside;
  return *executable;
}

std::vector<std::shared_ptr<protocol::Bridge>> bridges(const corvane::host::HostConfig& config) {
  auto acp = std::make_shared<bridge_acp::AcpBridge>(config.host_url, config.token, tool_server());
  acp->with_toolchain(bridge_acp::Toolchain(config.data_dir / "agents", bridge_acp::NodeRelease::pinned()));
  return {bridge_tavix::TavixBridge::from_env(), std::move(acp)};
}

updates::Settings update_settings(platform::Platform& platform) {
  return updates::built_in(
      platform.resource_dir().value_or(std::filesystem::path()),
      [&platform](const std::filesystem::path& staged,
                  const std::filesystem::path& bundle) -> std::expected<void, std::string> {
        if (auto installed = platform.install_bundle(staged, bundle); !installed) {
          return std::unexpected(installed.error().message);
        }
        return {};
      });
}

void check_for_updates(App& app) {
  if (app.updates) app.updates->start();
}

std::shared_ptr<bridge_acp::AcpBridge> cloud_acp(const corvane::host::HostConfig& config, std::string_view cloud,
                                                 const bearer::Bearer& bearer) {
  while (cloud.ends_with('/')) cloud.remove_suffix(1);
  auto acp = std::make_shared<bridge_acp::AcpBridge>(std::string(cloud), bearer.text(), tool_server());
  acp->with_toolchain(bridge_acp::Toolchain(config.data_dir / "agents", bridge_acp::NodeRelease::pinned()));
  return acp;
}

std::vector<std::shared_ptr<protocol::Bridge>> lent_bridges(const corvane::host::HostConfig& config,
                                                            std::string_view cloud, const bearer::Bearer& bearer) {
  return {bridge_tavix::TavixBridge::from_env(), cloud_acp(config, cloud, bearer)};
}

void destroyed(App& app, const std::string& label) {
  if (label == "setup") pressed_in_setup(app, setup::Act::later);
  app.platform.set_policy(platform::Policy::accessory);
}

bool exit_requested(std::optional<int> code) { return code.has_value(); }

std::shared_ptr<account::Session> resume_session(std::optional<device_flow::Router> router,
                                                 std::shared_ptr<bearer::Bearers> bearers,
                                                 std::shared_ptr<const async::Clock> clock,
                                                 std::chrono::milliseconds bound) {
  if (!router) return nullptr;
  // The keychain's calls must not run on the thread of the main loop, and the
  // caller waits for this one at most `bound`: a keychain that has not answered
  // by then (a locked one may wait for a password prompt) resumes no bearer,
  // as one that cannot be read. The reading thread is left to finish alone,
  // with the clock the session it makes is given, which it holds until the
  // session is gone.
  struct Reading {
    std::shared_ptr<const async::Clock> clock;
    async::Waker done;
    std::mutex lock;
    std::shared_ptr<account::Session> session;  // guarded by lock
  };
  auto reading = std::make_shared<Reading>();
  reading->clock = clock;
  ++keychain_reads;
  try {
    std::thread([reading, router = *router, bearers]() mutable {
      std::shared_ptr<account::Session> resumed;
      try {
        resumed = account::Session::resume(std::move(router), std::move(bearers), *reading->clock);
      } catch (const std::exception& e) {
        logger().error("the keychain could not be read err={}", e.what());
      }
      {
        std::lock_guard lock(reading->lock);
        reading->session = std::move(resumed);
      }
      reading->done.wake();
      --keychain_reads;
    }).detach();
    clock->wait_for(bound, reading->done);
  } catch (const std::system_error& e) {
    --keychain_reads;
    logger().error("the keychain could not be read err=no thread could be started: {}", e.what());
  }
  {
    std::lock_guard lock(reading->lock);
    if (reading->session) return reading->session;
  }
  logger().warn("the keychain did not answer in time; no sign-in is resumed");
  return account::Session::resume(std::move(*router), std::make_shared<Unread>(std::move(bearers)), *clock);
}

}  // namespace corvane::app::shell
