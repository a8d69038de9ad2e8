// Runs the real Codex for a test, offline:
//
//   node codex.mjs CODEX_HOME HOME app-server METHOD PARAMS_JSON [FOLDER]
//     starts `codex app-server`, speaks JSON-RPC lines to it on stdio
//     (initialize, the initialized notification, then the method with its
//     parameters, for example skills/list '{"cwds":["/some/folder"]}' or
//     hooks/list '{}'), prints the answer's result as one JSON line and stops
//     it; with FOLDER, a thread is started in that folder first (its
//     thread/start result printed as a line of its own) and one turn "hi" is
//     run in it, which runs the SessionStart and UserPromptSubmit hooks and
//     then fails at the closed model port; once it completed, the method is
//     sent with the thread's id as "threadId" (for example
//     mcpServer/tool/call);
//   node codex.mjs CODEX_HOME HOME ARGS...
//     runs `codex ARGS...` (for example `mcp list --json`) and passes on its
//     standard output and exit status.
//
// Codex runs with the given CODEX_HOME and HOME and the CORVANE_ variables
// of this script's environment only; its config.toml there must point its
// model provider at a closed loopback port and turn off what reaches out.
// Where the machine allows it, Codex also runs in a network namespace of its
// own with no interface up, so that nothing it tries can leave; when
// CORVANE_CODEX_PEER_NETNS is 1 the caller already runs in one with only
// loopback (where it may keep a host of ours), and no further one is made.
// Everything ends within the deadline, the Codex process group killed.
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const [codexHome, home, ...args] = process.argv.slice(2);
const serving = args[0] === 'app-server';
const [, method, params, folder] = args;
if (!codexHome || !home || args.length === 0 || (serving && (!method || !params))) {
  console.error('usage: node codex.mjs CODEX_HOME HOME {app-server METHOD PARAMS_JSON [FOLDER] | ARGS...}');
  process.exit(2);
}
const deadlineMs = 60_000;
const codex = fileURLToPath(new URL('./node_modules/@openai/codex/bin/codex.js', import.meta.url));
const isolated = process.env.CORVANE_CODEX_PEER_NETNS !== '1' &&
  spawnSync('unshare', ['-n', 'true'], { stdio: 'ignore' }).status === 0;
const argv = [process.execPath, codex, ...(serving ? ['app-server'] : args)];
if (isolated) argv.unshift('unshare', '-n');

const child = spawn(argv[0], argv.slice(1), {
  env: {
    ...Object.fromEntries(Object.entries(process.env).filter(([name]) => name.startsWith('CORVANE_'))),
    PATH: process.env.PATH, HOME: home, CODEX_HOME: codexHome, RUST_LOG: 'error',
  },
  stdio: [serving ? 'pipe' : 'ignore', 'pipe', 'pipe'],
  detached: true, // a process group of its own, ended whole
});
let stderr = '';
child.stderr.on('data', (chunk) => { stderr += chunk; });

function finish(code, message) {
  if (message) console.error(message + (stderr ? `\ncodex said:\n${stderr}` : ''));
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
  process.exit(code);
}
const timer = setTimeout(() => finish(1, `codex did not finish within ${deadlineMs} ms`), deadlineMs);
child.on('error', (e) => finish(1, `could not start codex: ${e.message}`));

if (!serving) {
  let stdout = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.on('close', (code, signal) => {
    clearTimeout(timer);
    process.stdout.write(stdout, () => finish(code ?? 1, code === 0 ? '' : `codex ended with ${code ?? signal}`));
  });
} else {
  child.on('exit', (code, signal) => finish(1, `codex ended early (${code ?? signal})`));
  let thread;
  const send = (message) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
  createInterface({ input: child.stdout }).on('line', (line) => {
    let message;
    try { message = JSON.parse(line); } catch { return; }
    if (message.id === 1) {
      if (message.error) finish(1, `initialize failed: ${JSON.stringify(message.error)}`);
      send({ method: 'initialized' });
      if (folder) {
        send({ id: 3, method: 'thread/start', params: { cwd: folder } });
      } else {
        send({ id: 2, method, params: JSON.parse(params) });
      }
    } else if (message.id === 3) {
      if (message.error) finish(1, `thread/start failed: ${JSON.stringify(message.error)}`);
      process.stdout.write(JSON.stringify(message.result) + '\n');
      thread = message.result.thread.id;
      send({ id: 4, method: 'turn/start', params: { threadId: thread, input: [{ type: 'text', text: 'hi' }] } });
    } else if (message.id === 4 && message.error) {
      finish(1, `turn/start failed: ${JSON.stringify(message.error)}`);
    } else if (message.method === 'turn/completed') {
      send({ id: 2, method, params: { ...JSON.parse(params), threadId: thread } });
    } else if (message.id === 2) {
      if (message.error) finish(1, `${method} failed: ${JSON.stringify(message.error)}`);
      clearTimeout(timer);
      process.stdout.write(JSON.stringify(message.result) + '\n', () => finish(0));
    }
  });
  send({ id: 1, method: 'initialize', params: { clientInfo: { name: 'corvane-tests', version: '0.0.0' } } });
}
