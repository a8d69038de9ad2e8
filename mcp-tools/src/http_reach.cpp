/*
 * Forwards each tool operation to the host over a client built for that one call. The public
 * methods share a path: client() combines the stored address and token with the caller's session
 * and runtime, the matching client method runs, and its HostResult goes back untouched, so
 * failures are left to the caller. No client is kept between calls, and the methods are const, so
 * one HttpReach can serve several speakers.
 */
#include "corvane/mcp_tools/http_reach.hpp"

namespace corvane::mcp_tools {

// The session and runtime come from the speaker on each call, while the address and token stay
// fixed in host_. Without a pause_ the client keeps whatever for_tools gave it.
HostClient HttpReach::client(const Speaking& speaking) const {
  auto client = HostClient::for_tools(host_.base_url, speaking.session, speaking.runtime, host_.token);
  if (pause_) return client.with_pause(pause_);
  return client;
}

HostResult<protocol::AgentReadView> HttpReach::read(const Speaking& speaking,
                                                    const std::vector<protocol::ObjectId>& detail) const {
  return client(speaking).read(detail);
}

HostResult<protocol::BlobRef> HttpReach::put_blob(const Speaking& speaking, const std::string& media_type,
                                                  const protocol::BlobSource& source) const {
  return client(speaking).put_blob(media_type, source);
}

HostResult<void> HttpReach::apply_ops(const Speaking& speaking, const std::vector<protocol::WorkspaceOp>& ops) const {
  return client(speaking).apply_ops(ops);
}

HostResult<protocol::AgentAskAccepted> HttpReach::ask(const Speaking& speaking, const protocol::AgentAsk& ask,
                                                      const protocol::ObjectId& object,
                                                      const std::optional<protocol::PlacementRequest>& placement) const {
  return client(speaking).ask(ask, object, placement);
}

HostResult<std::optional<protocol::IntentBatch>> HttpReach::take_intents(const Speaking& speaking) const {
  return client(speaking).take_intents();
}

HostResult<void> HttpReach::ack_intents(const Speaking& speaking, const protocol::ClaimId& claim) const {
  return client(speaking).ack_intents(claim);
}

HostResult<protocol::AgentAskAnswer> HttpReach::await_answer(const Speaking& speaking, const protocol::ObjectId& object,
                                                             std::chrono::nanoseconds wait) const {
  return client(speaking).await_answer(object, wait);
}

}  // namespace corvane::mcp_tools
