// Runs the real Claude Code for a test, offline:
//
//   node claude.mjs HOME FOLDER ARGS...
//     runs `claude ARGS...` (for example `-p --output-format stream-json
//     --verbose hi`) in FOLDER and passes on its standard output; exits 0
//     once Claude Code ended, whatever its own status, and 1 when it could
//     not run or did not end within the deadline.
//
// Claude Code runs with the given HOME (so its configuration folder is
// HOME/.claude, unless this script's environment sets CLAUDE_CONFIG_DIR,
// which then reaches it), no retries and no non-essential traffic; the
// CORVANE_ variables of this script's environment reach it, and through it
// our hook callbacks and tool server. When CORVANE_CLAUDE_PEER_NETNS is 1 the caller
// already runs in a network namespace of its own with only loopback (where
// it may keep a host of ours), and no further one is made. Its model is a
// loopback server of this script that answers every message with the one
// reply REPLY below (streamed when asked), so a turn ends as with a model
// and Claude Code's Stop hooks fire. Where the machine allows it, all of it
// runs in a network namespace of its own with only loopback, so that
// nothing Claude Code tries can leave. Everything ends within the
// deadline, the process group killed.
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';

const REPLY = 'Hello from the loopback model.';
// With CORVANE_CLAUDE_PEER_TOOL set to {"name": ..., "input": {...}}, the
// model calls that tool once: a request that offers it, before any tool
// result came back, is answered with the call instead of REPLY.
const toolCall = process.env.CORVANE_CLAUDE_PEER_TOOL ? JSON.parse(process.env.CORVANE_CLAUDE_PEER_TOOL) : null;

const [home, folder, ...args] = process.argv.slice(2);
if (!home || !folder || args.length === 0) {
  console.error('usage: node claude.mjs HOME FOLDER ARGS...');
  process.exit(2);
}
const deadlineMs = 60_000;
const claude = fileURLToPath(new URL('./node_modules/@anthropic-ai/claude-code/bin/claude.exe', import.meta.url));

// Once outside the namespace: run this script again inside one, with its
// loopback up, when unshare and ip can.
const inside = process.env.CORVANE_CLAUDE_PEER_NETNS === '1';
if (!inside && spawnSync('unshare', ['-n', 'ip', 'link', 'set', 'lo', 'up'], { stdio: 'ignore' }).status === 0) {
  const again = spawn(
    'unshare',
    ['-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', process.execPath, fileURLToPath(import.meta.url),
      ...process.argv.slice(2)],
    { env: { ...process.env, CORVANE_CLAUDE_PEER_NETNS: '1' }, stdio: 'inherit' });
  const timer = setTimeout(() => { again.kill('SIGKILL'); process.exit(1); }, deadlineMs + 5_000);
  again.on('error', (e) => { console.error(`could not start unshare: ${e.message}`); process.exit(1); });
  again.on('close', (code) => { clearTimeout(timer); process.exit(code ?? 1); });
} else {
  run(await model());
}

function callsTool(asked) {
  if (!toolCall || !(asked.tools ?? []).some((tool) => tool.name === toolCall.name)) return false;
  return !(asked.messages ?? []).some(
    (message) => Array.isArray(message.content) && message.content.some((part) => part.type === 'tool_result'));
}

// The model: every message answered with REPLY (or the tool call above);
// token counts with 1.
function model() {
  const message = {
    id: 'msg_loopback', type: 'message', role: 'assistant', model: 'loopback',
    content: [{ type: 'text', text: REPLY }],
    stop_reason: 'end_turn', stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 },
  };
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      const path = request.url.split('?')[0];
      const json = (status, value) => {
        response.writeHead(status, { 'content-type': 'application/json' });
        response.end(JSON.stringify(value));
      };
      if (request.method !== 'POST') return json(404, { type: 'error', error: { type: 'not_found_error', message: path } });
      if (path === '/v1/messages/count_tokens') return json(200, { input_tokens: 1 });
      if (path !== '/v1/messages') return json(404, { type: 'error', error: { type: 'not_found_error', message: path } });
      let asked = {};
      try { asked = JSON.parse(body); } catch { /* answered all the same */ }
      const call = callsTool(asked);
      const use = { type: 'tool_use', id: 'toolu_loopback', name: toolCall?.name, input: toolCall?.input };
      if (!asked.stream) {
        return json(200, call ? { ...message, content: [use], stop_reason: 'tool_use' } : message);
      }
      response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      const send = (event, data) => response.write(`event: ${event}\ndata: ${JSON.stringify({ type: event, ...data })}\n\n`);
      send('message_start', { message: { ...message, content: [], stop_reason: null } });
      if (call) {
        send('content_block_start', { index: 0, content_block: { ...use, input: {} } });
        send('content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(use.input) } });
      } else {
        send('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
        send('content_block_delta', { index: 0, delta: { type: 'text_delta', text: REPLY } });
      }
      send('content_block_stop', { index: 0 });
      send('message_delta', { delta: { stop_reason: call ? 'tool_use' : 'end_turn', stop_sequence: null },
        usage: { output_tokens: 1 } });
      send('message_stop', {});
      response.end();
    });
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => { server.unref(); resolve(server.address().port); });
  });
}

function run(port) {
  const child = spawn(claude, args, {
    cwd: folder,
    env: {
      ...Object.fromEntries(Object.entries(process.env).filter(([name]) => name.startsWith('CORVANE_'))),
      PATH: process.env.PATH,
      HOME: home,
      ...(process.env.CLAUDE_CONFIG_DIR ? { CLAUDE_CONFIG_DIR: process.env.CLAUDE_CONFIG_DIR } : {}),
      ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`,
      ANTHROPIC_API_KEY: 'offline',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      CLAUDE_CODE_MAX_RETRIES: '0',
      DISABLE_TELEMETRY: '1',
      DISABLE_AUTOUPDATER: '1',
      // The tools of MCP servers offered to the model at once, not found
      // through a search first.
      ...(toolCall ? { ENABLE_TOOL_SEARCH: 'false' } : {}),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true, // a process group of its own, ended whole
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });

  function finish(code, message) {
    if (message) console.error(message + (stderr ? `\nclaude said:\n${stderr}` : ''));
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    process.exit(code);
  }
  const timer = setTimeout(() => finish(1, `claude did not finish within ${deadlineMs} ms`), deadlineMs);
  child.on('error', (e) => finish(1, `could not start claude: ${e.message}`));
  child.on('close', () => {
    clearTimeout(timer);
    process.stdout.write(stdout, () => finish(0));
  });
}
