/*
 * Speaks to the host for one MCP session: it makes the session's identifier, builds the client
 * that calls the host under it, and reports the session's start and end. The order is `announce`,
 * `tell`, `end`: announcing just stores the start, telling sends it, and the end goes out only if
 * the start got through. A borrowed identity takes on the client's name as its runtime word but
 * sends neither event.
 */
#include "corvane/adapter_mcp/identity.hpp"

#include <mutex>
#include <random>

#include "corvane/log/log.hpp"

namespace corvane::adapter_mcp {
namespace {

spdlog::logger& identity_log() { return log::target("corvane_adapter_mcp::identity"); }

}  // namespace

namespace identity {

// Fills from the right and keeps leading zeros, so the length is fixed: 0x2a gives
// "000000000000002a".
std::string digits(std::uint64_t number) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = hex[number & 0xf];
    number >>= 4;
  }
  return out;
}

std::string mint() {
  // The system's own source: unpredictable, drawn anew for every identifier.
  thread_local std::random_device source;
  const std::uint64_t high = source();
  const std::uint64_t low = source();
  return digits((high << 32) | (low & 0xffffffffu));
}

}  // namespace identity

Identity::Identity(std::string session, mcp_tools::tools::Host host, bool borrowed)
    : session_(std::move(session)), host_(std::move(host)), borrowed_(borrowed) {}

std::shared_ptr<Identity> Identity::for_transport(std::string_view transport_id, mcp_tools::tools::Host host) {
  return std::make_shared<Identity>(std::string(mcp_prefix) + std::string(transport_id), std::move(host), false);
}

std::shared_ptr<Identity> Identity::detached(mcp_tools::tools::Host host) {
  return std::make_shared<Identity>(std::string(detached_prefix) + identity::mint(), std::move(host), true);
}

std::string Identity::runtime() {
  std::shared_lock lock(runtime_mutex_);
  return runtime_;
}

mcp_tools::HostClient Identity::client() const {
  std::string word;
  {
    std::shared_lock lock(runtime_mutex_);
    word = runtime_;
  }
  auto client = mcp_tools::HostClient::for_tools(host_.base_url, session_, std::move(word), host_.token);
  return pause_ ? client.with_pause(pause_) : client;
}

void Identity::announce(const ClientInfo& client, const std::optional<std::string>& origin) {
  {
    std::unique_lock lock(runtime_mutex_);
    runtime_ = client.name;
  }
  if (borrowed_) return;
  protocol::AgentEventKind event = protocol::AgentEventKind::SessionStarted{
      .runtime = protocol::RuntimeId(client.name),
      .origin = origin,
      .label = client.name + " " + client.version,
      .capabilities = protocol::Capabilities::none(),
  };
  // Batch id and time are drawn once here and stored, so every later try of `tell` sends the same
  // event under the same id, with the time the session really started.
  auto batch = protocol::BatchId::mint();
  auto at = protocol::Timestamp::now();
  std::unique_lock lock(announce_mutex_);
  announcement_ = Announcement{std::move(batch), std::move(at), std::move(event)};
}

void Identity::tell() {
  if (borrowed_ || told_.load()) return;
  std::optional<Announcement> start;
  {
    std::shared_lock lock(announce_mutex_);
    start = announcement_;
  }
  if (!start) return;
  if (auto sent = client().send_event(start->event, start->batch, start->at); !sent) {
    identity_log().debug("the host has not heard this session start yet err={}", sent.error().message());
    return;
  }
  // Set after a successful send and not before, so a failed try leaves the next `tell` free to
  // send again, and `end` stays silent about a start the host never confirmed.
  told_.store(true);
}

void Identity::end(const std::string& reason) {
  if (borrowed_ || !told_.load()) return;
  const protocol::AgentEventKind event = protocol::AgentEventKind::SessionEnded{reason};
  if (auto sent = client().send_event(event, protocol::BatchId::mint(), protocol::Timestamp::now()); !sent) {
    identity_log().debug("the host did not hear this session end err={}", sent.error().message());
  }
}

}  // namespace corvane::adapter_mcp
