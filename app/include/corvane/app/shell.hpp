// The desktop shell: the program's start-up (`run`), its one app state
// record (`App`), the tray menu built from a snapshot (`build`) and kept
// current by following the host (`follow`, `refresh`), the menu's actions
// (`pressed`), the three windows, the program's own URL schemes
// (`setup_protocol`, `signin_protocol`), the menu sign-in
// (`start_signing_in`), folders picked or dropped, and the update checks
// (`check_for_updates`).
//
// Threads: the main thread runs the platform's event loop, the start-up
// hook, the menu's actions, the schemes' answers and every window operation;
// the follower, the reads of the cloud for the lend offers and the daily
// update check run on the shell's own runtime (`Tasks`), apart from the
// host's; each update check, each menu sign-in and each setup run runs on a
// thread of its own; dialog answers come on the dialog service's
// threads. `App` is shared by all of them: its locks are independent, and
// none is held while host work is waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "corvane/app/account.hpp"
#include "corvane/app/acts.hpp"
#include "corvane/app/bearer.hpp"
#include "corvane/app/device_code.hpp"
#include "corvane/app/device_flow.hpp"
#include "corvane/app/help_pages.hpp"
#include "corvane/app/host.hpp"
#include "corvane/app/lending.hpp"
#include "corvane/app/menu.hpp"
#include "corvane/app/own_pages.hpp"
#include "corvane/app/platform/platform.hpp"
#include "corvane/app/setup_contracts.hpp"
#include "corvane/app/setup_types.hpp"
#include "corvane/app/updates.hpp"
#include "corvane/async/blocking.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/async/mutex.hpp"
#include "corvane/async/threads.hpp"
#include "corvane/host/config.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::app::shell {

using host::Failure;

inline constexpr std::string_view kProduct = "Corvane";
inline constexpr std::string_view kApplicationId = "dev.corvane.Corvane";
inline constexpr std::string_view kTray = "tray";
inline constexpr std::string_view kTrayIcon = "corvane-tray.png";
inline constexpr std::string_view kSignInScheme = "corvanesignin";
inline constexpr std::string_view kSetupScheme = "corvanesetup";
// The origins of the program's own pages, as a request's Origin names them.
inline constexpr std::string_view kSignInOrigin = own_pages::kSignInOrigin;
inline constexpr std::string_view kSetupOrigin = own_pages::kSetupOrigin;
// The follower's quiet wait after the first message of a burst.
inline constexpr std::chrono::milliseconds kQuiet{250};
// How often the cloud's projects and the folders' remotes are read again for
// the lend offers, beside the reads something asks for.
inline constexpr std::chrono::minutes kCloudEvery{5};
// How long a thread waits for the host to add a folder.
inline constexpr std::chrono::milliseconds kAddBound{10'000};
// How long the program's end waits for its own work (the lent folders'
// plugs, the update checks, the sign-ins, the setup run), and the host for
// what is left of that and `kHostGrace` more.
inline constexpr std::chrono::milliseconds kEndBound{5'000};
inline constexpr std::chrono::milliseconds kHostGrace{1'000};

// How long `Tasks::stop` waits for the shell's tasks to end once cancelled,
// and then for the loop's thread to end.
inline constexpr std::chrono::milliseconds kTasksBound{1'000};
inline constexpr std::chrono::milliseconds kLoopGrace{100};

// The shell's own runtime: one thread with an event loop, for the tray's
// follower, the cloud's projects and the daily update check, apart from the
// host's runtime, and a blocking pool of its own for the work its tasks hand
// off (git). `stop` cancels every task started on it at its next wait,
// wherever that wait is parked: on the loop (a timer), or in another's queue
// (the hub's broadcast, a mutex of the host), which would otherwise keep the
// task, and all it holds, parked past the loop's end. Not copyable.
class Tasks {
 public:
  Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();

  // Starts `task` on the loop and returns at once; a task started once the
  // loop is stopping is dropped unstarted. The task must own what it uses.
  // An error that escapes it is logged; its cancellation by `stop` is not.
  void start(boost::asio::awaitable<void> task);
  // Cancels every task, waits at most `bound` for them to end, then ends the
  // loop, drops what is still on it and joins the thread. Not from a task.
  // The blocking work is not waited for, nor a loop whose thread a handler
  // still blocks `kLoopGrace` after the bound: false when either still runs,
  // left to finish alone.
  bool stop(std::chrono::milliseconds bound = kTasksBound);
  // The blocking pool, for jobs that own what they use and never reach the
  // loop's state.
  async::BlockingPool& blocking();
  // How many tasks have started and not yet ended.
  std::size_t running() const;

 private:
  struct Started;

  std::unique_ptr<async::BlockingPool> pool_;
  std::unique_ptr<boost::asio::io_context> loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy_;
  // Told once the loop's thread has run its last handler.
  struct Ran;
  std::shared_ptr<Ran> ran_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  // Guarded by mutex_:
  std::list<std::shared_ptr<Started>> started_;
  bool stopping_ = false;
};

// What a setup run shares with the setup page: the attempt being set up, the
// last view the run showed, the sending end of the run's acts and its stop
// flag. All absent while no setup runs.
struct SetupState {
  std::optional<std::string> attempt;
  std::optional<setup::View> view;
  std::optional<setup::ActSender> act;
  std::optional<async::Stop> cancel;
  // The stop flag of the run begun last, kept when it ends; the program's end
  // takes it out.
  std::optional<async::Stop> latest;

  // Whether this is about the one current run: that of `attempt` whose stop
  // flag is `run`. A newer run puts its own flag here, and a run's end, or
  // the program's, takes it out: from then on no run of the attempt, an older
  // one begun before it included, may take the page or the screen.
  bool about(const std::string& of, const async::Stop& run) const {
    return attempt == of && cancel && *cancel == run;
  }

  // Whether no run has begun since the run of `attempt` whose stop flag is
  // `run`: what that run handed to the main thread while it was current still
  // goes ahead once it has ended, but not once another has begun.
  bool last_begun(const std::string& of, const async::Stop& run) const {
    return attempt == of && latest && *latest == run;
  }
};

// The setup runs' threads that have not ended, which the program's end waits
// for before the platform goes (`setup_runs_ended`).
struct SetupRuns {
  std::mutex lock;
  std::size_t running = 0;  // guarded by lock
  // Given by a wait for the runs to end, woken when the last one has.
  std::shared_ptr<async::Waker> idle;  // guarded by lock
};

// The app state: made once by start-up, shared for the program's life.
class App : public std::enable_shared_from_this<App> {
 public:
  struct Parts {
    platform::Platform& platform;
    host::Running running;
    std::shared_ptr<account::Session> session;
    // The shell's own runtime, which outlives the app state, and the clock
    // of the follower's wait.
    Tasks& tasks;
    std::shared_ptr<async::Clock> clock;
    // How long a read waits for the host.
    std::chrono::milliseconds read_bound = host::kReadBound;
    // The update checks; none checks nothing.
    std::shared_ptr<updates::Checks> updates = nullptr;
  };

  explicit App(Parts parts);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A fresh snapshot of what the tray menu shows: the host's folders, the
  // lend offers, the account line and launch at login. Waits for the host
  // at most the read bound: none when it did not answer in time. Must
  // not be called from one of the host runtime's threads. The offers match
  // what the app's task last read of the cloud and of the folders'
  // remotes (`watch_cloud`): the read itself neither dials the cloud nor
  // runs git, and asks that task for what it finds unread (a folder's
  // remote, the projects of a cloud or an account it has not read for).
  std::optional<app::menu::State> read() const;
  // The cloud's projects, when the session holds a bearer and the cloud
  // greets: none otherwise (a failure is logged at debug). On the shell's
  // own runtime, in the task of `watch_cloud`.
  static boost::asio::awaitable<std::optional<std::vector<lending::CloudProject>>> offers(
      std::shared_ptr<account::Session> session, std::string address, std::shared_ptr<async::Clock> clock);

  // The host running in this process.
  const host::Running running;
  // The state the current tray menu was built from ("the menu state").
  mutable std::mutex menu_lock;
  app::menu::State menu;  // guarded by menu_lock
  // The cloud account, present exactly when one was resumed at start.
  const std::shared_ptr<account::Session> session;
  // The code a menu sign-in shows on the sign-in page ("the code").
  mutable std::mutex code_lock;
  std::optional<device_flow::DeviceCode> code;  // guarded by code_lock
  // What the setup run shows ("the setup").
  mutable std::mutex setup_lock;
  SetupState setup;  // guarded by setup_lock
  // The setup runs' threads.
  const std::shared_ptr<SetupRuns> setup_runs = std::make_shared<SetupRuns>();
  // Set once the program ends: a run that ends then leaves its pending setup
  // as it was begun, so that the setup resumes at the next start.
  std::atomic<bool> ending = false;
  // Set once the host has stopped serving while the program runs on.
  std::atomic<bool> host_stopped = false;
  // Whether the main window was last sent to the host's pages (not to a
  // cloud canvas). Main thread only.
  bool main_on_host = false;

  platform::Platform& platform;
  // The update checks: one at start, one a day, one for each press of the
  // menu's item; the program's end stops them first.
  const std::shared_ptr<updates::Checks> updates;
  Tasks& tasks;
  const std::shared_ptr<async::Clock> clock;
  const std::chrono::milliseconds read_bound;
  // Folders are added one at a time: the look for an existing folder and the
  // creation act as one step.
  async::Mutex adding;
  // The menu sign-ins under way, each on a thread of its own. At the
  // program's end their stop flag ends their pauses at once, and the end
  // waits for them within its bound.
  async::Threads jobs;
  // What the task of `watch_cloud` last read for the lend offers: the
  // cloud's projects and the folders' remotes (app.cpp).
  struct CloudSeen;
  const std::shared_ptr<CloudSeen> seen;

 private:
  // The offers to lend the folders that are not lent yet to the cloud project
  // of their repository, of the cloud at `address`: none until the cloud's
  // projects were read for it, and none for a folder whose remote is not
  // looked up yet.
  std::vector<lending::Match> lend_offers(const std::vector<app::menu::Folder>& folders,
                                          const std::string& address) const;
};

// ---- Start-up (start.cpp) ----

// Runs the program on `platform` until the person quits it, or the
// termination signal, with the links it was started with. Answers once the
// event loop has ended and the host has stopped; a failure of its start ends
// it. Logging is the caller's to set up.
std::expected<void, Failure> run(std::unique_ptr<platform::Platform> platform, std::vector<std::string> links);

// The platform's resource directory joined with "web"; none when it cannot be told.
std::optional<std::filesystem::path> web_dir(const platform::Platform& platform);
// What ACP agents run as their tool server (with "mcp"): `corvane` beside
// this program when it is a file, else this program, else "corvane".
std::filesystem::path tool_server();
// This computer's bridges, in the hub's order: tavix, then ACP with the
// host's address and token, `tool_server` and the toolchain in `agents`
// under the data directory.
std::vector<std::shared_ptr<protocol::Bridge>> bridges(const corvane::host::HostConfig& config);

// The update settings of this build for the platform's bundle (its
// resource directory), installed through the platform's install step.
updates::Settings update_settings(platform::Platform& platform);
// Starts one update check and returns at once; nothing waits for it.
void check_for_updates(App& app);
// The bridges a folder lent to the cloud offers it: tavix, then ACP whose
// agents reach the cloud at `cloud` (trailing "/" removed) with the bearer as
// their token, `tool_server` and the toolchain in `agents` under the data
// directory.
std::vector<std::shared_ptr<protocol::Bridge>> lent_bridges(const corvane::host::HostConfig& config,
                                                            std::string_view cloud, const bearer::Bearer& bearer);

// The window handler: a destroyed window ("setup" tells its run "later").
void destroyed(App& app, const std::string& label);
// The run-loop handler: an exit without a code (the last window closed) is refused.
bool exit_requested(std::optional<int> code);

// ---- Setups (setup_run.cpp) ----

// Begins the setup of `attempt` on the main thread: the same attempt while
// it runs only brings its window forward; any other stops the running one
// (its stop flag set, "later" sent) and starts this one, its pending setup
// written, its window opened and its run on a thread of its own.
void begin_setup(App& app, std::string attempt);
// The body of a setup's thread: the setup's run over the desktop's
// contracts, then the pending setup marked paused or removed (only while it
// is still this attempt's), and the run's act and stop flag let go while the
// attempt is still the current one.
void run_setup(const std::shared_ptr<App>& app, const std::string& attempt, setup::Acts& acts,
               const async::Stop& cancel);
// An act from the setup page (and "later" when its window goes), on the main
// thread: "later" sets the run's stop flag, and the act goes to the run;
// "retry" or "continue" after a run ended begins that attempt again.
void pressed_in_setup(App& app, setup::Act act);
// A link handed to the program: a setup link's attempt begins on the main
// thread; any other link is logged as not taken.
void took_link(App& app, const std::string& link);
// For the program's end: the running setup is stopped, and its pending setup
// left as it was begun, so that it resumes at the next start.
void end_setup(App& app);
// For the program's end, after `end_setup`: waits at most `bound` on the
// app's clock for every setup run's thread to end, which may take until an
// exchange in flight has its answer; false when one still runs.
bool setup_runs_ended(App& app, std::chrono::milliseconds bound);

// ---- The program's own URL schemes (schemes.cpp) ----

// The two schemes, in this order: the sign-in code page and the setup page,
// each answered from the app state `app` gives (a refusal while there is
// none).
std::vector<platform::Scheme> schemes(std::function<std::shared_ptr<App>()> app);
// "corvanesetup" (`own_pages::setup`) from the host's web directory and the
// setup the app state holds; an act it takes goes to the running setup
// (`pressed_in_setup`).
platform::SchemeResponse setup_protocol(App& app, const platform::SchemeRequest& request);
// "corvanesignin" (`own_pages::signin`) for the code the app state holds.
platform::SchemeResponse signin_protocol(const App& app, const platform::SchemeRequest& request);
// `own_pages::request_path` and `own_pages::content_type`.
std::string request_path(std::string_view address);
std::string_view content_type(const std::filesystem::path& name);

// ---- The menu sign-in (sign_in.cpp) ----

// The menu's "Sign in…": with an account session, a device-flow sign-in
// against its router on a thread of its own; nothing without one. Returns at
// once, on the main thread.
void start_signing_in(App& app);

// The person waiting on a menu sign-in: the code goes to the app state and
// the "sign-in" window, the confirmation address to the browser, each
// window and browser step posted to the main thread. Made fresh for each
// sign-in, on its thread.
class Shown final : public setup::Waiting {
 public:
  explicit Shown(std::shared_ptr<App> app) : app_(std::move(app)) {}
  void show(const device_flow::DeviceCode& code) override;
  void open_browser(const std::string& address) override;

 private:
  std::shared_ptr<App> app_;
};

// ---- The tray menu (menu.cpp) ----

// The platform's menu for `state`, with the fixed ids and labels.
platform::Menu build(const App& app, const app::menu::State& state);

// ---- Following the host (follow.cpp) ----

// Starts the follower on the shell's runtime: after each burst of the hub's
// broadcast, one quiet wait, then a refresh posted to the main thread.
void follow(App& app);
// Starts the app's task that reads, for the lend offers, the cloud's projects
// (signed in, with a cloud address) and the remotes of the folders the menu
// lists, on the shell's runtime, never on the main thread: at once, whenever
// `App::read` asks for something unread, after a lend (`want_cloud`), and
// all of it again every `kCloudEvery`. What it finds changed refreshes the
// menu on the main thread.
void watch_cloud(App& app);
// Asks that task to read the cloud's projects again (after a lend).
void want_cloud(App& app);
// Reads a fresh snapshot and, when it differs from the stored one, builds
// the menu, stores the snapshot and hands the menu to the tray on the main
// thread. Any thread that may block, except the host runtime's.
void refresh(App& app);

// ---- Menu actions and windows (actions.cpp) ----

// The tray's item handler.
void pressed(App& app, std::string_view id);
// The "main" window on the host's page at `path` (its root without one);
// once the host has stopped, on the program's page that says so.
std::expected<void, Failure> open(App& app, std::optional<std::string> path);
// The host has stopped serving and the program runs on: said once, and the
// main window, where it shows the host's pages, shows the program's page
// that says so instead. On the main thread.
void host_has_stopped(App& app);
// How the person can quit the program here: from the tray menu where it
// shows, else with the termination signal. On the main thread.
help_pages::Quitting quitting(const App& app);
// The "main" window on a canvas of the cloud workspace; the bearer stands
// only in the address's fragment.
std::expected<void, Failure> open_cloud(App& app, std::string_view cloud, std::string_view bearer,
                                        const setup::Claimed& claimed);
// The "sign-in" window on the sign-in code page.
std::expected<void, Failure> open_the_code(App& app);
// The "setup" window on the setup page.
std::expected<void, Failure> open_setup_window(App& app);
// Shows the window and gives it the focus.
void bring_forward(App& app, const std::string& label);
// CORVANE_CLOUD_URL, read afresh: present only when set, valid UTF-8 and not empty.
std::optional<std::string> cloud();
// The account router at CORVANE_ROUTER_URL, under the same rule.
std::optional<device_flow::Router> router();
// The signed-in session at start: with a router, the one resumed from what
// `bearers` keeps for it (signed in or not); none without a router. The
// store is asked on a thread of its own, never the caller's, and waited for
// at most `bound` on `clock`: past it the session holds no bearer (and keeps
// later ones in `bearers` still). The store's thread, which may answer long
// after, holds the clock with it; the session must not outlive the clock.
std::shared_ptr<account::Session> resume_session(std::optional<device_flow::Router> router,
                                                 std::shared_ptr<bearer::Bearers> bearers,
                                                 std::shared_ptr<const async::Clock> clock,
                                                 std::chrono::milliseconds bound = host::kReadBound);

// ---- Folders (folders.cpp) ----

// Adds the folder to the host (waiting for it), logs, and refreshes the menu.
void add(App& app, const std::filesystem::path& path);
// Files dropped on a window: the folders among them are added in order.
void dropped(App& app, const std::vector<std::filesystem::path>& paths);

}  // namespace corvane::app::shell
