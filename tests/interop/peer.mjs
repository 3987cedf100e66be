// A js-libp2p peer driven by the C++ interop tests (and by the benchmark).
//
// It listens on 127.0.0.1 over TCP with Noise and yamux, answers identify and ping, sends and
// takes identify pushes, and serves these protocols:
//   /test/echo/1.0.0       echoes every byte back, then closes
//   /test/reset/1.0.0      reads ~1 MiB, then resets the stream
//   /test/sink/1.0.0       reads everything, then writes the byte count as text
// On start it prints one JSON line: {"peerId": "...", "addrs": ["..."]}.
// Then it reads JSON commands from stdin, one per line, and answers each with one JSON
// line carrying the same "id":
//   {"id":1,"cmd":"dial","addr":"/ip4/.../tcp/.../p2p/..."}
//   {"id":2,"cmd":"echo","addr":"...","streams":200,"size":1000}   streams echo a pattern
//   {"id":3,"cmd":"peerinfo","peer":"..."}         what identify told us about a peer
//   {"id":4,"cmd":"send","addr":"...","protocol":"...","size":N}  one-way transfer, timed
//   {"id":5,"cmd":"setup","addr":"...","rounds":N}  median ms from dial to an open echo stream
//   {"id":6,"cmd":"handle","protocol":"..."}       serves one more protocol (as echo): js
//                                                  pushes the change to connected peers
//   {"id":7,"cmd":"protocols","peer":"...","want":"..."}  a connected peer's protocols in
//                                                  the peer store, once they include `want`
// It stops when stdin closes.

import './node_compat.mjs'

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify, identifyPush } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { multiaddr } = await import('@multiformats/multiaddr')
const readline = await import('node:readline')

// ZV_PEER_QUIC=1 adds QUIC v1 (@chainsafe/libp2p-quic) next to TCP.
const withQuic = process.env.ZV_PEER_QUIC === '1'
const quicTransports = withQuic ? [(await import('@chainsafe/libp2p-quic')).quic()] : []

const ECHO = '/test/echo/1.0.0'
const RESET = '/test/reset/1.0.0'
const SINK = '/test/sink/1.0.0'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0', ...(withQuic ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [])] },
  transports: [tcp(), ...quicTransports],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), identifyPush: identifyPush(), ping: ping() },
  connectionManager: { maxConnections: 1000 }
})

const identified = new Map()
node.addEventListener('peer:identify', (evt) => {
  const r = evt.detail
  identified.set(r.peerId.toString(), {
    protocols: r.protocols,
    agentVersion: r.agentVersion ?? '',
    protocolVersion: r.protocolVersion ?? '',
    observedAddr: r.observedAddr?.toString() ?? '',
    listenAddrs: r.listenAddrs.map((a) => a.toString())
  })
})

const handlerOpts = { maxInboundStreams: 2000, maxOutboundStreams: 2000 }

await node.handle(ECHO, ({ stream }) => {
  stream.sink(stream.source).catch(() => stream.abort(new Error('echo failed')))
}, handlerOpts)

await node.handle(RESET, async ({ stream }) => {
  let n = 0
  for await (const chunk of stream.source) {
    n += chunk.byteLength
    if (n >= 1 << 20) break
  }
  stream.abort(new Error('reset on purpose'))
}, handlerOpts)

await node.handle(SINK, async ({ stream }) => {
  let n = 0
  for await (const chunk of stream.source) n += chunk.byteLength
  await stream.sink([new TextEncoder().encode(String(n))])
}, handlerOpts)

function pattern (size, seed) {
  const b = new Uint8Array(size)
  for (let i = 0; i < size; i++) b[i] = (i * 31 + seed) & 0xff
  return b
}

async function echoOnce (target, size, seed) {
  const stream = await node.dialProtocol(target, ECHO, { runOnLimitedConnection: true })
  const data = pattern(size, seed)
  const chunk = 64 * 1024
  const writing = stream.sink((async function * () {
    for (let i = 0; i < size; i += chunk) yield data.subarray(i, Math.min(size, i + chunk))
  })())
  let got = 0
  let same = true
  for await (const c of stream.source) {
    const bytes = c.subarray()
    for (let i = 0; i < bytes.length && same; i++) same = bytes[i] === data[got + i]
    got += bytes.length
  }
  await writing
  if (got !== size || !same) throw new Error(`echo mismatch: got ${got} of ${size} bytes`)
}

async function send (target, protocol, size) {
  const stream = await node.dialProtocol(target, protocol)
  const chunk = new Uint8Array(256 * 1024)
  const start = process.hrtime.bigint()
  await stream.sink((async function * () {
    for (let sent = 0; sent < size; sent += chunk.length) yield chunk.subarray(0, Math.min(chunk.length, size - sent))
  })())
  let reply = ''
  for await (const c of stream.source) reply += new TextDecoder().decode(c.subarray())
  const ns = Number(process.hrtime.bigint() - start)
  return { bytes: Number(reply), seconds: ns / 1e9 }
}

async function run (msg) {
  switch (msg.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(msg.addr))
      return { peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() }
    }
    case 'echo': {
      const target = multiaddr(msg.addr)
      await node.dial(target)
      const jobs = []
      for (let i = 0; i < (msg.streams ?? 1); i++) jobs.push(echoOnce(target, msg.size ?? 1000, i))
      await Promise.all(jobs)
      return { streams: jobs.length }
    }
    case 'peerinfo': {
      // Identify runs right after connecting; give it a moment to land.
      for (let i = 0; i < 100 && !identified.has(msg.peer); i++) await new Promise((r) => setTimeout(r, 50))
      const info = identified.get(msg.peer)
      if (info == null) throw new Error('peer not identified')
      return info
    }
    case 'setup': {
      const target = multiaddr(msg.addr)
      const times = []
      let lastError
      for (let i = 0; i < (msg.rounds ?? 10); i++) {
        try {
          const start = process.hrtime.bigint()
          const stream = await node.dialProtocol(target, ECHO)
          times.push(Number(process.hrtime.bigint() - start) / 1e6)
          stream.abort(new Error('measured'))
          await node.hangUp(target)
          await new Promise((resolve) => setTimeout(resolve, 20))
        } catch (err) {
          lastError = err  // a teardown race of the previous round; the next round retries
        }
      }
      if (times.length === 0) throw lastError ?? new Error('no round succeeded')
      times.sort((a, b) => a - b)
      return { medianMs: times[Math.floor(times.length / 2)] }
    }
    case 'send':
      return await send(multiaddr(msg.addr), msg.protocol ?? SINK, msg.size)
    case 'handle': {
      await node.handle(msg.protocol, ({ stream }) => {
        stream.sink(stream.source).catch(() => stream.abort(new Error('echo failed')))
      }, handlerOpts)
      return {}
    }
    case 'protocols': {
      const conn = node.getConnections().find((c) => c.remotePeer.toString() === msg.peer)
      if (conn == null) throw new Error('not connected to ' + msg.peer)
      let protocols = []
      for (let i = 0; i < 200; i++) {
        protocols = (await node.peerStore.get(conn.remotePeer)).protocols
        if (msg.want == null || protocols.includes(msg.want)) break
        await new Promise((resolve) => setTimeout(resolve, 50))
      }
      return { protocols }
    }
    default:
      throw new Error(`unknown command ${msg.cmd}`)
  }
}

console.log(JSON.stringify({
  peerId: node.peerId.toString(),
  addrs: node.getMultiaddrs().map((a) => a.toString())
}))

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', (line) => {
  let msg
  try { msg = JSON.parse(line) } catch { return }
  run(msg).then(
    (result) => console.log(JSON.stringify({ id: msg.id, ok: true, ...result })),
    (err) => console.log(JSON.stringify({ id: msg.id, ok: false, error: String(err?.message ?? err) }))
  )
})
rl.on('close', async () => {
  await node.stop()
  process.exit(0)
})
