// The plug endpoint, GET /v0/machines/plug: where another computer's plug lends
// one folder and its agent bridges to this host over a WebSocket. Each
// connection is one plug session, running on its connection's task: it admits
// the machine on the plug's hello ("plugged" or "refused"), then carries the
// hub's numbered asks to the machine and its answers back, hands its file
// changes and bridge events to the hub, and withdraws the machine when the
// connection ends.
#pragma once

#include <memory>

#include "corvane/host/server/routes.hpp"

namespace corvane::host {
class Hub;
}

namespace corvane::host::server {

// Adds the endpoint to `routes`. The token is checked (bearer header or the
// `token` query parameter) before the switch; a plain request gets the
// server's own refusal of a WebSocket path.
void add_plug_endpoint(Routes& routes, std::shared_ptr<Hub> hub);

}  // namespace corvane::host::server
