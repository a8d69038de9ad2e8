// The peer of the MCP serving benchmark: a minimal server written with the
// SDK's own transports, answering "tools/list" from a constant (the tool
// list read from the server under test) and "ping".
//
// Usage: node peer_server.mjs stdio TOOLS.json
//        node peer_server.mjs http TOOLS.json   (prints "port N" once it listens)
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import http from "node:http";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [mode, toolsFile] = process.argv.slice(2);
const tools = JSON.parse(fs.readFileSync(toolsFile, "utf8"));

function server() {
  const made = new Server({ name: "peer", version: "0.0.0" }, { capabilities: { tools: {} } });
  made.setRequestHandler(ListToolsRequestSchema, async () => tools);
  return made;
}

if (mode === "stdio") {
  await server().connect(new StdioServerTransport());
} else {
  const sessions = new Map();
  const listener = http.createServer(async (request, response) => {
    const id = request.headers["mcp-session-id"];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (made) => sessions.set(made, transport),
      });
      await server().connect(transport);
    }
    await transport.handleRequest(request, response);
  });
  listener.listen(0, "127.0.0.1", () => console.log(`port ${listener.address().port}`));
}
