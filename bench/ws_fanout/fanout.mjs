// Fan-out of one change to many WebSocket clients, measured on the real host
// (`corvane serve`) beside a y-websocket server in the same run.
//
//   node fanout.mjs CORVANE SEEDER [--clients 10,100,1000] [--changes 200] [--every 50]
//                   [--workers 8] [--projects 1,10,100|none] [--peer no] [--perf FILE]
//
// For each client count: the receivers connect (spread over worker threads so
// that the clients' own work stays off the measured path), a writer makes one
// change every 50 ms, and each change is timed from its send until the last
// receiver has it. Printed per server: the median and p99 of that time, the
// server's CPU time over the changes (in user space and in the kernel) and its
// peak resident memory. Then the time from hello to welcome on the real host
// against the number of projects. Both servers are driven by the same client
// set-up; `--perf FILE` records the host with perf while the changes run
// (FILE.<clients>; FANOUT_PERF_GRAPH=dwarf for call graphs through the
// unwinder), `--peer no` leaves the y-websocket server out, `--projects none`
// the greeting times.
import { spawn } from 'node:child_process'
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
  const sockets = []
  const arrived = (k, at) => {
    if (k < 0 || k >= changes) return
    if (at > last[k]) last[k] = at
    if (++got[k] === count && ++complete === changes) parentPort.postMessage({ done: true, last })
  }
  for (let i = 0; i < count; i++) {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 })
    sockets.push(ws)
    let greeted = false
    let seen = 0
    ws.on('open', () => {
      if (kind === 'corvane') {
        ws.send(JSON.stringify({ type: 'hello', protocol_version: '0' }))
      } else if (++ready === count) {
        parentPort.postMessage({ ready: true })
      }
    })
    ws.on('message', (data, isBinary) => {
      const at = now()
      if (kind === 'corvane') {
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
} else {
  await main()
}

// ---- The driver ----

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
  const port = await freePort()
  const env = { ...process.env, HOME: dir, CORVANE_LOG: 'warn' }
  const child = spawn(corvane, ['serve', '--bind', `127.0.0.1:${port}`, '--data-dir', data],
    { env, stdio: ['ignore', 'pipe', 'inherit'] })
  let out = ''
  await withTimeout(new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      out += chunk
      if (out.split('\n').length > 5) resolve()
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
  if (kind === 'corvane') {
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
    const done = new Promise((resolve) => w.on('message', (m) => m.done && resolve(m.last)))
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
  const lasts = await withTimeout(Promise.all(messages.map((m) => m.done)), 'every change reaching every client')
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
  return { median: percentile(latencies, 0.5), p99: percentile(latencies, 0.99), cpu: user + system, user, system, peak }
}

async function helloToWelcome (corvane, seeder, projects, cards, tries) {
  const server = await startCorvane(corvane, seeder, projects, cards)
  const times = []
  let bytes = 0
  for (let i = 0; i < tries; i++) {
    const ws = new WebSocket(server.url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 })
    await withTimeout(new Promise((resolve) => ws.on('open', resolve)), 'a client connecting')
    const welcome = new Promise((resolve) => ws.on('message', (d) => {
      const text = d.toString()
      if (text.startsWith('{"type":"welcome"')) resolve(text)
    }))
    const started = now()
    ws.send(JSON.stringify({ type: 'hello', protocol_version: '0' }))
    bytes = (await withTimeout(welcome, 'a welcome')).length
    times.push(now() - started)
    ws.terminate()
  }
  await stop(server)
  times.sort((a, b) => a - b)
  return { median: percentile(times, 0.5), p99: percentile(times, 0.99), bytes }
}

async function main () {
  const [corvane, seeder, ...rest] = process.argv.slice(2)
  if (!corvane || !seeder) {
    console.error('usage: node fanout.mjs CORVANE SEEDER [--clients 10,100,1000] [--changes 200] [--every 50] [--workers 8]\n' +
      '                      [--projects 1,10,100|none] [--peer no] [--perf FILE]')
    process.exit(2)
  }
  const option = (name, fallback) => {
    const at = rest.indexOf(name)
    return at >= 0 ? rest[at + 1] : fallback
  }
  const counts = option('--clients', '10,100,1000').split(',').map(Number)
  const changes = Number(option('--changes', '200'))
  const every = Number(option('--every', '50'))
  const workers = Number(option('--workers', String(Math.min(8, os.cpus().length))))
  const projectCounts = option('--projects', '1,10,100')
  const withPeer = option('--peer', 'yes') !== 'no'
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
    console.log(line)
  }
  if (projectCounts === 'none') return

  console.log('hello to welcome against the number of projects (20 cards each, 20 greetings)')
  for (const projects of projectCounts.split(',').map(Number)) {
    const r = await helloToWelcome(corvane, seeder, projects, 20, 20)
    console.log(`projects=${projects}  median ${f(r.median)} ms p99 ${f(r.p99)} ms welcome ${r.bytes} bytes`)
  }
}
