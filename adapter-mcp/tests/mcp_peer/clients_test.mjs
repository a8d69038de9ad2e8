// MCP serving against real clients from npm: the SDK's Client over stdio
// (spawning `corvane mcp`) and over Streamable HTTP on a real `corvane serve`,
// the inspector's command line over both, the endpoint's refusals (token,
// DNS rebinding, a deleted session), and the conformance suite's server
// scenarios that apply, on a host without a token.
//
// Usage: node clients_test.mjs CORVANE SEED
import assert from "node:assert/strict";
import { execFile, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const [corvane, seed] = process.argv.slice(2);
const token = "tok-mcp-3";
const spoken = ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"];
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const home = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-mcp-clients-"));
const hosts = [];

function step(name) {
  console.log(`-- ${name}`);
}

function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The environment of the host and of the agent-side processes.
function environment(extra = {}) {
  return {
    ...process.env,
    HOME: home,
    CORVANE_HOME_DIR: home,
    CORVANE_MODULE_REGISTRY: "http://127.0.0.1:9",
    CORVANE_PROJECT: "prj_a",
    CORVANE_TOKEN: "",
    CORVANE_SESSION: "",
    ...extra,
  };
}

// A real host on a free port over a seeded data directory; resolves with its
// base URL once it has printed its /mcp address.
async function startHost(name, withToken) {
  const data = path.join(home, name);
  fs.writeFileSync(path.join(home, "notes.md"), "# Notes\n");
  const seeded = spawnSync(seed, [data, path.join(home, "notes.md")], { timeout: 30000 });
  assert.equal(seeded.status, 0, `seeding ${name}`);
  const args = ["serve", "--bind", "127.0.0.1:0", "--data-dir", data];
  if (withToken) args.push("--token", token);
  // Every answer is logged at debug: the events the host took are read there.
  const child = spawn(corvane, args, {
    env: environment({ CORVANE_LOG: "warn,corvane_host::server=debug" }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  const host = { child, log: "", base: null };
  hosts.push(host);
  child.stderr.on("data", (chunk) => (host.log += chunk));
  let out = "";
  host.base = await within(
    30000,
    new Promise((resolve, reject) => {
      child.stdout.on("data", (chunk) => {
        out += chunk;
        const found = out.match(/(http:\/\/127\.0\.0\.1:\d+)\/mcp\n/);
        if (found) resolve(found[1]);
      });
      child.on("exit", (code) => reject(new Error(`the host ended (${code}): ${host.log}`)));
    }),
    "the host's start",
  );
  return host;
}

// The events the host answered 200, waiting a bounded while for `count`.
async function heardEvents(host, count) {
  for (let i = 0; i < 100; i++) {
    const heard = host.log.match(/method=POST path=\/v0\/agent\/events status=200/g) ?? [];
    if (heard.length >= count) return heard.length;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return (host.log.match(/method=POST path=\/v0\/agent\/events status=200/g) ?? []).length;
}

// One raw request at /mcp with the headers given (Host included).
function raw(base, { method = "POST", headers = {}, body, query = "" } = {}) {
  const url = new URL(base + "/mcp" + query);
  return within(
    20000,
    new Promise((resolve, reject) => {
      const request = http.request(
        {
          host: url.hostname,
          port: url.port,
          path: url.pathname + url.search,
          method,
          headers: {
            accept: "application/json, text/event-stream",
            "content-type": "application/json",
            ...headers,
          },
        },
        (response) => {
          let text = "";
          response.on("data", (chunk) => (text += chunk));
          response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, text }));
        },
      );
      request.on("error", reject);
      if (body !== undefined) request.write(typeof body === "string" ? body : JSON.stringify(body));
      request.end();
    }),
    `${method} /mcp`,
  );
}

function initializeBody(version, name = "raw-probe") {
  return {
    jsonrpc: "2.0",
    id: 0,
    method: "initialize",
    params: { protocolVersion: version, capabilities: {}, clientInfo: { name, version: "0.1" } },
  };
}

async function checkTools(client) {
  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.deepEqual(names, [...names].sort(), "tools sorted by name");
  for (const name of ["workspace_read", "workspace_show", "workspace_update"]) assert.ok(names.includes(name), name);
  for (const tool of tools) {
    assert.deepEqual(Object.keys(tool).sort(), ["description", "inputSchema", "name"], tool.name);
    assert.equal(tool.inputSchema.type, "object", tool.name);
  }
  const read = await client.callTool({ name: "workspace_read", arguments: {} });
  assert.equal(read.isError ?? false, false);
  assert.equal(read.content[0].type, "text");
  assert.match(read.content[0].text, /obj_canvas/, "the seeded project's canvas is read");
  const shown = await client.callTool({
    name: "workspace_show",
    arguments: { kind: "text", label: "From an MCP client", text: "hello", canvas: "obj_canvas" },
  });
  assert.match(shown.content[0].text, /obj_/, "workspace_show names what it made");
  await assert.rejects(client.callTool({ name: "workspace_nothing", arguments: {} }), (error) => {
    assert.equal(error.code, -32602);
    assert.match(error.message, /tool not found/);
    return true;
  });
}

// A tool call whose line is longer than the server reads is answered under
// its own id, within a second of its last byte leaving the client, and the
// line is not held: the server's memory stays below the longest line.
async function longArguments(client, transport) {
  step("tool arguments longer than a line may be, answered under their ids");
  let sent = 0;
  const send = transport.send.bind(transport);
  transport.send = async (message, options) => {
    await send(message, options);
    sent = performance.now();
  };
  for (const mib of [16, 24, 64]) {
    const call = client.callTool({ name: "workspace_show", arguments: { kind: "text", label: "Long", text: "x".repeat(mib << 20) } });
    await assert.rejects(call, (error) => {
      assert.equal(error.code, -32700, `${mib} MiB`);
      assert.match(error.message, /the line is longer than 16777216 bytes/, `${mib} MiB`);
      return true;
    });
    const late = performance.now() - sent;
    assert.ok(late < 1000, `the answer to ${mib} MiB came ${late.toFixed(0)} ms after its last byte`);
  }
  transport.send = send;
  const read = await client.callTool({ name: "workspace_read", arguments: {} });
  assert.match(read.content[0].text, /obj_canvas/, "a call after them is answered as ever");
  if (!process.env.CORVANE_SANITIZED) {
    const peak = Number(fs.readFileSync(`/proc/${transport.pid}/status`, "utf8").match(/VmHWM:\s+(\d+) kB/)[1]);
    // The reader holds one line up to its cap, never the 64 MiB one whole.
    assert.ok(peak < 64 * 1024, `corvane mcp held ${peak} kB at its peak`);
  }
}

async function stdioClients(host) {
  step("the SDK's client over stdio");
  const transport = new StdioClientTransport({
    command: corvane,
    args: ["--host-url", host.base, "mcp"],
    env: environment({ CORVANE_TOKEN: token, CORVANE_LOG: "warn" }),
    stderr: "pipe",
  });
  const client = new Client({ name: "sdk-stdio", version: "1.0.0" });
  await within(20000, client.connect(transport), "stdio connect");
  assert.deepEqual(client.getServerVersion(), { name: "corvane", version: "0.0.0" });
  assert.ok(client.getInstructions().startsWith("A shared spatial workspace"));
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  await within(30000, checkTools(client), "stdio tools");
  await within(60000, longArguments(client, transport), "stdio long arguments");
  await client.close();
  assert.equal(await heardEvents(host, 2), 2, "the stdio session's start and end were heard");

  step("SIGTERM ends `corvane mcp` as the end of input does");
  const served = spawn(corvane, ["--host-url", host.base, "mcp"],
    { env: environment({ CORVANE_TOKEN: token, CORVANE_LOG: "warn" }), stdio: ["pipe", "pipe", "inherit"] });
  served.stdin.write(JSON.stringify(initializeBody("2025-06-18", "signalled")) + "\n");
  await within(20000, new Promise((resolve) => served.stdout.once("data", resolve)), "the initialize answer");
  const exited = new Promise((resolve) => served.on("exit", (code, signal) => resolve({ code, signal })));
  served.kill("SIGTERM");
  assert.deepEqual(await within(20000, exited, "the end of corvane mcp"), { code: 0, signal: null });
  served.stdin.destroy();
  assert.equal(await heardEvents(host, 4), 4, "its session's start and end were heard");

  step("the inspector's command line over stdio");
  const stdioEnv = environment({ CORVANE_TOKEN: token, CORVANE_HOST_URL: host.base, CORVANE_LOG: "warn" });
  let listed = await run([corvane, "mcp", "--method", "tools/list"], stdioEnv);
  assert.ok(!listed.error, listed.stderr);
  assert.ok(JSON.parse(listed.stdout).tools.some((tool) => tool.name === "workspace_read"));
  let called = await run([corvane, "mcp", "--method", "tools/call", "--tool-name", "workspace_read"], stdioEnv);
  assert.ok(!called.error, called.stderr);
  assert.match(JSON.parse(called.stdout).content[0].text, /obj_canvas/);

  step("the inspector's command line over HTTP, with and without the bearer header");
  const httpArgs = [host.base + "/mcp", "--transport", "http"];
  listed = await run([...httpArgs, "--header", `Authorization: Bearer ${token}`, "--method", "tools/list"],
    environment());
  assert.ok(!listed.error, listed.stderr);
  assert.ok(JSON.parse(listed.stdout).tools.some((tool) => tool.name === "workspace_show"));
  called = await run([...httpArgs, "--header", `Authorization: Bearer ${token}`, "--method", "tools/call",
    "--tool-name", "workspace_read"], environment());
  assert.ok(!called.error, called.stderr);
  assert.match(JSON.parse(called.stdout).content[0].text, /obj_canvas/);
  const refused = await run([...httpArgs, "--method", "tools/list"], environment());
  assert.ok(refused.error, "without the bearer header the host refuses");
  assert.match(refused.stdout + refused.stderr, /invalid or missing token/);
}

// The inspector's command line with `args`; it finds its own package.json
// relative to the directory it runs in.
const inspector = path.join(here, "node_modules/@modelcontextprotocol/inspector-cli/build/index.js");
function run(args, env) {
  return new Promise((resolve) =>
    execFile("node", [inspector, ...args], { env, timeout: 60000, cwd: path.dirname(inspector) },
      (error, stdout, stderr) => resolve({ error, stdout, stderr })),
  );
}

async function httpClients(host) {
  step("the SDK's client over Streamable HTTP");
  const before = await heardEvents(host, 0);
  const transport = new StreamableHTTPClientTransport(new URL(host.base + "/mcp"), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "sdk-http", version: "2.0.0" });
  await within(20000, client.connect(transport), "HTTP connect");
  assert.ok(spoken.includes(transport.protocolVersion), transport.protocolVersion);
  assert.match(transport.sessionId, uuid);
  assert.deepEqual(client.getServerVersion(), { name: "corvane", version: "0.0.0" });
  await within(30000, checkTools(client), "HTTP tools");
  const session = transport.sessionId;
  await transport.terminateSession();
  await client.close();
  assert.equal(await heardEvents(host, before + 2), before + 2, "the HTTP session's start and end were heard");
  const gone = await raw(host.base, {
    headers: { authorization: `Bearer ${token}`, "mcp-session-id": session },
    body: { jsonrpc: "2.0", id: 1, method: "ping" },
  });
  assert.equal(gone.status, 404);
  assert.equal(gone.text, "Not Found: Session not found");

  step("negotiation at initialize");
  for (const [asked, answered] of [["2025-03-26", "2025-03-26"], ["2024-11-05", "2024-11-05"],
    ["2026-07-28", "2025-11-25"]]) {
    const reply = await raw(host.base, { query: `?token=${token}`, body: initializeBody(asked) });
    assert.equal(reply.status, 200, reply.text);
    assert.equal(JSON.parse(reply.text).result.protocolVersion, answered, asked);
    assert.match(reply.headers["mcp-session-id"], uuid);
  }

  step("a session's event stream lasts until the session is deleted");
  const opened = await raw(host.base, { query: `?token=${token}`, body: initializeBody("2025-11-25") });
  const live = opened.headers["mcp-session-id"];
  const stream = await within(
    10000,
    new Promise((resolve, reject) => {
      const url = new URL(host.base + "/mcp");
      const request = http.request(
        { host: url.hostname, port: url.port, path: `/mcp?token=${token}`, method: "GET",
          headers: { accept: "text/event-stream", "mcp-session-id": live } },
        (response) => {
          const ended = new Promise((done) => response.on("end", done).on("close", done));
          response.resume();
          resolve({ status: response.statusCode, type: response.headers["content-type"], ended });
        },
      );
      request.on("error", reject);
      request.end();
    }),
    "GET /mcp",
  );
  assert.equal(stream.status, 200);
  assert.equal(stream.type, "text/event-stream");
  const deleted = await raw(host.base, { method: "DELETE", query: `?token=${token}`, headers: { "mcp-session-id": live } });
  assert.equal(deleted.status, 200);
  await within(10000, stream.ended, "the end of the event stream");

  step("refusals before the endpoint: the token, and DNS rebinding");
  const port = new URL(host.base).port;
  const refusals = [
    ["no token", {}, 401, '{"error":"invalid or missing token"}'],
    ["a wrong bearer", { authorization: "Bearer nope" }, 401, '{"error":"invalid or missing token"}'],
    ["another host name", { authorization: `Bearer ${token}`, host: `evil.example.com:${port}` }, 421, null],
    ["another site's page", { authorization: `Bearer ${token}`, origin: "http://evil.example.com" }, 403, null],
    ["a cross-site fetch", { authorization: `Bearer ${token}`, "sec-fetch-site": "cross-site" }, 403, null],
  ];
  for (const [name, headers, status, text] of refusals) {
    const reply = await raw(host.base, { headers, body: initializeBody("2025-11-25") });
    assert.equal(reply.status, status, name);
    if (text) assert.equal(reply.text, text, name);
    assert.equal(reply.headers["mcp-session-id"], undefined, `${name}: no session`);
  }
}

async function conformance(host) {
  step("the inspector's command line over HTTP on a host without a token, no bearer header");
  const listed = await run([host.base + "/mcp", "--transport", "http", "--method", "tools/list"], environment());
  assert.ok(!listed.error, listed.stderr);
  assert.ok(JSON.parse(listed.stdout).tools.some((tool) => tool.name === "workspace_read"));
  const called = await run([host.base + "/mcp", "--transport", "http", "--method", "tools/call", "--tool-name",
    "workspace_read"], environment());
  assert.ok(!called.error, called.stderr);
  assert.match(JSON.parse(called.stdout).content[0].text, /obj_canvas/);

  step("the conformance suite's server scenarios that apply");
  const suite = path.join(here, "node_modules/@modelcontextprotocol/conformance/dist/index.js");
  const scenarios = ["server-initialize", "ping", "tools-list", "server-sse-multiple-streams",
    "dns-rebinding-protection"];
  for (const scenario of scenarios) {
    const outcome = await new Promise((resolve) =>
      execFile("node", [suite, "server", "--url", host.base + "/mcp", "--scenario", scenario],
        { env: environment(), timeout: 120000 }, (error, stdout, stderr) => resolve({ error, stdout, stderr })),
    );
    const said = outcome.stdout + outcome.stderr;
    assert.ok(!outcome.error, `${scenario}:\n${said}`);
    assert.doesNotMatch(said, /FAIL(URE)?\b/, `${scenario}:\n${said}`);
    assert.match(said, /passed/i, `${scenario}:\n${said}`);
    console.log(`   ${scenario}: ${said.trim().split("\n").filter((line) => /passed/i.test(line)).pop()}`);
  }
}

try {
  const guarded = await startHost("guarded", true);
  await stdioClients(guarded);
  await httpClients(guarded);
  const open = await startHost("open", false);
  await conformance(open);
  console.log("ok");
} catch (error) {
  console.error(error);
  for (const host of hosts) console.error(`--- host log\n${host.log.slice(-4000)}`);
  process.exitCode = 1;
} finally {
  for (const host of hosts) host.child.kill("SIGTERM");
  await new Promise((resolve) => setTimeout(resolve, 200));
  fs.rmSync(home, { recursive: true, force: true });
}
