#!/usr/bin/env node
// Writes the module table of the first-run scene's chart mini app: the ES
// modules the chart document imports ("react@19.2.0", "react-dom@19.2.0/client"
// and "recharts@3.10.1") and everything they import, to closure, as the
// module registry would serve them with every import already rewritten to
// name another row of the table.
//
// Run offline, by hand, when the table is to change; its output is committed
// and the build never needs the network:
//
//   node host-core/first_run/make_module_table.mjs
//
// It installs the exact package versions below from npm into a scratch
// folder, bundles one build per package entry point with esbuild (ES2020,
// production, minified; every other listed package left as an import), and
// writes:
//   host-core/first_run/modules/NNN.mjs   one file per distinct source
//   host-core/first_run/modules.tsv       path, version, file of each row, in table order
//   host-core/src/first_run_modules.s     the sources, embedded with .incbin
//   host-core/src/first_run_modules.inc   the rows, as C++ initialisers
//
// How the table is laid out (it can only approximate the registry's own
// build split, see the notes at the end of this file):
// - a build row is "name@version/es2020/FILE.mjs": one package entry point
//   bundled alone; FILE is the package's last name segment for its main entry
//   and the subpath (without a ".js" ending) for any other;
// - an entry row is what an importer names: the document's three imports, and
//   "name@RANGE[/subpath]?target=es2020" for a package imported by another
//   package, RANGE being the range the importer's package.json declares (its
//   resolved version when that range holds a space); an entry row imports what
//   its build imports, then re-exports the build;
// - react and react-dom, which the document pins, are imported by every other
//   build at their build rows directly, as a registry does for pinned deps;
// - packages the registry would fold into a build (not listed below) are
//   bundled into their importer.
// Rows are in the order a completion would lock them: depth first from each
// of the document's imports in turn, a module before what it imports.
//
// Before writing, it checks that the table links under node (every import
// names a row that exports what is imported) and, when /usr/bin/chromium is
// there, that the chart document draws its line in a card-sized frame with
// the table behind an import map.
import { execFile, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const component = dirname(here);

const versions = {
  react: '19.2.0', 'react-dom': '19.2.0', scheduler: '0.27.0', recharts: '3.10.1',
  '@reduxjs/toolkit': '2.12.0', immer: '11.1.18', 'redux-thunk': '3.1.0', redux: '5.0.1',
  reselect: '5.3.0', clsx: '2.1.1', 'decimal.js-light': '2.5.1', 'es-toolkit': '1.52.0',
  eventemitter3: '5.0.4', 'react-is': '19.2.8', 'react-redux': '9.3.0', 'use-sync-external-store': '1.6.0',
  'tiny-invariant': '1.3.3', 'victory-vendor': '37.3.6', 'd3-scale': '4.0.2', 'd3-array': '3.2.4',
  internmap: '2.0.3', 'd3-format': '3.1.2', 'd3-interpolate': '3.0.1', 'd3-color': '3.1.0',
  'd3-time-format': '4.1.0', 'd3-time': '3.1.0', 'd3-shape': '3.2.0', 'd3-path': '3.1.0',
};
// Versions that arrive nested under a listed package (recharts pins its own
// reselect); checked after the install.
const nested = { reselect: ['5.2.0'] };
const tools = { esbuild: '0.28.2', 'es-module-lexer': '3.0.5' };
const pinned = new Set(['react', 'react-dom']);
const roots = ['react@19.2.0', 'react-dom@19.2.0/client', 'recharts@3.10.1'];

// --- install -----------------------------------------------------------------
const scratch = mkdtempSync(join(tmpdir(), 'first-run-modules-'));
writeFileSync(join(scratch, 'package.json'), JSON.stringify({
  name: 'first-run-modules', private: true, type: 'module', dependencies: { ...versions, ...tools },
}, null, 2));
execFileSync('npm', ['install', '--no-audit', '--no-fund', '--loglevel=error'], { cwd: scratch, stdio: 'inherit' });
const require = createRequire(join(scratch, 'package.json'));
const esbuild = require('esbuild');
const lexer = await import(pathToFileURL(require.resolve('es-module-lexer')).href);
await lexer.init;
process.env.NODE_ENV = 'production';

// --- packages ----------------------------------------------------------------
const manifests = new Map();  // package root -> package.json
function manifest(root) {
  if (!manifests.has(root)) manifests.set(root, JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')));
  return manifests.get(root);
}
// The root of the package `name` that holds `file`.
function packageRoot(file, name) {
  const marker = `/node_modules/${name}/`;
  const at = file.lastIndexOf(marker);
  if (at < 0) throw new Error(`${file} is not inside ${name}`);
  return file.slice(0, at + marker.length - 1);
}
function nameOf(spec) {
  const parts = spec.split('/');
  return spec.startsWith('@') ? parts.slice(0, 2).join('/') : parts[0];
}
function listed(root) {
  const { name, version } = manifest(root);
  return versions[name] === version || (nested[name] ?? []).includes(version);
}

// --- builds --------------------------------------------------------------------
// One build per (package root, subpath). `builds` is keyed by build path.
const builds = new Map();
const entries = new Map();  // entry path -> build path
const todo = [];

function buildPath(root, sub) {
  const { name, version } = manifest(root);
  const file = sub ? sub.slice(1).replace(/\.(c|m)?js$/, '') : name.split('/').pop();
  return `${name}@${version}/es2020/${file}.mjs`;
}
function want(root, sub, file) {
  const path = buildPath(root, sub);
  if (!builds.has(path)) {
    builds.set(path, { root, sub, file, path, version: manifest(root).version });
    todo.push(path);
  }
  return path;
}
function isModuleText(file) {
  if (file.endsWith('.mjs')) return true;
  if (file.endsWith('.cjs')) return false;
  return /(^|[;\n])\s*(import\s*[\w{*'"]|export\s)/.test(readFileSync(file, 'utf8'));
}
function cjsNames(file) {
  return Object.keys(createRequire(file)(file))
    .filter((key) => key !== 'default' && key !== '__esModule' && /^[A-Za-z_$][\w$]*$/.test(key));
}

// A module entry point is bundled as it is (so that its star re-exports of
// other packages stay star re-exports); a CommonJS one exports its module
// object as the default and each of its keys by name.
async function bundle(build) {
  const entry = JSON.stringify(build.file);
  if (!isModuleText(build.file)) {
    build.hasDefault = true;
    return bundleText(build, `import m from ${entry};\nexport const { ${cjsNames(build.file).join(', ')} } = m;\nexport default m;\n`);
  }
  const [, exports] = lexer.parse(readFileSync(build.file, 'utf8'));
  build.hasDefault = exports.some((e) => e.name === 'default');
  return bundleText(build, null);
}

async function bundleText(build, contents) {  // null: the entry file itself
  const entry = build.file;
  const plugin = {
    name: 'table',
    setup(on) {
      on.onResolve({ filter: /^[^./]/ }, async (args) => {
        if (args.namespace === 'require-shim') return { path: args.path, external: true };
        if (args.pluginData === 'inner') return undefined;
        const found = await on.resolve(args.path, { resolveDir: args.resolveDir, kind: args.kind, pluginData: 'inner' });
        if (found.errors.length) return { errors: found.errors };
        const name = nameOf(args.path);
        const root = packageRoot(found.path, name);
        if (!listed(root)) return { path: found.path };
        const sub = args.path.slice(name.length);
        const target = want(root, sub, found.path);
        let path = target;
        if (!pinned.has(name) && root !== build.root) {
          const importer = manifest(packageRoot(args.importer, manifest(build.root).name));
          const declared = importer.dependencies?.[name] ?? importer.peerDependencies?.[name] ?? '';
          const range = declared && !/\s/.test(declared) ? declared : manifest(root).version;
          path = `${name}@${range}${sub}?target=es2020`;
          if (entries.has(path) && entries.get(path) !== target) throw new Error(`${path} names two builds`);
          entries.set(path, target);
        }
        return args.kind === 'require-call' ? { path, namespace: 'require-shim' } : { path, external: true };
      });
      on.onLoad({ filter: /.*/, namespace: 'require-shim' }, (args) => ({
        contents: `import * as m from ${JSON.stringify(args.path)};\nexport * from ${JSON.stringify(args.path)};\n` +
          `export default m.default !== undefined ? m.default : m;\n`,
      }));
    },
  };
  const result = await esbuild.build({
    ...(contents === null ? { entryPoints: [entry] } : { stdin: { contents, resolveDir: dirname(entry), sourcefile: 'entry.js' } }),
    bundle: true, format: 'esm', target: 'es2020', platform: 'browser', minify: true, write: false,
    logLevel: 'error', legalComments: 'eof',
    define: { 'process.env.NODE_ENV': '"production"' }, plugins: [plugin],
  });
  build.source = result.outputFiles[0].text;
}

// Where esbuild finds `spec` when a browser module in `dir` imports it.
async function resolveImport(spec, dir) {
  let file;
  await esbuild.build({
    stdin: { contents: `import ${JSON.stringify(spec)};`, resolveDir: dir }, bundle: true, write: false, logLevel: 'silent',
    plugins: [{ name: 'find', setup(on) {
      on.onResolve({ filter: /^[^./]/ }, async (args) => {
        if (args.pluginData) return undefined;
        file = (await on.resolve(args.path, { resolveDir: args.resolveDir, kind: args.kind, pluginData: 1 })).path;
        return { path: args.path, external: true };
      });
    } }],
  });
  return file;
}

for (const root of roots) {
  const at = root.indexOf('@', 1);
  const name = root.slice(0, at);
  const rest = root.slice(at + 1);
  const sub = rest.includes('/') ? rest.slice(rest.indexOf('/')) : '';
  const file = await resolveImport(name + sub, scratch);
  entries.set(root, want(packageRoot(file, name), sub, file));
}
while (todo.length) await bundle(builds.get(todo.shift()));

// --- sources -------------------------------------------------------------------
function importsOf(source) {
  const [imports] = lexer.parse(source);
  return imports.map((i) => i.specifier ?? i.n).filter((spec) => typeof spec === "string");
}
const sources = new Map();  // path -> { version, source }
for (const build of builds.values()) sources.set(build.path, { version: build.version, source: build.source });
for (const [path, target] of entries) {
  const build = builds.get(target);
  let text = '';
  for (const spec of [...new Set(importsOf(build.source))]) text += `import ${JSON.stringify(spec)};\n`;
  text += `export * from ${JSON.stringify(target)};\n`;
  if (build.hasDefault) text += `export { default } from ${JSON.stringify(target)};\n`;
  sources.set(path, { version: build.version, source: text });
}

// The completion's walk: depth first, a module before what it imports.
const rows = [];
const seen = new Set();
for (const root of roots) {
  const stack = [root];
  while (stack.length) {
    const path = stack.pop();
    if (seen.has(path)) continue;
    const row = sources.get(path);
    if (!row) throw new Error(`nothing is known of ${path}`);
    seen.add(path);
    rows.push({ path, ...row });
    stack.push(...importsOf(row.source).reverse());
  }
}
const imported = new Set(rows.flatMap((row) => importsOf(row.source)));
for (const row of rows) {
  if (!imported.has(row.path) && !roots.includes(row.path)) throw new Error(`${row.path} is imported by no row`);
}

// --- self-check: the table links and its entry points export what the chart uses
const check = join(scratch, 'check');
mkdirSync(check);
const files = new Map();
rows.forEach((row, i) => {
  const file = join(check, `${i}.mjs`);
  writeFileSync(file, row.source);
  files.set(row.path, pathToFileURL(file).href);
});
writeFileSync(join(check, 'map.json'), JSON.stringify(Object.fromEntries(files)));
writeFileSync(join(check, 'hooks.mjs'), `import { readFileSync } from 'node:fs';
const map = JSON.parse(readFileSync(new URL('./map.json', import.meta.url), 'utf8'));
export async function resolve(spec, context, next) {
  return spec in map ? { url: map[spec], shortCircuit: true } : next(spec, context);
}`);
writeFileSync(join(check, 'run.mjs'), `import { register } from 'node:module';
register('./hooks.mjs', import.meta.url);
const { createElement } = await import('react@19.2.0');
const { createRoot } = await import('react-dom@19.2.0/client');
const charts = await import('recharts@3.10.1');
for (const name of ['LineChart', 'Line', 'XAxis', 'YAxis', 'Tooltip', 'ResponsiveContainer']) {
  if (!charts[name]) throw new Error('recharts has no ' + name);
}
if (typeof createElement !== 'function' || typeof createRoot !== 'function') throw new Error('react is incomplete');
console.log('the table links');`);
execFileSync('node', [join(check, 'run.mjs')], { stdio: 'inherit' });

// With a browser at hand, the chart document itself is drawn with the table
// behind an import map, in a frame the size of its card, and must say "ready"
// and show its line.
if (existsSync('/usr/bin/chromium')) {
  const imports = Object.fromEntries(rows.map((row, i) => [row.path, `/${i}.mjs`]));
  const chart = readFileSync(join(here, 'chart.html'), 'utf8')
    .replace('<script type="module">', `<script type="importmap">${JSON.stringify({ imports })}</script>\n<script type="module">`);
  writeFileSync(join(check, 'chart.html'), chart);
  writeFileSync(join(check, 'frame.html'), `<!doctype html><body><iframe src="/chart.html" style="width:236px;height:150px;border:0"></iframe>
<script>addEventListener("message", (event) => {
  if (event.data.type !== "ready") return;
  setTimeout(() => {
    const line = document.querySelector("iframe").contentDocument.querySelector(".recharts-line-curve");
    document.title = line ? "drawn" : "no line";
  }, 500);
});</script></body>`);
  const server = createServer((request, response) => {
    const file = join(check, new URL(request.url, 'http://x').pathname);
    if (!file.startsWith(check) || !existsSync(file)) return response.writeHead(404).end();
    response.writeHead(200, { 'content-type': file.endsWith('.html') ? 'text/html' : 'text/javascript' });
    response.end(readFileSync(file));
  });
  await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
  const { stdout } = await promisify(execFile)('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu',
    '--virtual-time-budget=10000', '--dump-dom', `http://127.0.0.1:${server.address().port}/frame.html`],
    { timeout: 60000 });
  server.close();
  if (!stdout.includes('<title>drawn</title>')) throw new Error('the chart did not draw in the browser');
  console.log('the chart draws');
}

// --- write ---------------------------------------------------------------------
const out = join(here, 'modules');
rmSync(out, { recursive: true, force: true });
mkdirSync(out);
const distinct = new Map();  // digest -> file index
const fileOf = rows.map((row) => {
  const digest = createHash('sha256').update(row.source).digest('hex');
  if (!distinct.has(digest)) {
    distinct.set(digest, distinct.size);
    writeFileSync(join(out, `${String(distinct.size - 1).padStart(3, '0')}.mjs`), row.source);
  }
  return distinct.get(digest);
});
const name = (i) => `${String(i).padStart(3, '0')}.mjs`;
writeFileSync(join(here, 'modules.tsv'),
  rows.map((row, i) => `${row.path}\t${row.version}\t${name(fileOf[i])}\n`).join(''));

const generated = '// Generated by host-core/first_run/make_module_table.mjs; do not edit.\n';
let asm = generated.replace('//', '#') + '  .section .rodata\n';
for (let i = 0; i < distinct.size; ++i) {
  asm += `  .balign 16\ncorvane_first_run_module_${i}:\n  .incbin "modules/${name(i)}"\ncorvane_first_run_module_${i}_end:\n`;
}
asm += '  .section .data.rel.ro\n  .balign 8\n  .globl corvane_first_run_module_sources\ncorvane_first_run_module_sources:\n';
for (let i = 0; i < distinct.size; ++i) {
  asm += `  .quad corvane_first_run_module_${i}, corvane_first_run_module_${i}_end - corvane_first_run_module_${i}\n`;
}
asm += '  .section .note.GNU-stack,"",@progbits\n';
writeFileSync(join(component, 'src', 'first_run_modules.s'), asm);

let rowsInc = generated + `// ${rows.length} rows, ${distinct.size} distinct sources: {path, version, source number}.\n`;
rowsInc += `inline constexpr std::size_t module_source_count = ${distinct.size};\n`;
rowsInc += `inline constexpr ModuleRow module_rows[] = {\n`;
rows.forEach((row, i) => { rowsInc += `    {${JSON.stringify(row.path)}, ${JSON.stringify(row.version)}, ${fileOf[i]}},\n`; });
rowsInc += '};\n';
writeFileSync(join(component, 'src', 'first_run_modules.inc'), rowsInc);

const bytes = rows.reduce((sum, row) => sum + Buffer.byteLength(row.source), 0);
console.log(`${rows.length} rows, ${distinct.size} distinct sources, ${bytes} bytes; written under ${relative(process.cwd(), here)}`);
rmSync(scratch, { recursive: true, force: true });

// Notes: where this table can only approximate the registry's own build split.
// - The registry builds with its own bundler and its own CommonJS-to-module
//   conversion; here esbuild bundles each entry point, and the named exports of
//   a CommonJS package are the keys its module object has under node.
// - The registry splits some packages further (shared chunks of d3-format and
//   d3-time-format, separate entry rows for a pinned react-dom) and pins
//   ranges by its own rules; here one build stands per entry point, and a
//   range that holds a space is written as the resolved version. The row count
//   per package therefore differs from the registry's, while the versions and
//   the shape of the paths are the same.
// - Packages folded into a build (@standard-schema/utils in the redux toolkit)
//   are folded by this script's rule, not the registry's.
