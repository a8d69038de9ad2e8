/*
 * Prepares the connection to the cloud host and lists its projects. `handshake` has `socket_of`
 * turn the host's web address into a WebSocket address, then adds the bearer and the limits. Error
 * text that may quote the address is passed through `redacted` first, so that a bearer typed into
 * it is not shown.
 */
#include "corvane/app/cloud.hpp"

#include <utility>

#include "corvane/app/workspace.hpp"
#include "corvane/file/unicode_text.hpp"

namespace corvane::app::cloud {

namespace {

namespace asio = boost::asio;

}  // namespace

std::string CloudError::what() const {
  if (kind == Kind::unreachable) return "could not reach " + address + ": " + text;
  return text;
}

std::string redacted(std::string text, const bearer::Bearer& bearer) {
  const std::string& secret = bearer.text();
  // An empty string is found at every position, so the loop below would insert markers without
  // end.
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
    // Steps past the marker just written. With a bearer of "red", searching from the same place
    // would find it inside "[redacted]" and never finish.
    at += std::string_view("[redacted]").size();
  }
  return text;
}

std::expected<websocket::Address, CloudError> socket_of(std::string_view address) {
  std::string_view base = file::unicode_text::trim_ascii_white_space(address);
  while (base.ends_with('/')) base.remove_suffix(1);
  // Captures `base` by reference, so the message shows it trimmed and without trailing slashes.
  const auto refused = [&] { return std::unexpected(CloudError::failed(std::string(base) + " is not a host's address")); };
  std::string url;
  if (base.starts_with("https://")) {
    url = "wss://" + std::string(base.substr(8)) + "/ws";
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7)) + "/ws";
  } else {
    return refused();
  }
  auto target = websocket::address_of(url);
  if (!target) return refused();
  // Without TLS the bearer would cross the network in the clear, so a plain address passes only
  // when its host is loopback.
  if (!target->secure && !websocket::is_loopback(target->host)) {
    return std::unexpected(
        CloudError::failed(std::string(base) + " is not an https address, and plain http goes only to this computer"));
  }
  return std::move(*target);
}

std::expected<websocket::Request, CloudError> handshake(std::string_view address, const bearer::Bearer& bearer) {
  auto target = socket_of(address);
  if (!target) return std::unexpected(CloudError::failed(redacted(std::move(target.error().text), bearer)));
  const std::string authorization = "Bearer " + bearer.text();
  // The bearer is checked before it goes into a header, and the error leaves its text out.
  if (!websocket::header_value(authorization)) return std::unexpected(CloudError::failed("the bearer is not a header value"));
  return websocket::Request{.address = std::move(*target),
                            .headers = {{"authorization", authorization}},
                            .user_agent = "corvane-app",
                            .dial_time = kDialBound,
                            .silence = std::chrono::seconds(60),
                            .read_limit = kMessageLimit};
}

// The address and the bearer are taken by value, so the coroutine owns them across suspensions.
// The clock is a reference and must outlive it.
asio::awaitable<std::expected<std::vector<lending::CloudProject>, CloudError>> projects(std::string address,
                                                                                       bearer::Bearer bearer,
                                                                                       async::Clock& clock) {
  auto greeting = co_await workspace::greeted(std::move(address), std::move(bearer), clock);
  if (!greeting) co_return std::unexpected(std::move(greeting.error()));
  std::vector<lending::CloudProject> listed;
  listed.reserve(greeting->snapshots.size());
  for (auto& snapshot : greeting->snapshots) {
    auto& record = snapshot.project_record;
    listed.push_back(lending::CloudProject{.id = std::move(record.id),
                                           .name = record.name.value_or("Untitled"),
                                           .repository = std::move(record.repo)});
  }
  // The records have been moved into the list by now, so the connection is no longer needed and is
  // closed before returning.
  co_await greeting->connection->close();
  co_return listed;
}

}  // namespace corvane::app::cloud
