// The desktop's signed-in session: which router it belongs to, which store keeps its
// bearer, the bearer it holds now, and the folders lent to cloud projects during this run.
// One per run of the program, made at start-up when a router address is configured.
//
// It is the desktop's side of the setup's `Account` contract. A bearer is held only once
// the store has kept it, so a bearer that is held has always been stored, and a store that
// refuses leaves the session as it was. Nothing signs out.
//
// Shared between threads by reference; every operation is safe on any thread. Each lock
// guards one field and is held only for a copy or a replacement, never across the store's
// calls.
#pragma once

#include <expected>
#include <filesystem>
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
#include "corvane/protocol/ids.hpp"

namespace corvane::app::account {

// One folder lent to a cloud project.
struct Lent {
  std::filesystem::path folder;  // canonical, the record's key
  protocol::ProjectId project;
};

// Who is signed in: this session records nothing of the person, so there is never any.
struct Details {
  std::string name;
};

class Session final : public setup::Account {
 public:
  // Holds what `bearers` keeps for the router's address, or nothing when it keeps nothing
  // readable; never fails. The device flow's pauses run on `clock`, which must outlive the
  // session.
  static std::unique_ptr<Session> resume(device_flow::Router router, std::shared_ptr<bearer::Bearers> bearers,
                                         const async::Clock& clock);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const device_flow::Router& router() const { return router_; }

  // Stores `bearer` for the router, and only then holds it in place of the one held before.
  // On failure the bearer held before stays.
  std::expected<void, bearer::BearerError> keep(bearer::Bearer bearer);

  std::optional<bearer::Bearer> bearer() const override;
  bool signed_in() const;
  std::optional<Details> account() const { return std::nullopt; }
  // The lent folders with their projects, in folder order.
  std::vector<std::pair<std::filesystem::path, protocol::ProjectId>> lending() const;

  // The device-flow sign-in against the router, stopped by `cancel`; the bearer it yields is
  // kept before it is returned. A store that refuses fails it with "the sign-in could not be
  // kept: {}".
  std::expected<bearer::Bearer, device_flow::SignInError> sign_in(setup::Waiting& waiting,
                                                                  const setup::Cancel& cancel) override;

 private:
  Session(device_flow::Router router, std::shared_ptr<bearer::Bearers> bearers, const async::Clock& clock)
      : router_(std::move(router)), bearers_(std::move(bearers)), clock_(clock) {}

  device_flow::Router router_;
  std::shared_ptr<bearer::Bearers> bearers_;
  const async::Clock& clock_;
  mutable std::mutex held_;  // "the held bearer"
  std::optional<bearer::Bearer> bearer_;  // guarded by held_
  mutable std::mutex lent_lock_;  // "the lent folders"
  std::map<std::filesystem::path, Lent> lent_;  // guarded by lent_lock_
};

}  // namespace corvane::app::account
