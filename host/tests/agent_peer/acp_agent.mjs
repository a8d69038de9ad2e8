// A scripted ACP agent, written with the protocol's own SDK, whose tools
// reach the host through the MCP server its client names at session/new
// (`corvane mcp`), spoken to with the MCP SDK's client. It does what its
// prompts say: every line of a prompt that holds
//   call TOOL {json arguments}
// is one tool call, made in order; the answers' texts are its reply.
//
// With ACP_AGENT_STAYS set it ignores the end of its input and lives on, as
// some agents do. With ACP_AGENT_GRANDCHILD set it starts, at session/new, a
// program of its own in a session of its own that ignores SIGTERM, SIGHUP
// and the end of its input, as an agent's engine may.
//
// It always names its session alike, as some agents do. It appends one JSON
// line per thing worth checking to ACP_AGENT_LOG:
//   {"tools": [names], "pid": n, "tools_pid": n}
//                                              its tool server is connected
//                                              (its own process and the tool server's)
//   {"grandchild": n}                          the program it started (ACP_AGENT_GRANDCHILD)
//   {"prompt": text, "at": ms, "pid": n}       a prompt arrived (at this process)
//   {"called": tool, "called_at": ms, "answered_at": ms, "text": ..., "error": bool}
//   {"called": tool, "called_at": ms, "answered_at": ms, "failed": message}
// where ms is this machine's wall clock in milliseconds.
import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";

import * as acp from "@agentclientprotocol/sdk";
import { connect, textOf } from "./tool_agent.mjs";

const now = () => performance.timeOrigin + performance.now();
const log = (record) => {
  if (process.env.ACP_AGENT_LOG) appendFileSync(process.env.ACP_AGENT_LOG, JSON.stringify(record) + "\n");
};
const SESSION = "sess-scripted-1";
let tools = null;

const app = acp
  .agent({ name: "scripted" })
  .onRequest(acp.methods.agent.initialize, async () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: {},
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, async ({ params }) => {
    const [server] = params.mcpServers;
    const env = { ...process.env, ...Object.fromEntries((server.env ?? []).map((e) => [e.name, e.value])) };
    const connected = await connect("stdio", server.command, { name: "scripted-acp", env, cwd: params.cwd,
      args: server.args });
    tools = connected.client;
    if (process.env.ACP_AGENT_GRANDCHILD) {
      const stubborn = "for (const s of ['SIGTERM', 'SIGHUP', 'SIGINT']) process.on(s, () => {});" +
        "process.stdin.on('end', () => {}); process.stdin.resume(); setInterval(() => {}, 1 << 30);";
      const grandchild = spawn(process.execPath, ["-e", stubborn], { detached: true, stdio: ["pipe", "ignore", "ignore"] });
      log({ grandchild: grandchild.pid });
    }
    log({ tools: (await tools.listTools()).tools.map((tool) => tool.name), pid: process.pid,
      tools_pid: connected.pid });
    return { sessionId: SESSION };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const said = params.prompt.map((block) => block.text ?? "").join("");
    log({ prompt: said, at: now(), pid: process.pid });
    const reply = [];
    for (const line of said.split("\n")) {
      const found = line.match(/call (workspace_\w+) (\{.*\})\s*$/);
      if (!found) continue;
      const calledAt = now();
      try {
        const result = await tools.callTool({ name: found[1], arguments: JSON.parse(found[2]) }, undefined,
          { timeout: 120000 });
        const text = textOf(result);
        log({ called: found[1], called_at: calledAt, answered_at: now(), text, error: result.isError ?? false });
        reply.push(text);
      } catch (error) {
        const failed = String(error.message ?? error);
        log({ called: found[1], called_at: calledAt, answered_at: now(), failed });
        reply.push(failed);
      }
    }
    await client.notify(acp.methods.client.session.update, {
      sessionId: SESSION,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: reply.join("\n") || "ok" } },
    });
    return { stopReason: "end_turn" };
  });

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
// The client went away: so does the agent, with its tool server, unless it
// is one that stays.
process.stdin.on("end", async () => {
  if (process.env.ACP_AGENT_STAYS) {
    setInterval(() => {}, 1 << 30);
    return;
  }
  await tools?.close().catch(() => {});
  process.exit(0);
});
