// Starting a setup from the desktop: one run current at a time, on a thread
// of its own, its window, the person's acts carried to it, and the pending
// setup kept so that an interrupted setup resumes at the next start; and the
// setup links that begin one.
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/app/account.hpp"
#include "corvane/app/attempts.hpp"
#include "corvane/app/launch.hpp"
#include "corvane/app/pending.hpp"
#include "corvane/app/setup.hpp"
#include "corvane/app/setup_sides.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/bridge_acp/bridge.hpp"
#include "corvane/bridge_acp/toolchain.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "shell_log.hpp"

namespace corvane::app::shell {

namespace {

constexpr std::string_view kNoAccount = "This copy of Corvane has no account to sign in to.";

// The bridge a run's prerequisites use: for readiness, preparation and
// sign-in only, so the host it names is no host at all.
std::shared_ptr<bridge_acp::AcpBridge> prerequisites_bridge(const std::filesystem::path& data_dir) {
  auto acp = std::make_shared<bridge_acp::AcpBridge>("http://127.0.0.1:1", std::nullopt, tool_server());
  acp->with_toolchain(bridge_acp::Toolchain(data_dir / "agents", bridge_acp::NodeRelease::pinned()));
  return acp;
}

void run_ended(SetupRuns& runs) {
  std::lock_guard lock(runs.lock);
  if (--runs.running == 0 && runs.idle) runs.idle->wake();
}

void open_the_setup_window(App& app) {
  if (auto opened = open_setup_window(app); !opened) {
    logger().error("the setup window could not be opened err={}", opened.error().message);
  }
}

}  // namespace

void begin_setup(App& app, std::string attempt) {
  const auto data_dir = app.running.hub->config.data_dir;
  bool running_it = false;
  // The new run's flag is in the state as soon as the state names its attempt:
  // a superseded run of the same attempt never takes the page for its own.
  async::Stop cancel;
  {
    std::lock_guard lock(app.setup_lock);
    running_it = app.setup.act && app.setup.attempt == attempt;
    if (!running_it) {
      if (auto stopped = std::exchange(app.setup.cancel, std::nullopt)) stopped->raise();
      if (auto act = std::exchange(app.setup.act, std::nullopt)) (void)act->send(setup::Act::later);
      app.setup.attempt = attempt;
      app.setup.view.reset();
      app.setup.cancel = cancel;
      app.setup.latest = cancel;
    }
  }
  if (running_it) {
    // The same link again: its window comes forward, and the run goes on.
    open_the_setup_window(app);
    return;
  }
  if (auto kept = pending::keep(data_dir, pending::Pending{.attempt = attempt, .runtime = std::nullopt, .paused = false});
      !kept) {
    logger().warn("the pending setup could not be written err={}", kept.error().what());
  }
  open_the_setup_window(app);
  auto [sender, acts] = setup::make_acts();
  {
    std::lock_guard lock(app.setup_lock);
    app.setup.act = std::move(sender);
    app.setup.cancel = cancel;
  }
  {
    std::lock_guard lock(app.setup_runs->lock);
    ++app.setup_runs->running;
  }
  try {
    std::thread([app = app.shared_from_this(), attempt = std::move(attempt), acts = std::move(acts), cancel,
                 runs = app.setup_runs]() mutable {
      {
        const auto held = std::move(app);
        run_setup(held, attempt, acts, cancel);
      }
      // Counted out only once it holds nothing of the app.
      run_ended(*runs);
    }).detach();
  } catch (const std::system_error& failed) {
    // The state names the attempt and its window shows it; retry begins it again.
    logger().error("the setup could not be started err={}", failed.what());
    run_ended(*app.setup_runs);
    std::lock_guard lock(app.setup_lock);
    app.setup.act.reset();
    app.setup.cancel.reset();
    app.setup.latest.reset();
  }
}

void run_setup(const std::shared_ptr<App>& app, const std::string& attempt, setup::Acts& acts,
               const async::Stop& cancel) {
  const auto data_dir = app->running.hub->config.data_dir;
  const auto address = cloud();
  SetupShell shell(app, address.value_or(""), attempt, cancel);
  if (!address || !app->session) {
    shell.show(setup::screen::Unavailable{std::nullopt, std::string(kNoAccount)});
    return;
  }
  auto attempts = attempts::RouterAttempts::at(*address);
  AcpPrerequisites prerequisites(prerequisites_bridge(data_dir));
  CloudWorkspace workspace(app, *address);
  const setup::Contracts contracts{.attempts = attempts,
                                   .account = *app->session,
                                   .prerequisites = prerequisites,
                                   .workspace = workspace,
                                   .shell = shell};
  const auto outcome = setup::run(attempt, contracts, acts, cancel, setup::Timings{}, *app->clock);
  // A run that a newer one superseded (of another attempt, or of this one
  // begun again) leaves the newer run's acts, stop flag and pending setup
  // alone; one the program's end stopped leaves its own as it was begun.
  bool current = false;
  {
    std::lock_guard lock(app->setup_lock);
    current = app->setup.about(attempt, cancel);
    if (current) {
      app->setup.act.reset();
      app->setup.cancel.reset();
    }
  }
  if (current && !app->ending) {
    if (std::holds_alternative<setup::outcome::Paused>(outcome)) {
      if (auto kept =
              pending::keep_own(data_dir, pending::Pending{.attempt = attempt, .runtime = std::nullopt, .paused = true});
          !kept) {
        logger().warn("the pending setup could not be written err={}", kept.error().what());
      }
    } else {
      pending::clear_own(data_dir, attempt);
    }
  }
  logger().info("the setup run ended outcome={}", setup::debug(outcome));
}

void pressed_in_setup(App& app, setup::Act act) {
  std::unique_lock lock(app.setup_lock);
  if (act == setup::Act::later && app.setup.cancel) app.setup.cancel->raise();
  if (app.setup.act) {
    (void)app.setup.act->send(act);
    return;
  }
  if (act != setup::Act::later && app.setup.attempt) {
    auto attempt = *app.setup.attempt;
    lock.unlock();
    begin_setup(app, std::move(attempt));
  }
}

void end_setup(App& app) {
  app.ending = true;
  std::lock_guard lock(app.setup_lock);
  if (auto cancel = std::exchange(app.setup.cancel, std::nullopt)) cancel->raise();
  app.setup.latest.reset();
  if (auto act = std::exchange(app.setup.act, std::nullopt)) (void)act->send(setup::Act::later);
}

bool setup_runs_ended(App& app, std::chrono::milliseconds bound) {
  auto idle = std::make_shared<async::Waker>();
  {
    std::lock_guard lock(app.setup_runs->lock);
    if (app.setup_runs->running == 0) return true;
    app.setup_runs->idle = idle;
  }
  return app.clock->wait_for(bound, *idle);
}

void took_link(App& app, const std::string& link) {
  auto attempt = launch::read(link, cloud());
  if (!attempt) {
    logger().warn("a link was not taken refused={}", attempt.error().what());
    return;
  }
  app.platform.on_main([app = app.shared_from_this(), attempt = std::move(*attempt)] { begin_setup(*app, attempt); });
}

}  // namespace corvane::app::shell
