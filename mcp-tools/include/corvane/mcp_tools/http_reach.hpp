// `HttpReach`: the tools' reach over HTTP. Each operation builds a fresh
// tools' client (15 s per request, 2 s to connect, three tries) for the
// caller's `Speaking`, makes its one call and drops it: nothing is pooled or
// cached between operations. Holds only the host's address; any number of
// operations may run at once on different threads.
#pragma once

#include "corvane/mcp_tools/client.hpp"
#include "corvane/mcp_tools/reach.hpp"
#include "corvane/mcp_tools/tools/host.hpp"

namespace corvane::mcp_tools {

class HttpReach final : public Reach {
 public:
  explicit HttpReach(tools::Host host) : host_(std::move(host)) {}
  // The same, sleeping between tries through `pause` (tests record them).
  HttpReach(tools::Host host, HostClient::Pause pause) : host_(std::move(host)), pause_(std::move(pause)) {}

  const tools::Host& host() const { return host_; }

  // The client of one operation, with CORVANE_PROJECT read now.
  HostClient client(const Speaking& speaking) const;

  HostResult<protocol::AgentReadView> read(const Speaking& speaking,
                                           const std::vector<protocol::ObjectId>& detail) const override;
  HostResult<protocol::BlobRef> put_blob(const Speaking& speaking, const std::string& media_type,
                                         const protocol::BlobSource& source) const override;
  HostResult<void> apply_ops(const Speaking& speaking, const std::vector<protocol::WorkspaceOp>& ops) const override;
  HostResult<protocol::AgentAskAccepted> ask(const Speaking& speaking, const protocol::AgentAsk& ask,
                                             const protocol::ObjectId& object,
                                             const std::optional<protocol::PlacementRequest>& placement) const override;
  HostResult<std::optional<protocol::IntentBatch>> take_intents(const Speaking& speaking) const override;
  HostResult<void> ack_intents(const Speaking& speaking, const protocol::ClaimId& claim) const override;
  HostResult<protocol::AgentAskAnswer> await_answer(const Speaking& speaking, const protocol::ObjectId& object,
                                                    std::chrono::nanoseconds wait) const override;

 private:
  tools::Host host_;
  HostClient::Pause pause_;  // empty: the client's own sleep
};

}  // namespace corvane::mcp_tools
