// The agent setup's state machine: one setup attempt taken from its id to a running,
// connected agent. It reads the attempt, makes the agent's runtime usable here, makes sure
// a person is signed in, claims the attempt, finds where the agent goes in the cloud
// workspace, lends the folder, binds and starts the agent, waits until its session is live,
// and records the attempt as complete.
//
// It touches no window, request, keychain or socket itself: everything reaches it through
// the contracts of setup_contracts.hpp. It shows its progress as a `View` through the
// shell and takes the person's answers from `acts`. Transport failures and refusals are
// never retried on their own: the run shows "failed" and waits for the person.
//
// `run` blocks the calling thread until the run ends; every pause is a wait on `clock`
// that the run's stop flag cuts short. It keeps nothing after it returns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corvane/app/acts.hpp"
#include "corvane/app/setup_contracts.hpp"
#include "corvane/async/clock.hpp"

namespace corvane::app::setup {

struct Timings {
  // How long starting the agent is retried while this computer is still plugging in.
  std::chrono::milliseconds start_within = std::chrono::seconds(45);
  // How long the run waits for the started agent's session to become live.
  std::chrono::milliseconds connect_within = std::chrono::seconds(90);
  // The pause between two start tries, and between two session checks.
  std::chrono::milliseconds poll_every = std::chrono::seconds(1);
};

// The contracts of one run, borrowed for it.
struct Contracts {
  Attempts& attempts;
  Account& account;
  Prerequisites& prerequisites;
  Workspace& workspace;
  Shell& shell;
};

Outcome run(const std::string& attempt, const Contracts& contracts, Acts& acts, const async::Stop& cancel,
            const Timings& timings, const async::Clock& clock);

// Sorts a start refusal's text: "sign in to … first" (any letter case, more than ten bytes)
// is `sign_in_first`; one that says no computer is plugged into the project is `plugging`;
// anything else `other`. Each carries the text as it came.
StartRefusal read_start_refusal(std::string_view text);

// The `Waiting` that a run hands the account's sign-in: the code goes on the setup page
// as the "confirm" screen.
class Confirming final : public Waiting {
 public:
  Confirming(Shell& shell, std::string runtime) : shell_(shell), runtime_(std::move(runtime)) {}

  void show(const DeviceCode& code) override;
  void open_browser(const std::string& address) override;

 private:
  Shell& shell_;
  std::string runtime_;
};

}  // namespace corvane::app::setup
