// The desktop's sides of the setup's prerequisites, workspace and shell.
#include "corvane/app/setup_sides.hpp"

#include <system_error>
#include <utility>

#include "cloud_acp.hpp"
#include "corvane/app/account.hpp"
#include "corvane/app/setup.hpp"
#include "corvane/app/shell.hpp"
#include "corvane/app/workspace.hpp"
#include "corvane/bridge_acp/bridge.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/log/log.hpp"
#include "corvane/plug/daemon.hpp"
#include "shell_log.hpp"

namespace corvane::app::shell {

namespace {

using cloud::CloudError;

// Beyond the exchange's own limits (the dial, the greeting, the wait for the
// answer), how long its thread waits for it on the host's runtime.
constexpr std::chrono::seconds kExchangeSlack{30};

// The setup's word for the bridge's step: one place further on, past "checking".
setup::Activity word_of(bridge_acp::Activity activity) {
  using From = bridge_acp::Activity;
  using To = setup::Activity;
  switch (activity) {
    case From::fetching_support: return To::fetching_support;
    case From::verifying_support: return To::verifying_support;
    case From::installing: return To::installing;
    case From::checking_sign_in: return To::checking_sign_in;
    case From::waiting_for_sign_in: return To::waiting_for_sign_in;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new step isn't mapped.
  return To::installing;
}

// Adapts the setup's progress callback to the one the bridge calls. The callback is captured by
// value, so the result may outlive the argument, and an empty callback is skipped, since calling
// it would throw.
bridge_acp::Progress told(const setup::Progress& progress) {
  return [progress](bridge_acp::Activity activity) {
    if (progress) progress(word_of(activity));
  };
}

// A project id as the host takes them from outside: "prj_" and up to 64
// letters, digits, "_" or "-", never the global scope. The claimed project
// names a folder under the data directory.
bool project_form(std::string_view id) {
  constexpr std::string_view prefix = "prj_";
  if (!id.starts_with(prefix) || id == "prj_global") return false;
  const auto name = id.substr(prefix.size());
  // "prj_a-1" leaves "a-1" and passes. "prj_" leaves nothing and fails, and "prj_a/b" fails on the
  // slash, so an accepted id is always a single path component.
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// True while the state still names this attempt and this very run. The run's stop flag is compared
// too, because the same attempt can be begun again with a new one. The answer can be out of date
// as soon as the lock is released.
bool is_current(App& app, const std::string& attempt, const async::Stop& run) {
  std::lock_guard lock(app.setup_lock);
  return app.setup.about(attempt, run);
}

// Looser than is_current: a run that has already ended still passes, provided no other has begun.
// Work queued by a run's last step needs this, as run_setup may clear the run's state before the
// main thread gets to it.
bool none_begun_since(App& app, const std::string& attempt, const async::Stop& run) {
  std::lock_guard lock(app.setup_lock);
  return app.setup.last_begun(attempt, run);
}

// Runs one exchange with the cloud to its end on the host's runtime.
template <class T>
std::expected<T, CloudError> exchanged(const App& app, std::function<boost::asio::awaitable<std::expected<T, CloudError>>()> work,
                                       std::chrono::milliseconds wait, const std::string& cloud) {
  // The thread waits longer than the exchange's own limits added together, so normally the
  // exchange ends first and gives its own, more exact error.
  auto done = app.running.runtime->run<std::expected<T, CloudError>>(
      std::move(work), wait + cloud::kDialBound + cloud::kGreetingBound + kExchangeSlack);
  // Running out of time is reported as an unreachable cloud, so callers have one kind of error to
  // handle.
  if (!done) return std::unexpected(CloudError::unreachable(cloud, "the exchange did not end in time"));
  return std::move(*done);
}

}  // namespace

// Keeps a cancelled preparation apart from a failed one, so that stopping a setup isn't shown as
// an error.
setup::Failure failure_of(const bridge_acp::PrepareError& error) {
  if (error.kind == bridge_acp::PrepareError::Kind::cancelled) return setup::Failure::cancelled();
  return setup::Failure{error.message(), false};
}

// The batch id depends on the binding alone, so a repeated setup of one binding sends the same id
// again. Every leading "bnd_" is removed: "bnd_7f" and "bnd_bnd_7f" both give "bch_setup7f".
std::string setup_batch(std::string_view binding) {
  while (binding.starts_with("bnd_")) binding.remove_prefix(4);
  return "bch_setup" + std::string(binding);
}

// ---- Prerequisites ----

std::expected<setup::Readiness, std::string> AcpPrerequisites::readiness(const std::string& runtime) {
  auto ready = bridge_->readiness(runtime);
  if (!ready) return std::unexpected(ready.error().message());
  switch (*ready) {
    case bridge_acp::Readiness::Ready: return setup::Readiness::ready;
    case bridge_acp::Readiness::NeedsInstall: return setup::Readiness::needs_install;
    case bridge_acp::Readiness::NeedsSignIn: return setup::Readiness::needs_sign_in;
    case bridge_acp::Readiness::Unsupported: return setup::Readiness::unsupported;
  }
  return setup::Readiness::unsupported;
}

std::expected<void, setup::Failure> AcpPrerequisites::prepare(const std::string& runtime,
                                                              const setup::Progress& progress,
                                                              const async::Stop& cancel) {
  // Copies of a Stop share one flag, so raising the one kept in the app state reaches the bridge
  // through this copy, which lives until the call returns.
  const async::Stop stop = cancel;
  auto prepared = bridge_->prepare(runtime, told(progress), stop.flag());
  if (!prepared) return std::unexpected(failure_of(prepared.error()));
  return {};
}

std::expected<void, setup::Failure> AcpPrerequisites::sign_in(const std::string& runtime,
                                                              const setup::Progress& progress,
                                                              const async::Stop& cancel) {
  const async::Stop stop = cancel;
  auto signed_in = bridge_->sign_in(runtime, told(progress), stop.flag());
  if (!signed_in) return std::unexpected(failure_of(signed_in.error()));
  return {};
}

// ---- Workspace ----

std::optional<std::filesystem::path> CloudWorkspace::lent_folder(const App& app, const std::string& project) {
  // Finds the folder by its project id among those the session lends; no session and no match give
  // the same empty answer.
  if (!app.session) return std::nullopt;
  for (const auto& [folder, lent] : app.session->lending()) {
    if (lent.text() == project) return folder;
  }
  return std::nullopt;
}

std::expected<setup::Destination, std::string> CloudWorkspace::destination(const setup::Bearer& bearer,
                                                                           const setup::Claimed& claimed) {
  // The extra wait is zero: the dial, the greeting and the slack are the whole bound here.
  auto found = exchanged<setup::Destination>(
      *app_, [app = app_, cloud = cloud_, bearer, claimed] {
        return workspace::destination(cloud, bearer, claimed, *app->clock);
      },
      std::chrono::milliseconds(0), cloud_);
  if (!found) return std::unexpected(found.error().what());
  return std::move(*found);
}

std::expected<void, std::string> CloudWorkspace::lend(const setup::Bearer& bearer, const std::string& project) {
  // A project already lent counts as success, so a setup that is resumed or retried passes this
  // step without lending twice.
  if (lent_folder(*app_, project)) return {};
  if (!app_->session) return std::unexpected("this computer is not signed in");
  // Must come before the id is joined to a path below, since it keeps the folder directly under
  // "projects".
  if (!project_form(project)) return std::unexpected(project + " is not a project id");
  const auto& hub = app_->running.hub;
  const auto folder = hub->config.data_dir / "projects" / project;
  std::error_code failed;
  // A folder left by an earlier try is no error; `failed` is set only when the directory can't be
  // made.
  std::filesystem::create_directories(folder, failed);
  if (failed) return std::unexpected(failed.message());
  // The bridge is built with this run's bearer and the cloud's address, so agents started in the
  // lent folder talk to the cloud.
  std::vector<std::shared_ptr<protocol::Bridge>> offered{cloud_acp(hub->config, cloud_, bearer)};
  auto lent = app_->session->lend(cloud_, folder, protocol::ProjectId(project), hub->config.data_dir,
                                  std::move(offered), hub->before_start());
  if (!lent) return std::unexpected(lent.error().what());
  return {};
}

// Sends one batch with a single BindAgent operation, placing the claimed binding on the claimed
// canvas, and waits for the cloud's word on it.
std::expected<void, std::string> CloudWorkspace::bind(const setup::Bearer& bearer, const setup::Claimed& claimed) {
  protocol::client::ApplyOps apply{
      .project = protocol::ProjectId(claimed.project),
      .ops = {protocol::WorkspaceOp{protocol::ops::BindAgent{.id = protocol::BindingId(claimed.binding),
                                                            .canvas = protocol::ObjectId(claimed.canvas)}}},
      .batch = protocol::BatchId(setup_batch(claimed.binding))};
  // kBindWait is given twice: inside, it limits the wait for the answer; outside, it is one part
  // of the longer time this thread waits.
  auto said = exchanged<workspace::Said>(
      *app_, [app = app_, cloud = cloud_, bearer, apply = std::move(apply), project = claimed.project] {
        return workspace::say(cloud, bearer, protocol::ClientMessage{apply}, protocol::ProjectId(project), kBindWait,
                              *app->clock);
      },
      kBindWait, cloud_);
  if (!said) return std::unexpected(said.error().what());
  // The exchange itself worked here, but the cloud said no; its own words become the error.
  if (said->refusal) return std::unexpected(*said->refusal);
  return {};
}

// Needs the project lent and this computer's machine identity known before it can ask for a
// session. Until both hold, it returns the `plugging` refusal without contacting the cloud, so the
// caller can tell "not yet" from a real refusal.
std::expected<void, setup::StartRefusal> CloudWorkspace::start(const setup::Bearer& bearer,
                                                               const setup::Claimed& claimed) {
  const setup::StartRefusal plugging{setup::StartRefusal::Kind::plugging,
                                     "this computer is still plugging into the project"};
  const auto data_dir = app_->running.hub->config.data_dir;
  const auto folder = lent_folder(*app_, claimed.project);
  if (!folder) return std::unexpected(plugging);
  // The identity is looked up for this cloud and this folder together, so the session is asked for
  // on the machine that lends the project.
  const auto machine = plug::daemon::machine_identity(data_dir, cloud_, *folder);
  if (!machine) return std::unexpected(plugging);
  protocol::client::SpawnSession spawn{.project = protocol::ProjectId(claimed.project),
                                       .canvas = protocol::ObjectId(claimed.canvas),
                                       .binding = protocol::BindingId(claimed.binding),
                                       .runtime = protocol::RuntimeId(claimed.runtime),
                                       .bridge = std::nullopt,
                                       .machine = *machine};
  auto said = exchanged<workspace::Said>(
      *app_, [app = app_, cloud = cloud_, bearer, spawn = std::move(spawn)] {
        return workspace::say(cloud, bearer, protocol::ClientMessage{spawn}, spawn.project, kStartWait, *app->clock);
      },
      kStartWait, cloud_);
  if (!said) return std::unexpected(setup::StartRefusal{setup::StartRefusal::Kind::other, said.error().what()});
  // A refusal by the cloud is read into its kind, while a failed exchange above is always `other`.
  if (said->refusal) return std::unexpected(setup::read_start_refusal(*said->refusal));
  return {};
}

// ---- Shell ----

void SetupShell::show(setup::View view) {
  // The check and the write share one lock. Otherwise a newer run could begin between them and
  // have its view replaced by this one's.
  std::lock_guard lock(app_->setup_lock);
  if (!app_->setup.about(attempt_, run_)) return;
  app_->setup.view = std::move(view);
}

// A run hands window work to the main thread only while it is the current
// run, and the work is dropped there, where runs are begun, if another run
// began since; the run's own end in between does not drop it.
void SetupShell::open_browser(const std::string& address) {
  if (!is_current(*app_, attempt_, run_)) return;
  app_->platform.on_main([app = app_, attempt = attempt_, run = run_, address] {
    // Asked again because time passes between queueing and running. Runs are begun on the main
    // thread as well, so none can begin between this check and the opening.
    if (!none_begun_since(*app, attempt, run)) return;
    if (auto opened = app->platform.open_address(address); !opened) {
      logger().error("the browser could not be opened err={}", opened.error().message);
    }
  });
}

void SetupShell::finished(const setup::Claimed& claimed, const setup::Bearer& bearer) {
  if (!is_current(*app_, attempt_, run_)) return;
  app_->platform.on_main([app = app_, cloud = cloud_, attempt = attempt_, run = run_, claimed, bearer] {
    if (!none_begun_since(*app, attempt, run)) return;
    // The setup window closes whichever surface was claimed; only a desktop claim goes on to open
    // the canvas here.
    if (app->platform.has_window("setup")) (void)app->platform.close("setup");
    if (claimed.surface != setup::Surface::desktop) return;
    if (auto opened = open_cloud(*app, cloud, bearer.text(), claimed); !opened) {
      logger().error("the canvas could not be opened err={}", opened.error().message);
    }
  });
}

}  // namespace corvane::app::shell
