// The host's routes over the hub, one registration function per family:
// the agent API under /v0/agent/, the file, folder and git views, blob
// upload and download, and a project's history. Each adds its routes to the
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

}  // namespace corvane::host::server
