// An agent that calls the workspace tools with the MCP SDK's own client, over
// `corvane mcp` on its standard streams or over a host's /mcp, driven one
// JSON line at a time by the test that runs it.
//
// Usage: node tool_agent.mjs stdio CORVANE   (the host from CORVANE_HOST_URL)
//        node tool_agent.mjs http URL        (the token from CORVANE_TOKEN)
//
// It prints {"ready": {"transport": id or null}} once connected, then reads
// commands, one a line, and answers each with a line carrying its id:
//   {"id": n, "tool": name, "arguments": {...}}
//       -> {"id": n, "called_at": ms, "answered_at": ms, "text": "...", "error": bool}
//          or {"id": n, "called_at": ms, "answered_at": ms, "failed": message}
//   {"id": n, "reconnect": true}   a fresh client -> {"id": n, "ready": {...}}
// Calls run side by side: a long wait for an answer holds up nothing else.
// "called_at" is the wall clock in milliseconds just before the call left,
// "answered_at" just after its answer arrived.
import readline from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, target] = process.argv.slice(2);
const now = () => performance.timeOrigin + performance.now();
const say = (record) => process.stdout.write(JSON.stringify(record) + "\n");

// A connected client, its transport's id (the HTTP session; none on stdio)
// and the process of its tool server (none over HTTP).
export async function connect(how, where, { name = "tool-agent", env = process.env, cwd, args = ["mcp"] } = {}) {
  const transport =
    how === "http"
      ? new StreamableHTTPClientTransport(new URL(where), {
          requestInit: env.CORVANE_TOKEN ? { headers: { Authorization: `Bearer ${env.CORVANE_TOKEN}` } } : {},
        })
      : new StdioClientTransport({ command: where, args, env, cwd, stderr: "inherit" });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return { client, transport: transport.sessionId ?? null, pid: transport.pid ?? null };
}

// The text of a tool's answer, its parts joined by blank lines.
export function textOf(result) {
  return (result.content ?? []).map((part) => part.text ?? "").join("\n\n");
}

if (import.meta.url === `file://${process.argv[1]}`) {
  let connected = await connect(mode, target);
  say({ ready: { transport: connected.transport } });

  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", async (line) => {
    const command = JSON.parse(line);
    if (command.reconnect) {
      await connected.client.close().catch(() => {});
      connected = await connect(mode, target);
      return say({ id: command.id, ready: { transport: connected.transport } });
    }
    const calledAt = now();
    try {
      // Long waits for a person's answer are the host's to bound, not the SDK's.
      const result = await connected.client.callTool({ name: command.tool, arguments: command.arguments ?? {} },
        undefined, { timeout: 120000 });
      const answeredAt = now();
      say({ id: command.id, called_at: calledAt, answered_at: answeredAt, text: textOf(result),
        error: result.isError ?? false });
    } catch (error) {
      say({ id: command.id, called_at: calledAt, answered_at: now(), failed: String(error.message ?? error) });
    }
  });
  lines.on("close", async () => {
    await connected.client.close().catch(() => {});
    process.exit(0);
  });
}
