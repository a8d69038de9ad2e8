// MCP serving benchmark: "tools/list" and "ping" round trips over /mcp at 1
// and 16 sessions and over stdio (`corvane mcp`), each beside a minimal
// server written with the SDK's own Streamable HTTP and stdio transports
// answering the same tool list from a constant (peer_server.mjs); a session's
// initialize and one workspace_read call beside the read sent straight to the
// agent API; and 16 sessions calling workspace_read while 64 asks wait,
// beside the same calls with no ask waiting, with the host's threads before
// the asks and while they wait.
//
// Usage: node mcp_bench.mjs CORVANE SEED [--requests N] [--only waiting]
// (--only waiting: the last part alone)
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const [corvane, seed, ...rest] = process.argv.slice(2);
const requestsAt = rest.indexOf("--requests");
const perSession = requestsAt >= 0 ? Number(rest[requestsAt + 1]) : 2000;
const onlyAt = rest.indexOf("--only");
const only = onlyAt >= 0 ? rest[onlyAt + 1] : null;
let hostPid = null;
const home = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-mcp-bench-"));
const children = [];

const env = {
  ...process.env,
  HOME: home,
  CORVANE_HOME_DIR: home,
  CORVANE_MODULE_REGISTRY: "http://127.0.0.1:9",
  CORVANE_PROJECT: "prj_a",
  CORVANE_LOG: "warn",
  CORVANE_TOKEN: "",
  CORVANE_SESSION: "",
};

function lineOf(child, pattern) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const found = line.match(pattern);
      if (found) {
        lines.close();
        resolve(found[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`ended early (${code})`)));
  });
}

async function startHost() {
  const data = path.join(home, "data");
  fs.writeFileSync(path.join(home, "notes.md"), "# Notes\n");
  spawnSync(seed, [data, path.join(home, "notes.md")]);
  const child = spawn(corvane, ["serve", "--bind", "127.0.0.1:0", "--data-dir", data], {
    env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  children.push(child);
  hostPid = child.pid;
  return await lineOf(child, /^(http:\/\/127\.0\.0\.1:\d+)\/mcp$/);
}

async function startPeerHttp(toolsFile) {
  const child = spawn("node", [path.join(here, "peer_server.mjs"), "http", toolsFile], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  children.push(child);
  return `http://127.0.0.1:${await lineOf(child, /^port (\d+)$/)}`;
}

// One MCP session over HTTP on a connection of its own.
class HttpSession {
  constructor(url) {
    this.url = new URL(url);
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    this.id = null;
    this.next = 1;
  }
  post(message) {
    return new Promise((resolve, reject) => {
      const headers = { accept: "application/json, text/event-stream", "content-type": "application/json" };
      if (this.id) headers["mcp-session-id"] = this.id;
      if (this.version) headers["mcp-protocol-version"] = this.version;
      const request = http.request(
        { host: this.url.hostname, port: this.url.port, path: this.url.pathname, method: "POST", headers,
          agent: this.agent },
        (response) => {
          let text = "";
          response.setEncoding("utf8");
          response.on("data", (chunk) => (text += chunk));
          response.on("end", () => {
            if (!this.id && response.headers["mcp-session-id"]) this.id = response.headers["mcp-session-id"];
            if (response.statusCode >= 300) reject(new Error(`${response.statusCode} ${text}`));
            else resolve(text ? JSON.parse(text) : null);
          });
        },
      );
      request.on("error", reject);
      request.end(JSON.stringify(message));
    });
  }
  async open(name = "bench") {
    const answer = await this.post({ jsonrpc: "2.0", id: 0, method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name, version: "1" } } });
    this.version = answer.result.protocolVersion;
    await this.post({ jsonrpc: "2.0", method: "notifications/initialized" });
    return this;
  }
  async call(method, params) {
    const answer = await this.post({ jsonrpc: "2.0", id: this.next++, method, ...(params && { params }) });
    if (answer.error) throw new Error(JSON.stringify(answer.error));
    return answer.result;
  }
  async close() {
    await new Promise((resolve) => {
      const request = http.request({ host: this.url.hostname, port: this.url.port, path: this.url.pathname,
        method: "DELETE", headers: { "mcp-session-id": this.id }, agent: this.agent }, (response) => {
        response.resume();
        response.on("end", resolve);
      });
      request.on("error", resolve);
      request.end();
    });
    this.agent.destroy();
  }
}

// One MCP session over a child's standard streams, one request at a time.
class StdioSession {
  constructor(command, args) {
    this.child = spawn(command, args, { env, stdio: ["pipe", "pipe", "inherit"] });
    children.push(this.child);
    this.lines = readline.createInterface({ input: this.child.stdout });
    this.waiting = null;
    this.lines.on("line", (line) => {
      const waiting = this.waiting;
      this.waiting = null;
      waiting?.(JSON.parse(line));
    });
    this.next = 1;
  }
  send(message) {
    return new Promise((resolve) => {
      this.waiting = resolve;
      this.child.stdin.write(JSON.stringify(message) + "\n");
    });
  }
  async open() {
    await this.send({ jsonrpc: "2.0", id: 0, method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } } });
    this.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
    return this;
  }
  async call(method, params) {
    const answer = await this.send({ jsonrpc: "2.0", id: this.next++, method, ...(params && { params }) });
    if (answer.error) throw new Error(JSON.stringify(answer.error));
    return answer.result;
  }
  close() {
    this.child.stdin.end();
  }
}

// The threads of the host process now.
function hostThreads() {
  return fs.readdirSync(`/proc/${hostPid}/task`).length;
}

// The host's CPU (user and system) in milliseconds a second over `seconds`
// in which nobody calls it; the kernel counts it in ticks of 10 ms.
async function idleCpu(seconds) {
  const used = () => {
    const stat = fs.readFileSync(`/proc/${hostPid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(") ") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) * 10;
  };
  const first = used();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  return (used() - first) / seconds;
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// `sessions` sessions each sending `count` requests of `method` one after the
// other, all at once: requests a second and the latency's median and p99.
async function rounds(sessions, method, count, params) {
  const latencies = [];
  const began = process.hrtime.bigint();
  await Promise.all(sessions.map(async (session) => {
    for (let i = 0; i < count; i++) {
      const start = process.hrtime.bigint();
      await session.call(method, params);
      latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
  }));
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  latencies.sort((a, b) => a - b);
  return { rate: latencies.length / seconds, median: quantile(latencies, 0.5), p99: quantile(latencies, 0.99) };
}

function figure(result) {
  return `${result.rate.toFixed(0).padStart(6)} req/s, median ${result.median.toFixed(3)} ms, p99 ${result.p99.toFixed(3)} ms`;
}

function beside(name, ours, peer) {
  const rate = ours.rate / peer.rate;
  const median = ours.median / peer.median;
  const met = rate >= 2 && median <= 0.5 ? "goal met" : "goal not met";
  console.log(`${name}\n  corvane   ${figure(ours)}\n  SDK peer  ${figure(peer)}\n` +
    `  ratio     x${rate.toFixed(2)} requests a second, x${median.toFixed(2)} median latency ` +
    `(goal: at least x2 and at most x0.5; ${met})`);
}

// One agent API request sent straight, as the tools send it.
async function straight(base, route, session = "ses_bench", extra = { detail: [] }) {
  const body = JSON.stringify({ hello: { protocol_version: "0", token: null, session, runtime: "bench",
    project: "prj_a" }, ...extra });
  return new Promise((resolve, reject) => {
    const url = new URL(base + route);
    const request = http.request({ host: url.hostname, port: url.port, path: url.pathname, method: "POST",
      headers: { "content-type": "application/json" } }, (response) => {
      response.resume();
      response.on("end", resolve);
    });
    request.on("error", reject);
    request.end(body);
  });
}

async function timed(count, once) {
  const latencies = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    await once(i);
    latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  latencies.sort((a, b) => a - b);
  return { median: quantile(latencies, 0.5), p99: quantile(latencies, 0.99) };
}

try {
  const base = await startHost();
  const probe = await new HttpSession(base + "/mcp").open();
  const tools = await probe.call("tools/list");
  await probe.close();
  const toolsFile = path.join(home, "tools.json");
  fs.writeFileSync(toolsFile, JSON.stringify(tools));
  const peer = await startPeerHttp(toolsFile);
  console.log(`MCP serving, ${perSession} requests a session (load ${os.loadavg()[0].toFixed(1)})`);

  for (const count of only ? [] : [1, 16]) {
    const ours = await Promise.all(Array.from({ length: count }, () => new HttpSession(base + "/mcp").open()));
    const theirs = await Promise.all(Array.from({ length: count }, () => new HttpSession(peer + "/").open()));
    const each = Math.max(50, Math.floor(perSession / count));
    for (const method of ["tools/list", "ping"]) {
      await rounds(ours, method, 20);
      await rounds(theirs, method, 20);
      beside(`/mcp ${method} at ${count} session${count > 1 ? "s" : ""}`, await rounds(ours, method, each),
        await rounds(theirs, method, each));
    }
    await Promise.all([...ours, ...theirs].map((session) => session.close()));
  }

  if (!only) {
    const ourStdio = await new StdioSession(corvane, ["--host-url", base, "mcp"]).open();
    const peerStdio = await new StdioSession("node", [path.join(here, "peer_server.mjs"), "stdio", toolsFile]).open();
    for (const method of ["tools/list", "ping"]) {
      await rounds([ourStdio], method, 20);
      await rounds([peerStdio], method, 20);
      beside(`stdio ${method}`, await rounds([ourStdio], method, perSession), await rounds([peerStdio], method, perSession));
    }
    ourStdio.close();
    peerStdio.close();

    const sessionsTimed = Math.max(20, Math.floor(perSession / 20));
    const perSessionCall = await timed(sessionsTimed, async () => {
      const session = await new HttpSession(base + "/mcp").open();
      await session.call("tools/call", { name: "workspace_read", arguments: {} });
      await session.close();
    });
    const straightRead = await timed(sessionsTimed, () => straight(base, "/v0/agent/read"));
    console.log(`a new /mcp session: initialize, one workspace_read, DELETE\n` +
      `  corvane   median ${perSessionCall.median.toFixed(2)} ms, p99 ${perSessionCall.p99.toFixed(2)} ms\n` +
      `  the read sent straight to POST /v0/agent/read: median ${straightRead.median.toFixed(2)} ms, ` +
      `p99 ${straightRead.p99.toFixed(2)} ms`);
  }

  const callers = await Promise.all(Array.from({ length: 16 }, () => new HttpSession(base + "/mcp").open()));
  const read = { name: "workspace_read", arguments: {} };
  const calls = Math.max(20, Math.floor(perSession / 40));
  // Warmed as long as they are measured before the first figure: on a host
  // just started (as with --only waiting) the first rounds are slower than
  // the next (their p99 1.23 times the next rounds' in one run), and the
  // waiting asks' ratio is set against this figure.
  await rounds(callers, "tools/call", calls, read);
  const quiet = await rounds(callers, "tools/call", calls, read);
  // The host requests of one such call (the read, then the claim of the
  // person's intents), sent straight by 16 clients at once, each speaking for
  // a session the host heard start, as the sessions above are.
  for (let i = 0; i < 16; i++) {
    await straight(base, "/v0/agent/events", `ses_bare_${i}`, { event: { event: "session_started", runtime: "bench",
      origin: null, label: "bench 1", capabilities: [] } });
  }
  const bare = Array.from({ length: 16 }, (_, i) => ({
    call: async () => {
      await straight(base, "/v0/agent/read", `ses_bare_${i}`);
      await straight(base, "/v0/agent/intents/claim", `ses_bare_${i}`, {});
    },
  }));
  await rounds(bare, "straight", calls);
  const straightCalls = await rounds(bare, "straight", calls);
  console.log(`16 sessions calling workspace_read\n  no ask waiting    ${figure(quiet)}\n` +
    `  its read and claim sent straight by 16 clients: ${figure(straightCalls)}`);
  if (!tools.tools.some((tool) => tool.name === "workspace_ask")) {
    console.log(`  with 64 asks waiting: not measured, this build's tool set has no workspace_ask`);
  } else {
    // Opened one at a time and asked 10 ms apart, so that the threads an
    // opening or an ask takes only while it runs (the endpoint's pool keeps
    // the threads it started) are not counted as ones the asks hold while
    // they wait.
    const askers = [];
    for (let i = 0; i < 64; i++) askers.push(await new HttpSession(base + "/mcp").open());
    const threadsBefore = hostThreads();
    const cpuBefore = await idleCpu(3);
    const waiting = [];
    for (const [i, session] of askers.entries()) {
      waiting.push(session.call("tools/call", { name: "workspace_ask",
        arguments: { prompt: `question ${i}`, wait_seconds: 45 } }).catch(() => null));
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const threadsWaiting = hostThreads();
    const cpuWaiting = await idleCpu(3);
    const busy = await rounds(callers, "tools/call", calls, read);
    console.log(`  64 asks waiting   ${figure(busy)}\n  ratio of p99     x${(busy.p99 / quiet.p99).toFixed(2)} ` +
      `(goal: at most x1.5; ${busy.p99 <= 1.5 * quiet.p99 ? "goal met" : "goal not met"}), ` +
      `of the rate x${(busy.rate / quiet.rate).toFixed(2)}\n` +
      `  host threads: ${threadsBefore} before the asks, ${threadsWaiting} while 64 wait ` +
      `(${threadsWaiting - threadsBefore >= 0 ? "+" : ""}${threadsWaiting - threadsBefore}); ` +
      `its CPU with nobody calling: ${cpuBefore.toFixed(1)} ms a second before the asks, ` +
      `${cpuWaiting.toFixed(1)} ms a second while 64 wait`);
    await Promise.all(waiting);
    // The same reads once the waits have ended: the 64 questions still stand
    // in the project, and each read now lists them.
    await rounds(callers, "tools/call", 5, read);
    const standing = await rounds(callers, "tools/call", calls, read);
    console.log(`  the 64 questions standing, none waiting: ${figure(standing)}\n` +
      `  64 asks waiting beside it: x${(busy.p99 / standing.p99).toFixed(2)} of its p99, ` +
      `x${(busy.rate / standing.rate).toFixed(2)} of its rate`);
    await Promise.all(askers.map((session) => session.close()));
  }
  await Promise.all(callers.map((session) => session.close()));
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await Promise.all(children.map((child) => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const late = setTimeout(resolve, 10000);
    child.on("exit", () => {
      clearTimeout(late);
      resolve();
    });
    child.kill("SIGTERM");
  })));
  fs.rmSync(home, { recursive: true, force: true });
}
