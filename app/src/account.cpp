/*
 * Holds a router's sign-in for the running program, with a copy in memory in front of a persistent
 * store. A session starts from what the store has for the router's base address, and a later
 * sign-in passes through `keep`, which updates the store and then the copy. Readers take only the
 * short lock on that copy.
 */
#include "corvane/app/account.hpp"

#include <utility>

namespace corvane::app::account {

std::unique_ptr<Session> Session::resume(device_flow::Router router, std::shared_ptr<bearer::Bearers> bearers,
                                         const async::Clock& clock) {
  std::unique_ptr<Session> session(new Session(std::move(router), std::move(bearers), clock));
  // No lock is needed yet, since no one else has the session before it is returned.
  session->bearer_ = session->bearers_->read(session->router_.base());
  return session;
}

std::expected<void, bearer::BearerError> Session::keep(bearer::Bearer bearer) {
  // The store first, and without the lock: a slow keychain never holds up readers.
  if (auto kept = bearers_->keep(router_.base(), bearer); !kept) return kept;
  // Reached only after the store accepted the bearer; on a failure the earlier one stays in
  // memory.
  std::lock_guard lock(held_);
  bearer_ = std::move(bearer);
  return {};
}

std::optional<bearer::Bearer> Session::bearer() const {
  std::lock_guard lock(held_);
  return bearer_;
}

bool Session::signed_in() const {
  std::lock_guard lock(held_);
  return bearer_.has_value();
}

std::vector<std::pair<std::filesystem::path, protocol::ProjectId>> Session::lending() const {
  std::lock_guard lock(lent_->lock);
  std::vector<std::pair<std::filesystem::path, protocol::ProjectId>> pairs;
  pairs.reserve(lent_->lent.size());
  for (const auto& [folder, lent] : lent_->lent) pairs.emplace_back(lent.folder, lent.project);
  return pairs;
}

std::expected<bearer::Bearer, device_flow::SignInError> Session::sign_in(setup::Waiting& waiting,
                                                                        const async::Stop& stop) {
  // The run's stop ends a pause, or a request in flight, at once.
  auto signed_in = device_flow::sign_in(router_, waiting, stop, clock_);
  if (!signed_in) return signed_in;
  // A bearer that cannot be stored makes the whole sign-in fail, even though the router granted
  // it.
  if (auto kept = keep(*signed_in); !kept) {
    return std::unexpected(device_flow::SignInError::failed("the sign-in could not be kept: " + kept.error().what()));
  }
  return signed_in;
}

}  // namespace corvane::app::account
