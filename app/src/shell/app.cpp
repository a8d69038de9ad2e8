// The app state and the snapshot of what the tray menu shows.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/app/account.hpp"
#include "corvane/app/cloud.hpp"
#include "corvane/app/folders.hpp"
#include "corvane/app/lending.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/async/blocking.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "shell_log.hpp"

namespace corvane::app::shell {

struct App::CloudSeen {
  std::mutex lock;
  // Guarded by lock:
  // The cloud address the projects were last read for, signed in; none when
  // they were read with nothing to read them from; absent before any read.
  std::optional<std::optional<std::string>> read_for;
  // The projects to be read again at the next round.
  bool wanted = false;
  std::optional<std::vector<lending::CloudProject>> projects;
  // What a round under way reads the projects for, as `read_for`.
  std::optional<std::optional<std::string>> reading_for;
  // Each folder's remote as last looked up, the folders a round under way
  // looks up, and the folders not looked up yet.
  std::map<std::filesystem::path, std::optional<std::string>> remotes;
  std::set<std::filesystem::path> looking;
  std::set<std::filesystem::path> unlooked;
  // The remotes look-ups off the loop have found, not taken in yet.
  std::map<std::filesystem::path, std::optional<std::string>> found;
  // Told when there is something to read, or a look-up has ended.
  async::Notify asked;

  // Whether the projects were last read for `address` (none: for nothing to
  // read them from). With lock held.
  bool read_for_it(const std::optional<std::string>& address) const {
    return read_for.has_value() && *read_for == address;
  }
  // The same, or a round under way reads them for it.
  bool read_or_reading_for_it(const std::optional<std::string>& address) const {
    return read_for_it(address) || (reading_for.has_value() && *reading_for == address);
  }
  // Whether the folder's remote is known, or being looked up.
  bool looked_up(const std::filesystem::path& folder) const {
    return remotes.contains(folder) || looking.contains(folder) || unlooked.contains(folder);
  }
};

namespace {

// The cloud to read the projects of: its address while the session is
// signed in and one is set.
std::optional<std::string> cloud_to_read(const App& app) {
  if (!app.session || !app.session->signed_in()) return std::nullopt;
  return shell::cloud();
}

// Looks up the folders' remotes on the shell's blocking pool, so that a git
// that hangs (up to its time limit) holds neither the loop nor the program's
// end; what it finds goes to `seen`, and its task is told. Where the system
// gives the pool no thread for it, what was known stays, and a folder never
// looked up has no remote, as where git finds none, until the slow round
// looks again.
void look_up_remotes(async::BlockingPool& pool, const std::shared_ptr<App::CloudSeen>& seen,
                     const std::vector<std::filesystem::path>& folders) {
  auto posted = pool.post([seen, folders] {
    std::map<std::filesystem::path, std::optional<std::string>> remotes;
    for (const auto& folder : folders) remotes.emplace(folder, lending::remote_of(folder));
    {
      std::lock_guard lock(seen->lock);
      for (auto& [folder, remote] : remotes) seen->found.insert_or_assign(folder, std::move(remote));
    }
    seen->asked.notify();
  });
  if (posted) return;
  logger().warn("the folders' remotes could not be looked up err={}", posted.error());
  std::lock_guard lock(seen->lock);
  for (const auto& folder : folders) {
    seen->looking.erase(folder);
    seen->remotes.try_emplace(folder, std::nullopt);
  }
}

boost::asio::awaitable<void> watching_the_cloud(std::shared_ptr<App> app) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto seen = app->seen;
  bool all = true;  // the first round, and each of the slow timer's
  while (true) {
    const auto address = cloud_to_read(*app);
    bool read_projects = all;
    std::vector<std::filesystem::path> folders;
    std::map<std::filesystem::path, std::optional<std::string>> remotes;
    {
      std::lock_guard lock(seen->lock);
      remotes.swap(seen->found);
      read_projects = read_projects || seen->wanted || !seen->read_for_it(address);
      seen->wanted = false;
      if (read_projects) seen->reading_for = address;
      if (all) {
        for (const auto& [folder, remote] : seen->remotes) folders.push_back(folder);
      }
      folders.insert(folders.end(), seen->unlooked.begin(), seen->unlooked.end());
      seen->looking.insert(seen->unlooked.begin(), seen->unlooked.end());
      seen->unlooked.clear();
    }
    if (!folders.empty()) look_up_remotes(app->tasks.blocking(), seen, folders);
    std::optional<std::vector<lending::CloudProject>> projects;
    if (read_projects && address) projects = co_await App::offers(app->session, *address, app->clock);
    bool changed = false;
    {
      std::lock_guard lock(seen->lock);
      if (read_projects) {
        changed = !seen->read_for_it(address) || seen->projects != projects;
        seen->read_for = address;
        seen->reading_for.reset();
        seen->projects = std::move(projects);
      }
      for (auto& [folder, remote] : remotes) {
        seen->looking.erase(folder);
        auto [known, added] = seen->remotes.try_emplace(folder, remote);
        if (!added && known->second == remote) continue;
        known->second = std::move(remote);
        changed = true;
      }
    }
    if (changed) app->platform.on_main([app] { refresh(*app); });
    try {
      const auto woke = co_await (seen->asked.wait() || app->clock->sleep(kCloudEvery));
      all = woke.index() == 1;
    } catch (const std::exception&) {
      co_return;  // cancelled: the program ends
    }
  }
}

}  // namespace

void watch_cloud(App& app) { app.tasks.start(watching_the_cloud(app.shared_from_this())); }

void want_cloud(App& app) {
  {
    std::lock_guard lock(app.seen->lock);
    app.seen->wanted = true;
  }
  app.seen->asked.notify();
}

struct Tasks::Started {
  boost::asio::cancellation_signal cancel;
};

struct Tasks::Ran {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;  // guarded by lock
};

Tasks::Tasks()
    : pool_(std::make_unique<async::BlockingPool>()),
      loop_(std::make_unique<boost::asio::io_context>(1)),
      busy_(boost::asio::make_work_guard(*loop_)),
      ran_(std::make_shared<Ran>()),
      thread_([loop = loop_.get(), ran = ran_] {
        loop->run();
        {
          std::lock_guard lock(ran->lock);
          ran->done = true;
        }
        ran->ended.notify_all();
      }) {}

Tasks::~Tasks() { stop(); }

void Tasks::start(boost::asio::awaitable<void> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  auto started = std::make_shared<Started>();
  auto place = started_.insert(started_.end(), started);
  // The slot is the signal's; the signal is only emitted on the loop's thread.
  boost::asio::co_spawn(
      loop_->get_executor(), std::move(task),
      boost::asio::bind_cancellation_slot(started->cancel.slot(), [this, place](std::exception_ptr escaped) {
        bool cancelled = false;
        {
          std::lock_guard ended(mutex_);
          cancelled = stopping_;
          started_.erase(place);
        }
        ended_.notify_all();
        if (!escaped) return;
        try {
          std::rethrow_exception(escaped);
        } catch (const boost::system::system_error& e) {
          if (cancelled && e.code() == boost::asio::error::operation_aborted) return;
          logger().error("a task of the app failed err={}", e.what());
        } catch (const std::exception& e) {
          logger().error("a task of the app failed err={}", e.what());
        } catch (...) {
          logger().error("a task of the app failed");
        }
      }));
}

std::size_t Tasks::running() const {
  std::lock_guard lock(mutex_);
  return started_.size();
}

async::BlockingPool& Tasks::blocking() { return *pool_; }

bool Tasks::stop(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return pool_ == nullptr;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Each task ends at its next wait: a wait parked in another's queue leaves
  // it and resumes on the loop, which still runs for it.
  boost::asio::post(*loop_, [this] {
    std::vector<std::shared_ptr<Started>> started;
    {
      std::lock_guard lock(mutex_);
      started.assign(started_.begin(), started_.end());
    }
    for (const auto& task : started) task->cancel.emit(boost::asio::cancellation_type::terminal);
  });
  {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, bound, [this] { return started_.empty(); })) {
      logger().warn("the app's tasks did not end in time left={}", started_.size());
    }
  }
  busy_.reset();
  loop_->stop();
  // The loop ends once the handler it runs returns; one that blocks its
  // thread is not waited for: the loop, its tasks and the pool are left
  // standing for it, and the program's end does not wait for them.
  bool loop_ended = false;
  {
    std::unique_lock lock(ran_->lock);
    loop_ended = ran_->ended.wait_for(lock, kLoopGrace, [this] { return ran_->done; });
  }
  if (!loop_ended) {
    logger().warn("the app's loop did not end in time");
    thread_.detach();
    (void)loop_.release();
    (void)pool_.release();
    return false;
  }
  thread_.join();
  // What is still on the loop is dropped with it, and what it held with it.
  loop_.reset();
  if (pool_->busy() == 0) {
    pool_.reset();
    return true;
  }
  // A job still blocked (a git up to its limit) owns what it uses: the pool
  // is left standing for it, and nothing waits for it.
  logger().warn("the app's blocking work did not end in time left={}", pool_->busy());
  (void)pool_.release();
  return false;
}

App::App(Parts parts)
    : running(std::move(parts.running)),
      session(std::move(parts.session)),
      platform(parts.platform),
      updates(std::move(parts.updates)),
      tasks(parts.tasks),
      clock(std::move(parts.clock)),
      read_bound(parts.read_bound),
      jobs(clock),
      seen(std::make_shared<CloudSeen>()) {}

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

std::vector<lending::Match> App::lend_offers(const std::vector<app::menu::Folder>& folders,
                                             const std::string& address) const {
  const auto lent = session->lending();
  std::vector<std::pair<app::menu::Folder, std::optional<std::string>>> unlent;
  std::optional<std::vector<lending::CloudProject>> projects;
  bool ask = false;
  {
    std::lock_guard lock(seen->lock);
    if (!seen->read_or_reading_for_it(address)) {
      // Another cloud, or an account signed in since: its projects are read anew.
      seen->wanted = true;
      ask = true;
    } else {
      projects = seen->projects;
    }
    for (const auto& folder : folders) {
      const bool is_lent =
          std::ranges::any_of(lent, [&](const auto& pair) { return folders::same_folder(pair.first, folder.path); });
      if (is_lent) continue;
      if (const auto remote = seen->remotes.find(folder.path); remote != seen->remotes.end()) {
        unlent.emplace_back(folder, remote->second);
      } else if (!seen->looked_up(folder.path)) {
        seen->unlooked.insert(folder.path);
        ask = true;
      }
    }
  }
  if (ask) seen->asked.notify();
  if (!projects) return {};
  return lending::matches(unlent, *projects);
}

std::optional<app::menu::State> App::read() const {
  app::menu::State state;
  auto listed = running.runtime->run<std::vector<app::menu::Folder>>(
      [hub = running.hub] { return folders::folders(hub); }, read_bound);
  if (!listed) return std::nullopt;
  state.folders = std::move(*listed);
  if (const auto address = shell::cloud(); session && address && session->signed_in()) {
    state.offers = lend_offers(state.folders, *address);
  }
  // The session keeps no account details: the line says only that.
  if (session && session->signed_in()) state.account = "Signed in";
  auto login = platform.start_at_login();
  state.start_at_login = login && *login;
  return state;
}

}  // namespace corvane::app::shell
