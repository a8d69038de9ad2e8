// The project an agent request is about, chosen by the host core under the host lock.
#include "corvane/host/hub.hpp"
#include "corvane/host/server/canvas.hpp"
#include "corvane/host_core/agent_rules.hpp"

namespace corvane::host::server {

boost::asio::awaitable<std::expected<protocol::ProjectId, ApiError>> project_for(Hub& hub,
                                                                                const protocol::AdapterHello& hello) {
  std::expected<protocol::ProjectId, host_core::Refusal> chosen;
  {
    auto host = co_await hub.lock_host();
    chosen = host_core::routes::project_for(*host, hello);
  }
  if (!chosen) co_return std::unexpected(ApiError::of(chosen.error().message, chosen.error().status));
  co_return std::move(*chosen);
}

}  // namespace corvane::host::server
