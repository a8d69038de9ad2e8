// What the hub's route families share: answers in JSON, refusals, the
// strict query reader.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane/core/error.hpp"
#include "corvane/host/server/routes.hpp"
#include "corvane/host_core/agent_rules.hpp"
#include "corvane/json/json.hpp"
#include "corvane/protocol/views.hpp"

namespace corvane::host::server::kit {

// The refusal's sentence as {"error": ...} with its status (500 outside 100..=999).
Response refused(const host_core::Refusal& refusal);
Response refused(const core::StoreError& error);
// 500 for bytes the host could not put in its blob folder: the system's
// reason, without the host's own paths, which are no client's business.
Response unstored(const core::IoError& error);

// 200 with the value as JSON.
template <class T>
Response answer(const T& value) {
  return Response::json(200, json::to_text(value));
}

// 200 with a file view as JSON, written into room made for it at once and
// taking the view's text with it: a large view is held about twice while it
// is written, once after.
Response answer_view(protocol::FileView view);

// 200 {"ok":true}.
Response ok();

// Completes never: the side of a race that has nothing to wait for. Ends
// only when cancelled.
boost::asio::awaitable<void> never();

// The project the path names ({project}), or the refusal of an id no caller
// may name (400).
std::expected<protocol::ProjectId, Response> project_param(const Request& request);

// A query read strictly: every parameter at most once, keys and values
// decoded as a form's fields ("+" a space, then percent escapes), numbers as
// numbers.
// Unknown parameters are ignored. Failures are the server's plain-text 400.
class Query {
 public:
  static std::expected<Query, Response> read(const Request& request);

  std::optional<std::string> text(std::string_view name) const;
  // A required text parameter.
  std::expected<std::string, Response> required(std::string_view name) const;
  // Decimal digits only.
  std::expected<std::optional<std::uint64_t>, Response> unsigned_number(std::string_view name) const;
  // Decimal digits, optionally after one "-".
  std::expected<std::optional<std::int64_t>, Response> signed_number(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> params_;
};

}  // namespace corvane::host::server::kit
