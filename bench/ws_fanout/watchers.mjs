// Canvas clients that watch the host's broadcasts for the agent routes'
// benchmark: each connects to /ws, says hello with the token and reads every
// message until its standard input closes.
//
//   node watchers.mjs PORT TOKEN COUNT [WORKERS]
//
// The clients are spread over worker threads (4 by default), so that they
// read as fast as the host writes. Prints "ready" once every client has its
// welcome; for each line read from standard input, and once more when it
// closes, one line of JSON: the messages received until then, and how many
// welcomes came again after the first (a client the host found too far
// behind is greeted again).
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads'
import { fileURLToPath } from 'node:url'
import readline from 'node:readline'
import WebSocket from 'ws'

const LIMIT_MS = 60_000 // the greeting of every client ends within this

if (!isMainThread) {
  const { port, token, count } = workerData
  const sockets = []
  let greeted = 0
  let received = 0
  let welcomesAgain = 0
  for (let i = 0; i < count; i++) {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 })
    sockets.push(ws)
    let welcomed = false
    ws.on('open', () => ws.send(JSON.stringify({ type: 'hello', protocol_version: '0', token })))
    ws.on('message', (data) => {
      received++
      // Only a welcome's text starts this way; nothing else needs reading.
      if (data.length > 16 && data.toString('latin1', 0, 17) === '{"type":"welcome"') {
        if (welcomed) {
          welcomesAgain++
        } else {
          welcomed = true
          if (++greeted === count) parentPort.postMessage({ ready: true })
        }
      }
    })
    ws.on('error', (e) => parentPort.postMessage({ error: String(e) }))
  }
  parentPort.on('message', (message) => {
    if (message.count) {
      parentPort.postMessage({ received, welcomesAgain })
      return
    }
    for (const ws of sockets) ws.terminate()
    parentPort.postMessage({ received, welcomesAgain })
    parentPort.close()
  })
} else {
  const [port, token, total, workers = '4'] = process.argv.slice(2)
  const threads = Math.max(1, Math.min(Number(workers), Number(total)))
  const pool = []
  let ready = 0
  const timer = setTimeout(() => {
    console.error(`the clients were not all greeted within ${LIMIT_MS} ms`)
    process.exit(1)
  }, LIMIT_MS)
  for (let i = 0; i < threads; i++) {
    const count = Math.floor(Number(total) / threads) + (i < Number(total) % threads ? 1 : 0)
    const worker = new Worker(fileURLToPath(import.meta.url), { workerData: { port: Number(port), token, count } })
    pool.push(worker)
    worker.on('message', (message) => {
      if (message.error) {
        console.error(message.error)
        process.exit(1)
      }
      if (message.ready && ++ready === threads) {
        clearTimeout(timer)
        console.log('ready')
      }
    })
  }
  // The counts of every worker, summed; `close` ends their clients.
  const totals = async (close) => {
    const sum = { received: 0, welcomes_again: 0 }
    await Promise.all(pool.map((worker) => new Promise((resolve) => {
      worker.once('message', (message) => {
        sum.received += message.received
        sum.welcomes_again += message.welcomesAgain
        resolve()
      })
      worker.postMessage(close ? { close: true } : { count: true })
    })))
    return sum
  }
  // One count at a time, in the order they were asked for.
  let asked = Promise.resolve()
  const lines = readline.createInterface({ input: process.stdin })
  lines.on('line', () => {
    asked = asked.then(async () => console.log(JSON.stringify(await totals(false))))
  })
  lines.on('close', () => {
    asked = asked.then(async () => {
      console.log(JSON.stringify(await totals(true)))
      process.exit(0)
    })
  })
}
