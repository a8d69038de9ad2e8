/*
 * Talks to the router about setup attempts over HTTP: looking one up, claiming it and completing
 * it. Each call builds an address under the base, sends it through `exchange`, and lets
 * `read_answer` turn the result into a value or an AttemptError. No answer, a status other than a
 * success, and a success whose body cannot be read thus become distinct errors in one place.
 */
#include "corvane/app/attempts.hpp"

#include <optional>
#include <string>
#include <utility>

#include "corvane/http/address.hpp"
#include "corvane/http/client.hpp"
#include "corvane/json/json.hpp"
#include "cloud_request.hpp"

namespace corvane::app::attempts {

namespace {

struct CompleteBody {
  protocol::SessionId session;
};
struct AttemptRefusal {
  std::string error;
};

}  // namespace
}  // namespace corvane::app::attempts

namespace corvane::json {
// Tells the JSON layer how to write the body; it has to be declared before `complete` uses it.
template <>
struct Record<app::attempts::CompleteBody> {
  using T = app::attempts::CompleteBody;
  static constexpr std::string_view name = "CompleteBody";
  static constexpr auto members = Table{required("session", &T::session)};
};
template <>
struct Record<app::attempts::AttemptRefusal> {
  using T = app::attempts::AttemptRefusal;
  static constexpr std::string_view name = "AttemptRefusal";
  static constexpr auto members = Table{required("error", &T::error)};
};
}  // namespace corvane::json

namespace corvane::app::attempts {

namespace {

using setup::AttemptError;

// An answer of any status, its body empty when it could not be read; or the transport's
// explanation of why there was none.
std::expected<http::Answer, std::string> exchange(http::Method method, const std::string& address,
                                                  const setup::Bearer* bearer, const std::string& body,
                                                  std::chrono::milliseconds limit) {
  http::Request request;
  request.method = method;
  request.address = address;
  request.headers.push_back({"accept", "application/json"});
  if (method == http::Method::post) request.headers.push_back({"content-type", "application/json"});
  // A null bearer sends the request without authorization, as `face` does; claiming and completing
  // both pass one.
  if (bearer) request.headers.push_back({"authorization", "Bearer " + bearer->text()});
  request.body = body;
  auto heard = cloud_request::exchange(request, limit);
  if (!heard) return std::unexpected(std::move(heard.error()));
  // Only the answer goes on. If its body could not be read, the status is still there for
  // `read_answer` to judge.
  return std::move(heard->answer);
}

// Steps 4 and 5 of reading an answer: what a status other than a success says.
AttemptError refusal_of(const http::Answer& answer) {
  // These four statuses settle the error by number alone, and their bodies are not looked at.
  switch (answer.status) {
    case 403: return AttemptError::of(AttemptError::Kind::guest);
    case 404: return AttemptError::of(AttemptError::Kind::not_found);
    case 409: return AttemptError::of(AttemptError::Kind::other_computer);
    case 410: return AttemptError::of(AttemptError::Kind::expired);
    default: break;
  }
  // Other statuses use the router's own words when the body has a non-empty error. Otherwise the
  // number has to do: a 500 with an empty body gives "the router answered 500".
  auto refused = json::from_text<AttemptRefusal>(answer.body);
  if (refused && !refused->error.empty()) return AttemptError::refused(std::move(refused->error));
  return AttemptError::refused("the router answered " + std::to_string(answer.status));
}

// An answer read as `T` (a success) or as the error it stands for.
template <class T>
std::expected<T, AttemptError> read_answer(std::expected<http::Answer, std::string> heard) {
  // The order matters: the status is judged before the body is parsed as `T`, since a refusal has
  // a different shape.
  if (!heard) return std::unexpected(AttemptError::unreachable(std::move(heard.error())));
  if (!heard->success()) return std::unexpected(refusal_of(*heard));
  auto read = json::from_text<T>(heard->body);
  if (!read) return std::unexpected(AttemptError::refused("the router's answer was not an attempt: " + read.error().located()));
  return std::move(*read);
}

}  // namespace

// Trailing slashes go because the paths added later begin with one; a base ending in "//" would
// otherwise give "///api".
RouterAttempts RouterAttempts::at(std::string_view address, std::chrono::milliseconds limit) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return RouterAttempts(std::string(address), limit);
}

std::expected<setup::AttemptFace, AttemptError> RouterAttempts::face(const std::string& attempt) {
  // The attempt is text from the caller, so it is turned into a single path segment before it
  // joins the address.
  const std::string address = base_ + "/api/setup/attempts/" + http::path_segment(attempt);
  return read_answer<setup::AttemptFace>(exchange(http::Method::get, address, nullptr, {}, limit_));
}

std::expected<setup::Claimed, AttemptError> RouterAttempts::claim(const std::string& attempt,
                                                                  const setup::Bearer& bearer) {
  const std::string address = base_ + "/api/setup/attempts/" + http::path_segment(attempt) + "/claim";
  // Claiming has nothing to say beyond the address and the bearer, so the body is an empty JSON
  // object to match the content type.
  return read_answer<setup::Claimed>(exchange(http::Method::post, address, &bearer, "{}", limit_));
}

std::expected<void, AttemptError> RouterAttempts::complete(const std::string& attempt, const setup::Bearer& bearer,
                                                           const setup::SessionId& session) {
  const std::string address = base_ + "/api/setup/attempts/" + http::path_segment(attempt) + "/complete";
  const std::string body = json::to_text(CompleteBody{session});
  // Read as a general JSON value because nothing in the answer is used. A success whose body does
  // not parse is still reported as an error.
  auto read = read_answer<json::Value>(exchange(http::Method::post, address, &bearer, body, limit_));
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

}  // namespace corvane::app::attempts
