// Runs the real Codex for a test, offline:
//
//   node codex.mjs CODEX_HOME HOME app-server METHOD PARAMS_JSON
//     starts `codex app-server`, speaks JSON-RPC lines to it on stdio
//     (initialize, the initialized notification, then the method with its
//     parameters, for example skills/list '{"cwds":["/some/folder"]}' or
//     hooks/list '{}'), prints the answer's result as one JSON line and stops
//     it;
//   node codex.mjs CODEX_HOME HOME ARGS...
//     runs `codex ARGS...` (for example `mcp list --json`) and passes on its
//     standard output and exit status.
//
// Codex runs with the given CODEX_HOME and HOME only; its config.toml there
// must point its model provider at a closed loopback port and turn off what
// reaches out. Where the machine allows it, Codex also runs in a network
// namespace of its own with no interface up, so that nothing it tries can
// leave. Everything ends within the deadline, the Codex process group killed.
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const [codexHome, home, ...args] = process.argv.slice(2);
const serving = args[0] === 'app-server';
const [, method, params] = args;
if (!codexHome || !home || args.length === 0 || (serving && (!method || !params))) {
  console.error('usage: node codex.mjs CODEX_HOME HOME {app-server METHOD PARAMS_JSON | ARGS...}');
  process.exit(2);
}
const deadlineMs = 60_000;
const codex = fileURLToPath(new URL('./node_modules/@openai/codex/bin/codex.js', import.meta.url));
const isolated = spawnSync('unshare', ['-n', 'true'], { stdio: 'ignore' }).status === 0;
const argv = [process.execPath, codex, ...(serving ? ['app-server'] : args)];
if (isolated) argv.unshift('unshare', '-n');

const child = spawn(argv[0], argv.slice(1), {
  env: { PATH: process.env.PATH, HOME: home, CODEX_HOME: codexHome, RUST_LOG: 'error' },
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
  const send = (message) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
  createInterface({ input: child.stdout }).on('line', (line) => {
    let message;
    try { message = JSON.parse(line); } catch { return; }
    if (message.id === 1) {
      if (message.error) finish(1, `initialize failed: ${JSON.stringify(message.error)}`);
      send({ method: 'initialized' });
      send({ id: 2, method, params: JSON.parse(params) });
    } else if (message.id === 2) {
      if (message.error) finish(1, `${method} failed: ${JSON.stringify(message.error)}`);
      clearTimeout(timer);
      process.stdout.write(JSON.stringify(message.result) + '\n', () => finish(0));
    }
  });
  send({ id: 1, method: 'initialize', params: { clientInfo: { name: 'corvane-tests', version: '0.0.0' } } });
}
