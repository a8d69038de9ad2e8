// The host's routes over the hub, one registration function per family:
// the agent API under /v0/agent/, the file, folder and git views, blob
// upload and download, a project's history, the connection facts, and the
// far host's side of moving a project. Each adds its routes to the
// table the serving loop dispatches to. No Beast here.
#pragma once

#include <memory>

#include "corvane/host/server/routes.hpp"

namespace corvane::host {
class Hub;
}

namespace corvane::host::server {

// POST /v0/agent/{events,commands,ops,ask,read,blobs,intents/claim,intents/ack}
// and the answer long poll GET /v0/agent/ask/{object}/answer.
void add_agent_routes(Routes& routes, std::shared_ptr<Hub> hub);

// GET /v0/files/view, /v0/files/find, /v0/files/{object}, /v0/dirs, /v0/git.
void add_file_routes(Routes& routes, std::shared_ptr<Hub> hub);

// POST /v0/blobs and GET /v0/blobs/{hash}.
void add_blob_routes(Routes& routes, std::shared_ptr<Hub> hub);

// GET /v0/history/{project}, gzip-compressed when the client accepts it.
void add_history_routes(Routes& routes, std::shared_ptr<Hub> hub);

// GET /v0/connect and /v0/connect/bundle.mcpb, asked of no token.
void add_connect_routes(Routes& routes, std::shared_ptr<Hub> hub);

// What another host asks when a project moves here or away from here:
// POST /v0/projects/{project}/arrive, GET /v0/projects/{project}/batches and
// POST /v0/projects/{project}/depart. Blobs come through POST /v0/blobs.
void add_move_routes(Routes& routes, std::shared_ptr<Hub> hub);

// The MCP endpoint at /mcp (Streamable HTTP), behind the host's token like
// every guarded route; its tools call back into the agent API at the host's
// URL with the host's token, but a call's wait for the person's answer waits
// on the hub itself, as the answer long poll does, holding no thread.
void add_mcp_endpoint(Routes& routes, const HostConfig& config, std::shared_ptr<Hub> hub);

}  // namespace corvane::host::server
