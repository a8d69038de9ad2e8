// `Identity`: one MCP client's agent session as the serving side sees it —
// the session the tools speak for, the runtime word (the client's own name
// once it has introduced itself), and the session start and end the host is
// told. Owned by the stdio server's process and by each session of the HTTP
// endpoint; it is itself the tools' `Authoring`.
//
// Safe to share across threads: the runtime word and the prepared start sit
// behind their own locks, held only to copy or replace them, never across a
// call to the host; `told` only goes from false to true. `tell` and `end`
// block the calling thread on the host (with the tools' client's retries):
// callers on an event loop run them on a blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "corvane/mcp_tools/authoring.hpp"
#include "corvane/mcp_tools/client.hpp"
#include "corvane/mcp_tools/speaker.hpp"
#include "corvane/mcp_tools/tools/host.hpp"
#include "corvane/protocol/agent.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::adapter_mcp {

// What an MCP client says of itself at initialisation.
using mcp_tools::dispatch::ClientInfo;

namespace identity {

// 16 lowercase hexadecimal digits of a fresh unpredictable 64-bit number.
std::string mint();
// `number` as exactly 16 lowercase hexadecimal digits, leading zeros kept.
std::string digits(std::uint64_t number);

}  // namespace identity

class Identity final : public mcp_tools::Authoring {
 public:
  // The session prefixes of the serving side.
  static constexpr std::string_view mcp_prefix = "ses_mcp_";
  static constexpr std::string_view detached_prefix = "ses_detached_";

  // A session this identity owns (it announces, tells and ends it), or, with
  // `borrowed`, one it only speaks for (it never sends anything).
  Identity(std::string session, mcp_tools::tools::Host host, bool borrowed);

  // The identity of one session of the HTTP transport: "ses_mcp_{id}".
  static std::shared_ptr<Identity> for_transport(std::string_view transport_id, mcp_tools::tools::Host host);
  // A borrowed identity for callers tied to no session: "ses_detached_" and
  // fresh digits.
  static std::shared_ptr<Identity> detached(mcp_tools::tools::Host host);

  // Sleeps between the retries of its host calls (tests record them). Set
  // before the identity is shared.
  void set_pause(mcp_tools::HostClient::Pause pause) { pause_ = std::move(pause); }

  const std::string& session_id() const { return session_; }
  bool borrowed() const { return borrowed_; }
  bool told() const { return told_.load(); }

  // The tools' client for this session and the runtime word as it is now.
  mcp_tools::HostClient client() const;

  // The client introduced itself: its name becomes the runtime word and,
  // unless borrowed, the session start is prepared (a fresh batch, the time
  // now), replacing any earlier one. `origin` is the working directory.
  void announce(const ClientInfo& client, const std::optional<std::string>& origin);
  // Sends the prepared session start unless it was heard already; a start
  // the host did not hear is sent again, with the same batch and time, by the
  // next `tell`. Never fails.
  void tell();
  // Sends the session end with `reason`, once the start was heard; one try
  // of the client (with its retries), never again. Never fails.
  void end(const std::string& reason);

  // As the tools' author.
  std::string session() override { return session_; }
  std::string runtime() override;

 private:
  struct Announcement {
    protocol::BatchId batch;
    protocol::Timestamp at;
    protocol::AgentEventKind event;
  };

  const std::string session_;
  const mcp_tools::tools::Host host_;
  const bool borrowed_;
  mcp_tools::HostClient::Pause pause_;  // empty: the client's own sleep
  mutable std::shared_mutex runtime_mutex_;
  std::string runtime_ = "mcp";  // guarded by runtime_mutex_
  mutable std::shared_mutex announce_mutex_;
  std::optional<Announcement> announcement_;  // guarded by announce_mutex_
  std::atomic<bool> told_{false};
};

}  // namespace corvane::adapter_mcp
