// The cloud account's bearer token and the store that keeps it across launches.
//
// `Bearer` is a secret: it goes only into the store, the `authorization` header and the
// hello of cloud connections, and the lend link. It has no JSON form, no stream output
// and no debug form, so it cannot slip into a log or an error text by accident. A plain
// value; safe to share across threads.
//
// `Bearers` is the store's contract, one bearer per router address; `Keychain`
// (keychain.hpp) is the one the desktop program uses.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::app::bearer {

class Bearer {
 public:
  explicit Bearer(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  friend bool operator==(const Bearer&, const Bearer&) = default;

 private:
  std::string text_;
};

// Why the store would not keep or forget a bearer; shown as "the keychain refused: {}"
// with the store's explanation.
struct BearerError {
  std::string explanation;

  std::string what() const { return "the keychain refused: " + explanation; }
  friend bool operator==(const BearerError&, const BearerError&) = default;
};

// Safe to call from any thread.
class Bearers {
 public:
  virtual ~Bearers() = default;

  // Stores `bearer` for `router`, replacing any earlier one.
  virtual std::expected<void, BearerError> keep(std::string_view router, const Bearer& bearer) = 0;
  // The bearer stored for `router`; none when there is none or it cannot be read.
  virtual std::optional<Bearer> read(std::string_view router) = 0;
  // Removes the bearer stored for `router`; none stored counts as success.
  virtual std::expected<void, BearerError> forget(std::string_view router) = 0;
};

}  // namespace corvane::app::bearer
