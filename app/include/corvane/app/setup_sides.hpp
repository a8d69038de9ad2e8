// The desktop program's sides of three of the setup's contracts:
// `AcpPrerequisites` (the agent's runtime made usable and signed in here,
// over an ACP bridge of the run's own), `CloudWorkspace` (where the agent
// goes, the project's folder lent, the agent bound and started, over the
// cloud connection and the account session's lending) and `SetupShell` (the
// setup page's view, the browser, the end of the setup).
//
// `shell::run_setup` makes one of each per run; `setup::run` calls them on
// the run's thread, one at a time. Their network work waits on the host's
// runtime, so they must not be called from one of its threads; anything that
// touches a window is handed to the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane/app/setup_contracts.hpp"

namespace corvane::bridge_acp {
class AcpBridge;
struct PrepareError;
}  // namespace corvane::bridge_acp

namespace corvane::app::shell {

class App;

// How long `say` waits for the workspace's answer.
inline constexpr std::chrono::seconds kBindWait{10};
inline constexpr std::chrono::seconds kStartWait{60};

class AcpPrerequisites final : public setup::Prerequisites {
 public:
  explicit AcpPrerequisites(std::shared_ptr<bridge_acp::AcpBridge> bridge) : bridge_(std::move(bridge)) {}

  std::expected<setup::Readiness, std::string> readiness(const std::string& runtime) override;
  // Each of the bridge's steps is reported as the setup's word one further on:
  // "checking" never comes from here.
  std::expected<void, setup::Failure> prepare(const std::string& runtime, const setup::Progress& progress,
                                              const async::Stop& cancel) override;
  std::expected<void, setup::Failure> sign_in(const std::string& runtime, const setup::Progress& progress,
                                              const async::Stop& cancel) override;

 private:
  std::shared_ptr<bridge_acp::AcpBridge> bridge_;
};

class CloudWorkspace final : public setup::Workspace {
 public:
  CloudWorkspace(std::shared_ptr<App> app, std::string cloud) : app_(std::move(app)), cloud_(std::move(cloud)) {}

  std::expected<setup::Destination, std::string> destination(const setup::Bearer& bearer,
                                                             const setup::Claimed& claimed) override;
  // Lends the host's data directory's "projects/{project}", unless a folder is
  // lent to the project already.
  std::expected<void, std::string> lend(const setup::Bearer& bearer, const std::string& project) override;
  // "apply_ops" with one "bind_agent" of the claimed binding to the claimed
  // canvas, as batch "bch_setup" and the binding without its "bnd_".
  std::expected<void, std::string> bind(const setup::Bearer& bearer, const setup::Claimed& claimed) override;
  // "spawn_session" on the machine the lent folder's plug is known as.
  std::expected<void, setup::StartRefusal> start(const setup::Bearer& bearer, const setup::Claimed& claimed) override;

  // The folder lent to the cloud project `project`, when there is one.
  static std::optional<std::filesystem::path> lent_folder(const App& app, const std::string& project);

 private:
  std::shared_ptr<App> app_;
  std::string cloud_;
};

class SetupShell final : public setup::Shell {
 public:
  // The shell of the run of `attempt` whose stop flag is `run`.
  SetupShell(std::shared_ptr<App> app, std::string cloud, std::string attempt, async::Stop run)
      : app_(std::move(app)), cloud_(std::move(cloud)), attempt_(std::move(attempt)), run_(std::move(run)) {}

  // Replaces the view the setup page reads, while the page is about this
  // run: a run that a newer one superseded, also one of the same attempt,
  // shows nothing more.
  void show(setup::View view) override;
  // Opens the address in the person's browser, from the main thread, while
  // the page is about this run.
  void open_browser(const std::string& address) override;
  // On the main thread, while the page is about this run: the "setup" window
  // asked to close, and with the surface "desktop" the claimed canvas opened
  // in the main window. A superseded run leaves both to the newer one.
  void finished(const setup::Claimed& claimed, const setup::Bearer& bearer) override;

 private:
  std::shared_ptr<App> app_;
  std::string cloud_;
  std::string attempt_;
  async::Stop run_;
};

// The setup's failure for a provisioning error: the stop is the cancelled
// failure, every other error its text.
setup::Failure failure_of(const bridge_acp::PrepareError& error);

// The batch id of the setup's binding message.
std::string setup_batch(std::string_view binding);

}  // namespace corvane::app::shell
