// Runs two independent import scanners over module texts and prints what each
// found, with byte offsets (both report offsets in UTF-16 code units).
//
//   node scan.mjs FILE...               one block per file:
//     F <file>
//     R <peer> <start> <end> <hex of the specifier's UTF-8 bytes>
//     E <peer> <message>                the peer refused the text
//   node scan.mjs --bench ROUNDS FILE...  es-module-lexer's speed over the files:
//     B <bytes> <seconds>
//
// A request is counted the way the host counts it: every import and
// re-export with "from" by its string literal (quotes included), and every
// dynamic import whose whole first argument is a string or template literal
// without escapes or substitutions, by that literal.
import { readFileSync } from 'node:fs';
import { parse as parseAcorn } from 'acorn';
import { init, parse as parseLexer } from 'es-module-lexer';

await init;

// UTF-16 offset -> UTF-8 byte offset, for every offset 0..text.length.
function byteOffsets(text) {
  const table = new Uint32Array(text.length + 1);
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    table[i] = bytes;
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const low = text.charCodeAt(i + 1);
      if (low >= 0xdc00 && low <= 0xdfff) {
        table[++i] = bytes;  // inside a pair: never the offset of a literal
        bytes += 4;
        continue;
      }
      bytes += 3;
    } else bytes += 3;
  }
  table[text.length] = bytes;
  return table;
}

const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

function plainLiteral(raw) {
  if (raw.length < 2) return false;
  const quote = raw[0];
  if (!`'"\``.includes(quote) || raw[raw.length - 1] !== quote) return false;
  if (raw.includes('\\')) return false;
  return !(quote === '`' && raw.includes('${'));
}

function acornRequests(text) {
  const ast = parseAcorn(text, { sourceType: 'module', ecmaVersion: 'latest' });
  const found = [];
  const visit = (node) => {
    if (Array.isArray(node)) return node.forEach(visit);
    if (!node || typeof node.type !== 'string') return;
    switch (node.type) {
      case 'ImportDeclaration':
      case 'ExportAllDeclaration':
        found.push([node.source.start, node.source.end, node.source.value]);
        break;
      case 'ExportNamedDeclaration':
        if (node.source) found.push([node.source.start, node.source.end, node.source.value]);
        break;
      case 'ImportExpression': {
        const arg = node.source;
        const raw = text.slice(arg.start, arg.end);
        const literal = (arg.type === 'Literal' && typeof arg.value === 'string') ||
          (arg.type === 'TemplateLiteral' && arg.expressions.length === 0);
        if (literal && plainLiteral(raw)) found.push([arg.start, arg.end, raw.slice(1, -1)]);
        break;
      }
    }
    for (const [key, value] of Object.entries(node)) {
      if (key !== 'type' && value && typeof value === 'object') visit(value);
    }
  };
  visit(ast);
  return found;
}

function lexerRequests(text) {
  const [imports] = parseLexer(text);
  const found = [];
  for (const i of imports) {
    if (i.type === 'static' || i.type === 'reexport-star') {
      found.push([i.start - 1, i.end + 1, i.specifier]);
    } else if (i.type === 'dynamic' && i.specifier !== undefined && !i.glob) {
      const raw = text.slice(i.start, i.end);
      if (plainLiteral(raw)) found.push([i.start, i.end, raw.slice(1, -1)]);
    }
  }
  return found;
}

const args = process.argv.slice(2);
if (args[0] === '--bench') {
  const rounds = Number(args[1]);
  const texts = args.slice(2).map((file) => readFileSync(file, 'utf8'));
  const bytes = texts.reduce((sum, text) => sum + Buffer.byteLength(text), 0);
  for (const text of texts) parseLexer(text);  // warm up
  const begin = process.hrtime.bigint();
  for (let round = 0; round < rounds; round++) for (const text of texts) parseLexer(text);
  const seconds = Number(process.hrtime.bigint() - begin) / 1e9;
  console.log(`B ${bytes * rounds} ${seconds}`);
} else {
  const lines = [];
  for (const file of args) {
    const text = readFileSync(file, 'utf8');
    const offsets = byteOffsets(text);
    lines.push(`F ${file}`);
    for (const [peer, scan] of [['acorn', acornRequests], ['es-module-lexer', lexerRequests]]) {
      try {
        const found = scan(text).sort((a, b) => a[0] - b[0]);
        for (const [start, end, spec] of found) {
          lines.push(`R ${peer} ${offsets[start]} ${offsets[end]} ${hex(spec)}`);
        }
      } catch (error) {
        lines.push(`E ${peer} ${String(error.message).replace(/\s+/g, ' ')}`);
      }
    }
  }
  console.log(lines.join('\n'));
}
