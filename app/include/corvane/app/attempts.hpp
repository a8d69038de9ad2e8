// The setup's `Attempts` over the cloud's setup-attempt API: an attempt read, claimed for
// the signed-in account and recorded as complete, under "/api/setup/attempts/" of the
// address it is made for (the cloud host's).
//
// Every request runs under a time limit, goes over https (plain http only to this computer,
// for tests) with the certificate verified against the system's authorities, and never
// retries: the setup's run decides. The attempt id goes into the address percent-encoded.
// Answers of every status are read as the router's word, never as transport errors. A plain
// value whose requests share nothing; safe on any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corvane/app/setup_contracts.hpp"

namespace corvane::app::attempts {

class RouterAttempts final : public setup::Attempts {
 public:
  // `address` with every trailing "/" removed becomes the `base`.
  static RouterAttempts at(std::string_view address, std::chrono::milliseconds limit = std::chrono::seconds(30));

  const std::string& base() const { return base_; }

  // GET "{base}/api/setup/attempts/{attempt}".
  std::expected<setup::AttemptFace, setup::AttemptError> face(const std::string& attempt) override;
  // POST ".../claim" with the bearer, the body {}.
  std::expected<setup::Claimed, setup::AttemptError> claim(const std::string& attempt,
                                                           const setup::Bearer& bearer) override;
  // POST ".../complete" with the bearer, the body {"session": …}.
  std::expected<void, setup::AttemptError> complete(const std::string& attempt, const setup::Bearer& bearer,
                                                    const setup::SessionId& session) override;

 private:
  RouterAttempts(std::string base, std::chrono::milliseconds limit) : base_(std::move(base)), limit_(limit) {}

  std::string base_;
  std::chrono::milliseconds limit_;
};

}  // namespace corvane::app::attempts
