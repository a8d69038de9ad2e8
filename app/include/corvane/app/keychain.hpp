// The bearer store of the desktop program: the Secret Service of the person's session
// (gnome-keyring, KWallet's service and the like), reached over D-Bus on a connection of
// each call's own, never GLib's shared one: a call that ran out of time leaves nothing
// behind that the next call would meet, and the next one asks the bus afresh.
//
// One item per router address: the attributes "service" (`kService`), "account" (the
// router address exactly as the router client holds it) and "xdg:schema"
// ("dev.corvane.Bearer"), the bearer as its secret. Storing
// again replaces the item's secret; no second item is made. Nothing is ever written
// anywhere else: without a Secret Service, keeping fails and says so.
//
// Every call runs under a time limit: the service's answers within the call limit, and a
// person's answer to a prompt the service shows (the password of a locked keyring) within
// the prompt limit, which is a person's time. A call that runs out of it is cancelled and
// counts as the keychain refusing; a prompt still showing then is left to the person (its
// dialog only unlocks the keyring), never dismissed. A call talks on a thread of its own
// and blocks the calling thread until it ends, its limits and a second at most; a thread
// that cannot be started is a refusal too. Stateless apart from its limits; safe on any
// thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "corvane/app/bearer.hpp"

namespace corvane::app::bearer {

class Keychain final : public Bearers {
 public:
  // The service attribute of every item: the desktop program's application id.
  static constexpr std::string_view kService = "dev.corvane.Corvane";

  static constexpr std::chrono::seconds kCallLimit{10};
  static constexpr std::chrono::minutes kPromptLimit{5};

  explicit Keychain(std::chrono::milliseconds limit = kCallLimit, std::chrono::milliseconds prompt_limit = kPromptLimit)
      : limit_(limit), prompt_limit_(prompt_limit) {}

  std::expected<void, BearerError> keep(std::string_view router, const Bearer& bearer) override;
  std::optional<Bearer> read(std::string_view router) override;
  std::expected<void, BearerError> forget(std::string_view router) override;

 private:
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds prompt_limit_;
};

}  // namespace corvane::app::bearer
