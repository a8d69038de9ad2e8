// Runs the real Claude Code for a test, offline:
//
//   node claude.mjs HOME FOLDER ARGS...
//     runs `claude ARGS...` (for example `-p --output-format stream-json
//     --verbose hi`) in FOLDER and passes on its standard output; exits 0
//     once Claude Code ended, whatever its own status (a turn without a
//     model ends in failure), and 1 when it could not run or did not end
//     within the deadline.
//
// Claude Code runs with the given HOME only (so its configuration folder is
// HOME/.claude), its model endpoint a loopback port nobody listens on, no
// retries and no non-essential traffic. Where the machine allows it, it also
// runs in a network namespace of its own with only loopback, so that nothing
// it tries can leave. Everything ends within the deadline, the process
// group killed.
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const [home, folder, ...args] = process.argv.slice(2);
if (!home || !folder || args.length === 0) {
  console.error('usage: node claude.mjs HOME FOLDER ARGS...');
  process.exit(2);
}
const deadlineMs = 60_000;
const claude = fileURLToPath(new URL('./node_modules/@anthropic-ai/claude-code/bin/claude.exe', import.meta.url));
const isolated = spawnSync('unshare', ['-n', 'true'], { stdio: 'ignore' }).status === 0;
const argv = [claude, ...args];
if (isolated) argv.unshift('unshare', '-n');

const child = spawn(argv[0], argv.slice(1), {
  cwd: folder,
  env: {
    PATH: process.env.PATH,
    HOME: home,
    ANTHROPIC_BASE_URL: 'http://127.0.0.1:9',
    ANTHROPIC_API_KEY: 'offline',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    CLAUDE_CODE_MAX_RETRIES: '0',
    DISABLE_TELEMETRY: '1',
    DISABLE_AUTOUPDATER: '1',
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
