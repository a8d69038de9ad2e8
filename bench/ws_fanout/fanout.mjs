// Fan-out of one change to many WebSocket clients, measured on the real host
// (`corvane serve`) beside a y-websocket server in the same run.
//
//   node fanout.mjs CORVANE SEEDER [--clients 10,100,1000|none] [--changes 200] [--every 50]
//                   [--workers 8] [--projects 1,100,1000|none] [--peer no] [--floor no]
//                   [--perf FILE]
//
// For each client count: the receivers connect (spread over worker threads so
// that the clients' own work stays off the measured path), a writer makes one
// change every 50 ms, and each change is timed from its send until the last
// receiver has it. Printed per server: the median and p99 of that time, the
// server's CPU time over the changes (in user space and in the kernel) and its
// peak resident memory. Then the whole greeting against the number of
// projects: from the hello's send until the welcome's last byte is on the
// client, on the real host beside a bare WebSocket server that answers a
// hello with one prebuilt message of the same bytes (the host's own welcome,
// framed once as one frame and written with one write), the two taking
// turns greeting by greeting (goal: the host's median within 1.5 times the
// bare server's). Both servers are driven by the same client set-up;
// `--perf FILE` records the host with perf while the changes run
// (FILE.<clients>; FANOUT_PERF_GRAPH=dwarf for call graphs through the
// unwinder), `--peer no` leaves the y-websocket server out, `--clients none`
// the fan-out, `--projects none` the greeting times. Beside the host's fan-out, the bare writer: a bare
// process that writes one prebuilt frame of the host's size to every client
// per change with one write each (no framing, no JSON), whose CPU is what one
// send per client per message costs here; the host's CPU over the changes is
// printed beside it with its goal (at most 1.2 times the bare writer's);
// `--floor no` leaves it out.
import { spawn } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads'
import WebSocket from 'ws'
import * as Y from 'yjs'
import * as encoding from 'lib0/encoding'

const here = path.dirname(fileURLToPath(import.meta.url))
const now = () => Number(process.hrtime.bigint()) / 1e6 // ms, one clock for every thread
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const LIMIT_MS = 60_000 // every wait of the benchmark ends within this
const WELCOME_GOAL = 1.5 // the host's whole greeting beside the bare server's
// The timed greetings of each server at each number of projects.
const GREETINGS = 60
// Greetings of each server taken untimed before the timed ones: the first
// ones of a run are slower for both, this client's reading warming up.
const UNTIMED_GREETINGS = 10
const WELCOME_START = Buffer.from('{"type":"welcome"')
const FANOUT_CPU_GOAL = 1.2 // the host's CPU over the changes beside the bare writer's

function withTimeout (promise, what) {
  let timer
  return Promise.race([promise, new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not happen within ${LIMIT_MS} ms`)), LIMIT_MS)
  })]).finally(() => clearTimeout(timer))
}

// ---- Receivers (worker threads) ----

if (!isMainThread) {
  const { url, count, kind, changes } = workerData
  const last = new Array(changes).fill(0) // when the last receiver here got change k
  const got = new Array(changes).fill(0)
  let ready = 0
  let complete = 0 // changes every receiver here has
  let bytes = 0 // the size of a change's message, as it arrived
  const sockets = []
  const arrived = (k, at) => {
    if (k < 0 || k >= changes) return
    if (at > last[k]) last[k] = at
    if (++got[k] === count && ++complete === changes) parentPort.postMessage({ done: true, last, bytes })
  }
  for (let i = 0; i < count; i++) {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 })
    sockets.push(ws)
    let greeted = false
    let seen = 0
    ws.on('open', () => {
      if (kind !== 'yjs') {
        ws.send(JSON.stringify({ type: 'hello', protocol_version: '0' }))
      } else if (++ready === count) {
        parentPort.postMessage({ ready: true })
      }
    })
    ws.on('message', (data, isBinary) => {
      const at = now()
      if (kind !== 'yjs') {
        const text = data.toString()
        if (!greeted) {
          if (text.startsWith('{"type":"welcome"')) {
            greeted = true
            if (++ready === count) parentPort.postMessage({ ready: true })
          }
          return
        }
        if (!text.startsWith('{"type":"applied"')) return
        const batch = /"batch":"bat_b(\d+)"/.exec(text)
        bytes = data.length
        if (batch) arrived(Number(batch[1]), at)
      } else {
        // A document update: message type 0 (sync), then 2 (update).
        const bytes = new Uint8Array(data)
        if (bytes[0] === 0 && bytes[1] === 2) arrived(seen++, at)
      }
    })
    ws.on('error', (e) => parentPort.postMessage({ error: String(e) }))
  }
  parentPort.on('message', (message) => {
    if (message.close) {
      for (const ws of sockets) ws.terminate()
      parentPort.close()
    }
  })
} else if (process.argv[2] === '--floor-server') {
  floorServer(Number(process.argv[3]))
} else if (process.argv[2] === '--welcome-server') {
  welcomeServer(process.argv[3])
} else {
  await main()
}

// ---- The floor: one prebuilt frame, one write per client per change ----

// A server frame: unmasked, final, text, with the payload's length.
function textFrame (text) {
  const payload = Buffer.isBuffer(text) ? text : Buffer.from(text)
  let head
  if (payload.length < 126) {
    head = Buffer.from([0x81, payload.length])
  } else if (payload.length < 65536) {
    head = Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff])
  } else {
    head = Buffer.alloc(10)
    head[0] = 0x81
    head[1] = 127
    head.writeBigUInt64BE(BigInt(payload.length), 2)
  }
  return Buffer.concat([head, payload])
}

// Answers the WebSocket handshake on `socket`, then hands it on.
function upgraded (socket, then) {
  let head = ''
  const upgrade = (chunk) => {
    head += chunk.toString('latin1')
    const end = head.indexOf('\r\n\r\n')
    if (end < 0) return
    socket.off('data', upgrade)
    const key = /sec-websocket-key: *(.*)\r\n/i.exec(head)[1].trim()
    const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64')
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`)
    then()
  }
  socket.on('data', upgrade)
}

// The bare greeting: the welcome in FILE framed once, then written whole
// with one write to each client that says hello.
function welcomeServer (file) {
  const frame = textFrame(fs.readFileSync(file))
  const server = net.createServer((socket) => {
    socket.setNoDelay(true)
    socket.on('error', () => {})
    upgraded(socket, () => clientFrames(socket, (text) => {
      if (text.includes('"hello"')) socket.write(frame)
    }))
  })
  server.listen(0, '127.0.0.1', () => console.log(String(server.address().port)))
}

// Reads the client frames of one connection (masked, unfragmented, short).
function clientFrames (socket, onText) {
  let pending = Buffer.alloc(0)
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk])
    while (pending.length >= 6) {
      let length = pending[1] & 0x7f
      let at = 2
      if (length === 126) { length = pending.readUInt16BE(2); at = 4 } else if (length === 127) { length = Number(pending.readBigUInt64BE(2)); at = 10 }
      if (pending.length < at + 4 + length) return
      const mask = pending.subarray(at, at + 4)
      const payload = Buffer.from(pending.subarray(at + 4, at + 4 + length))
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3]
      if ((pending[0] & 0x0f) === 1) onText(payload.toString())
      pending = pending.subarray(at + 4 + length)
    }
  })
}

function floorServer (size) {
  const sockets = new Set()
  const server = net.createServer((socket) => {
    socket.setNoDelay(true)
    upgraded(socket, () => {
      sockets.add(socket)
      socket.on('close', () => sockets.delete(socket))
      socket.on('error', () => sockets.delete(socket))
      clientFrames(socket, (text) => {
        if (text.includes('"hello"')) {
          socket.write(textFrame('{"type":"welcome"}'))
          return
        }
        const batch = /"batch":"(bat_b\d+)"/.exec(text)
        if (!batch) return
        let message = `{"type":"applied","batch":"${batch[1]}","pad":"`
        message += 'x'.repeat(Math.max(0, size - message.length - 2)) + '"}'
        const frame = textFrame(message)
        for (const each of sockets) each.write(frame)
      })
    })
  })
  server.listen(0, '127.0.0.1', () => console.log(String(server.address().port)))
}

// ---- The driver ----

// A loopback port nobody listens on now, for the y-websocket server, which
// announces the port it was given rather than the one it bound.
function freePort () {
  return new Promise((resolve) => {
    const server = net.createServer()
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

// The process's CPU time so far in ms: in user space and in the kernel.
function cpuMs (pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  const ms = (ticks) => Number(ticks) * 1000 / 100 // USER_HZ is 100 on Linux
  return { user: ms(fields[11]), system: ms(fields[12]) }
}

function peakMb (pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmHWM:'))
  return Number(line.split(/\s+/)[1]) / 1024
}

async function startCorvane (corvane, seeder, projects, cards) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-fanout-'))
  const data = path.join(dir, 'data')
  await new Promise((resolve, reject) => {
    const seed = spawn(seeder, [data, String(projects), String(cards)], { stdio: 'inherit' })
    seed.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`seeding failed: ${code}`))))
  })
  // Port 0: the host binds a port of its own choosing and announces it, as
  // the process tests start it, so no other program can take it in between.
  const env = { ...process.env, HOME: dir, CORVANE_LOG: 'warn' }
  const child = spawn(corvane, ['serve', '--bind', '127.0.0.1:0', '--data-dir', data],
    { env, stdio: ['ignore', 'pipe', 'inherit'] })
  let out = ''
  const port = await withTimeout(new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      out += chunk
      const announced = out.match(/serving on 127\.0\.0\.1:(\d+)/)
      if (announced && out.split('\n').length > 5) resolve(Number(announced[1]))
    })
    child.on('exit', (code) => reject(new Error(`corvane serve ended: ${code}`)))
  }), 'the host announcing itself')
  return { child, url: `ws://127.0.0.1:${port}/ws`, dir }
}

async function startYjs () {
  const port = await freePort()
  const server = path.join(here, 'node_modules', '@y', 'websocket-server', 'src', 'server.js')
  const child = spawn(process.execPath, [server], {
    env: { ...process.env, HOST: '127.0.0.1', PORT: String(port) }, stdio: ['ignore', 'pipe', 'inherit']
  })
  await withTimeout(new Promise((resolve) => child.stdout.on('data', resolve)), 'the y-websocket server starting')
  return { child, url: `ws://127.0.0.1:${port}/bench` }
}

async function startFloor (size) {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--floor-server', String(size)],
    { stdio: ['ignore', 'pipe', 'inherit'] })
  const port = await withTimeout(new Promise((resolve) => child.stdout.once('data', (d) => resolve(Number(String(d).trim())))),
    'the floor server starting')
  return { child, url: `ws://127.0.0.1:${port}/ws` }
}

async function stop (server) {
  const ended = new Promise((resolve) => server.child.on('exit', resolve))
  server.child.kill('SIGINT')
  await withTimeout(ended, 'the server stopping')
  if (server.dir) fs.rmSync(server.dir, { recursive: true, force: true })
}

function percentile (sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)]
}

async function openWriter (kind, url) {
  const ws = new WebSocket(url, { perMessageDeflate: false })
  await withTimeout(new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject) }), 'the writer connecting')
  if (kind !== 'yjs') {
    const welcomed = new Promise((resolve) => ws.on('message', (d) => {
      if (d.toString().startsWith('{"type":"welcome"')) resolve()
    }))
    ws.send(JSON.stringify({ type: 'hello', protocol_version: '0' }))
    await withTimeout(welcomed, 'the writer greeted')
    return {
      ws,
      change: (k) => ws.send(JSON.stringify({
        type: 'apply_ops',
        project: 'prj_bench0',
        batch: `bat_b${k}`,
        ops: [{ op: 'create_object', id: `obj_n${k}`, label: '', content: { type: 'code', text: `n = ${k}`, language: 'python' } }]
      }))
    }
  }
  const doc = new Y.Doc()
  doc.on('update', (update) => {
    const encoder = encoding.createEncoder()
    encoding.writeVarUint(encoder, 0) // sync
    encoding.writeVarUint(encoder, 2) // update
    encoding.writeVarUint8Array(encoder, update)
    ws.send(encoding.toUint8Array(encoder))
  })
  const map = doc.getMap('objects')
  return { ws, change: (k) => map.set(`obj_n${k}`, { text: `n = ${k}`, language: 'python' }) }
}

// Records the server with perf while the changes run, when asked to.
function startPerf (pid, file) {
  if (!file) return null
  const perf = spawn('perf', ['record', '-F', '999', ...(process.env.FANOUT_PERF_GRAPH ? ['--call-graph', process.env.FANOUT_PERF_GRAPH] : ['-g']), '-p', String(pid), '-o', file], { stdio: 'ignore' })
  return { perf, ended: new Promise((resolve) => perf.on('exit', resolve)) }
}

async function fanout (kind, server, clients, threadCount, changes, every, perfFile) {
  const threads = Math.min(threadCount, clients)
  const workers = []
  for (let t = 0; t < threads; t++) {
    const count = Math.floor(clients / threads) + (t < clients % threads ? 1 : 0)
    workers.push(new Worker(fileURLToPath(import.meta.url), { workerData: { url: server.url, count, kind, changes } }))
  }
  const messages = workers.map((w) => {
    const ready = new Promise((resolve, reject) => w.on('message', (m) => {
      if (m.error) reject(new Error(m.error))
      if (m.ready) resolve()
    }))
    const done = new Promise((resolve) => w.on('message', (m) => m.done && resolve(m)))
    return { ready, done }
  })
  await withTimeout(Promise.all(messages.map((m) => m.ready)), `${clients} clients connecting`)
  const writer = await openWriter(kind, server.url)
  await sleep(200)
  const recording = startPerf(server.child.pid, perfFile)
  if (recording) await sleep(500)
  const cpuBefore = cpuMs(server.child.pid)
  const sent = []
  for (let k = 0; k < changes; k++) {
    const started = now()
    sent.push(started)
    writer.change(k)
    const next = started + every - now()
    if (next > 0) await sleep(next)
  }
  const finished = await withTimeout(Promise.all(messages.map((m) => m.done)), 'every change reaching every client')
  const lasts = finished.map((m) => m.last)
  const cpuAfter = cpuMs(server.child.pid)
  const user = cpuAfter.user - cpuBefore.user
  const system = cpuAfter.system - cpuBefore.system
  const peak = peakMb(server.child.pid)
  if (recording) {
    recording.perf.kill('SIGINT')
    await withTimeout(recording.ended, 'perf stopping')
  }
  const latencies = sent.map((at, k) => Math.max(...lasts.map((l) => l[k])) - at).sort((a, b) => a - b)
  writer.ws.terminate()
  for (const w of workers) w.postMessage({ close: true })
  await Promise.all(workers.map((w) => new Promise((resolve) => w.on('exit', resolve))))
  return { median: percentile(latencies, 0.5), p99: percentile(latencies, 0.99), cpu: user + system, user, system, peak, bytes: finished[0].bytes }
}

async function startWelcomeServer (file) {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--welcome-server', file],
    { stdio: ['ignore', 'pipe', 'inherit'] })
  const port = await withTimeout(new Promise((resolve) => child.stdout.once('data', (d) => resolve(Number(String(d).trim())))),
    'the bare welcome server starting')
  return { child, url: `ws://127.0.0.1:${port}/ws` }
}

// One greeting on a fresh connection: the time from the hello's send until
// the welcome has arrived whole (ws hands a message on once its last byte is
// in), and the welcome.
async function greetOnce (url) {
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 })
  await withTimeout(new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject) }), 'a client connecting')
  let started = 0
  const welcome = new Promise((resolve) => ws.on('message', (d) => {
    const at = now()
    if (d.length >= WELCOME_START.length && d.subarray(0, WELCOME_START.length).equals(WELCOME_START)) resolve({ at, d })
  }))
  started = now()
  ws.send('{"type":"hello","protocol_version":"0"}')
  const { at, d } = await withTimeout(welcome, 'a welcome')
  ws.terminate()
  return { ms: at - started, welcome: d }
}

// The host's greeting and the bare server's, taking turns, `tries` of each
// after `UNTIMED_GREETINGS` of each untimed (the host's first greeting after
// its start among them, whose welcome the bare server is given).
async function helloToWelcome (corvane, seeder, projects, cards, tries) {
  const server = await startCorvane(corvane, seeder, projects, cards)
  const first = await greetOnce(server.url)
  const file = path.join(server.dir, 'welcome.json')
  fs.writeFileSync(file, first.welcome)
  const bare = await startWelcomeServer(file)
  await greetOnce(bare.url)
  for (let i = 1; i < UNTIMED_GREETINGS; i++) {
    await greetOnce(server.url)
    await greetOnce(bare.url)
  }
  const host = []
  const peer = []
  for (let i = 0; i < tries; i++) {
    if (i % 2 === 0) {
      host.push((await greetOnce(server.url)).ms)
      peer.push((await greetOnce(bare.url)).ms)
    } else {
      peer.push((await greetOnce(bare.url)).ms)
      host.push((await greetOnce(server.url)).ms)
    }
  }
  await stop(bare)
  await stop(server)
  host.sort((a, b) => a - b)
  peer.sort((a, b) => a - b)
  return {
    median: percentile(host, 0.5),
    p99: percentile(host, 0.99),
    bareMedian: percentile(peer, 0.5),
    bareP99: percentile(peer, 0.99),
    bytes: first.welcome.length
  }
}

async function main () {
  const [corvane, seeder, ...rest] = process.argv.slice(2)
  if (!corvane || !seeder) {
    console.error('usage: node fanout.mjs CORVANE SEEDER [--clients 10,100,1000|none] [--changes 200] [--every 50] [--workers 8]\n' +
      '                      [--projects 1,100,1000|none] [--peer no] [--floor no] [--perf FILE]')
    process.exit(2)
  }
  const option = (name, fallback) => {
    const at = rest.indexOf(name)
    return at >= 0 ? rest[at + 1] : fallback
  }
  const clientCounts = option('--clients', '10,100,1000')
  const counts = clientCounts === 'none' ? [] : clientCounts.split(',').map(Number)
  const changes = Number(option('--changes', '200'))
  const every = Number(option('--every', '50'))
  const workers = Number(option('--workers', String(Math.min(8, os.cpus().length))))
  const projectCounts = option('--projects', '1,100,1000')
  const withPeer = option('--peer', 'yes') !== 'no'
  const withFloor = option('--floor', 'yes') !== 'no'
  const perfFile = option('--perf', null)
  const f = (x) => x.toFixed(1)

  console.log(`/ws fan-out: one change every ${every} ms, ${changes} changes; time until the last client has it` +
    ` (clients spread over ${workers} worker threads; load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')})`)
  for (const clients of counts) {
    const ours = await startCorvane(corvane, seeder, 1, 0)
    const a = await fanout('corvane', ours, clients, workers, changes, every, perfFile && `${perfFile}.${clients}`)
    await stop(ours)
    let line = `clients=${clients}  corvane: median ${f(a.median)} ms p99 ${f(a.p99)} ms cpu ${f(a.cpu)} ms (user ${f(a.user)}, kernel ${f(a.system)}) peak ${f(a.peak)} MB`
    if (withPeer) {
      const theirs = await startYjs()
      const b = await fanout('yjs', theirs, clients, workers, changes, every)
      await stop(theirs)
      line += `  |  y-websocket: median ${f(b.median)} ms p99 ${f(b.p99)} ms cpu ${f(b.cpu)} ms (user ${f(b.user)}, kernel ${f(b.system)}) peak ${f(b.peak)} MB` +
        `  |  cpu ratio ${(a.cpu / Math.max(b.cpu, 1)).toFixed(2)}`
    }
    if (withFloor) {
      const floor = await startFloor(a.bytes)
      const c = await fanout('floor', floor, clients, workers, changes, every)
      await stop(floor)
      const ratio = a.cpu / Math.max(c.cpu, 1)
      line += `  |  bare writer (one write of ${a.bytes} bytes per client per change): median ${f(c.median)} ms p99 ${f(c.p99)} ms` +
        ` cpu ${f(c.cpu)} ms (user ${f(c.user)}, kernel ${f(c.system)})  |  host cpu x${ratio.toFixed(2)} of the bare writer's,` +
        ` goal at most x${FANOUT_CPU_GOAL}: ${ratio <= FANOUT_CPU_GOAL ? 'met' : 'NOT met'}`
    }
    console.log(line)
  }
  if (projectCounts === 'none') return

  console.log(`hello to the last byte of the welcome against the number of projects (20 cards each, ${GREETINGS} greetings` +
    ` of each, taking turns), beside a bare WebSocket server sending the same welcome prebuilt; goal x${WELCOME_GOAL}` +
    ` (load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')})`)
  for (const projects of projectCounts.split(',').map(Number)) {
    const r = await helloToWelcome(corvane, seeder, projects, 20, GREETINGS)
    const ratio = r.median / r.bareMedian
    console.log(`projects=${projects}  corvane: median ${f(r.median)} ms p99 ${f(r.p99)} ms  |  bare server: median` +
      ` ${f(r.bareMedian)} ms p99 ${f(r.bareP99)} ms  |  welcome ${r.bytes} bytes  |  x${ratio.toFixed(2)}` +
      ` ${ratio <= WELCOME_GOAL ? 'meets' : 'misses'} the goal`)
  }
}
