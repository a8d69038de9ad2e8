// The desktop's signed-in session: which router it belongs to, which store keeps its
// bearer, the bearer it holds now, and the folders lent to cloud projects during this run.
// One per run of the program, made at start-up when a router address is configured.
//
// A folder is lent by running the machine plug of the command line inside this program,
// on a thread of its own, into the cloud host with the held bearer. A lent folder stays
// recorded while its plug runs; a plug that ends (the cloud refused the folder, or the
// program stops it) takes its record with it, so the folder can be lent again.
//
// It is the desktop's side of the setup's `Account` contract. A bearer is held only once
// the store has kept it, so a bearer that is held has always been stored, and a store that
// refuses leaves the session as it was. Nothing signs out.
//
// Shared between threads by reference; every operation is safe on any thread. Each lock
// guards one field and is held only for a copy or a replacement, never across the store's
// calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/app/bearer.hpp"
#include "corvane/app/device_flow.hpp"
#include "corvane/app/setup_contracts.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/protocol/bridge.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::plug::daemon {
class Stop;
}

namespace corvane::app::account {

// One folder lent to a cloud project, and what stops its plug.
struct Lent {
  std::filesystem::path folder;  // canonical, the record's key
  protocol::ProjectId project;
  std::shared_ptr<plug::daemon::Stop> task;
};

// Why a lend was refused.
struct LendError {
  enum class Kind { not_a_folder, unfit_cloud, signed_out, not_started };

  Kind kind = Kind::not_a_folder;
  // not_a_folder: the folder as the caller passed it; unfit_cloud: why the cloud address
  // takes no bearer; not_started: why the plug's thread could not start.
  std::string text;

  // "{} is not a folder on this machine", the cloud's reason, "no account is signed in",
  // "the folder's plug could not be started: {}".
  std::string what() const;
  friend bool operator==(const LendError&, const LendError&) = default;
};

// Makes sure a runtime's integration is registered before a session of it starts (the
// plug's hook): success, or the failure's text.
using BeforeStart = std::function<std::expected<void, std::string>(const protocol::RuntimeId&)>;

// Who is signed in: this session records nothing of the person, so there is never any.
struct Details {
  std::string name;
};

// How long a session that is let go of waits for its plugs to end.
inline constexpr std::chrono::milliseconds kLendingBound{5'000};

class Session final : public setup::Account {
 public:
  // Holds what `bearers` keeps for the router's address, or nothing when it keeps nothing
  // readable; never fails. The device flow's pauses run on `clock`, which must outlive the
  // session.
  static std::unique_ptr<Session> resume(device_flow::Router router, std::shared_ptr<bearer::Bearers> bearers,
                                         const async::Clock& clock);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Ends the lending as `end_lending` does, within `kLendingBound`: no plug
  // runs on with the bearer of a session let go of.
  ~Session() override;

  const device_flow::Router& router() const { return router_; }

  // Stores `bearer` for the router, and only then holds it in place of the one held before.
  // On failure the bearer held before stays.
  std::expected<void, bearer::BearerError> keep(bearer::Bearer bearer);

  std::optional<bearer::Bearer> bearer() const override;
  bool signed_in() const;
  std::optional<Details> account() const { return std::nullopt; }
  // The lent folders with their projects, in folder order.
  std::vector<std::pair<std::filesystem::path, protocol::ProjectId>> lending() const;

  // Lends `folder` to the cloud project `project` of the cloud host at `cloud`: the plug,
  // given `bridges` and `before_start`, keeps this computer's identity for the folder in
  // `data_dir`. A folder lent already (under any path that resolves to it) is left as it
  // is. Checks, then returns once the plug's thread has started; what goes wrong after
  // that is logged as "the folder stopped being lent", and the record goes. The check of
  // what is lent and the record of the new lend are one step.
  std::expected<void, LendError> lend(std::string_view cloud, const std::filesystem::path& folder,
                                      protocol::ProjectId project, std::filesystem::path data_dir,
                                      std::vector<std::shared_ptr<protocol::Bridge>> bridges, BeforeStart before_start);

  // Stops every lent folder's plug, as the termination signal stops the command line's,
  // and waits at most `bound` for them to end; false when one still runs. For the
  // program's end.
  bool end_lending(std::chrono::milliseconds bound);

  // The device-flow sign-in against the router, stopped by `stop` (`device_flow::sign_in`);
  // the bearer it yields is kept before it is returned. A store that refuses fails it with
  // "the sign-in could not be kept: {}".
  std::expected<bearer::Bearer, device_flow::SignInError> sign_in(setup::Waiting& waiting,
                                                                  const async::Stop& stop) override;

 private:
  Session(device_flow::Router router, std::shared_ptr<bearer::Bearers> bearers, const async::Clock& clock)
      : router_(std::move(router)), bearers_(std::move(bearers)), clock_(clock) {}

  device_flow::Router router_;
  std::shared_ptr<bearer::Bearers> bearers_;
  const async::Clock& clock_;
  mutable std::mutex held_;  // "the held bearer"
  std::optional<bearer::Bearer> bearer_;  // guarded by held_
  // The lent folders, shared with their plugs' threads, which outlive nothing of the
  // session but this.
  struct LentFolders {
    std::mutex lock;  // "the lent folders"
    std::map<std::filesystem::path, Lent> lent;  // guarded by lock
    std::size_t running = 0;                      // plugs' threads not ended; guarded by lock
    std::condition_variable ended;                // told when `running` falls
  };
  std::shared_ptr<LentFolders> lent_ = std::make_shared<LentFolders>();
};

}  // namespace corvane::app::account
