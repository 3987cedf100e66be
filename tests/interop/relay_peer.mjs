// A js-libp2p peer for the relay, WebSocket and hole-punching interop tests.
//
// Started as `node relay_peer.mjs '<json config>'` with
//   listen:    listen addresses (TCP, /ws)
//   relay:     true to run a circuit relay v2 server (no limits)
//   reserveOn: a relay address ending in /p2p/ID; the peer reserves a slot there
//   dcutr:     true to run the hole-punching service
// It serves /test/echo/1.0.0 (also on relayed connections), prints one JSON line with its
// peer id and addresses, then answers JSON commands on stdin, one per line:
//   {"id":1,"cmd":"addrs"}                              current addresses (waits for a
//                                                       circuit address when reserving)
//   {"id":2,"cmd":"echo","addr":"...","size":N}         echo through any connection
//   {"id":4,"cmd":"dial","addr":"..."}                  connect only
//   {"id":3,"cmd":"direct","peer":"...","ms":N}         waits for a direct connection
// It stops when stdin closes.

import './node_compat.mjs'

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { webSockets } = await import('@libp2p/websockets')
const { circuitRelayTransport, circuitRelayServer } = await import('@libp2p/circuit-relay-v2')
const { dcutr } = await import('@libp2p/dcutr')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { multiaddr } = await import('@multiformats/multiaddr')
const readline = await import('node:readline')

const ECHO = '/test/echo/1.0.0'
const config = JSON.parse(process.argv[2] ?? '{}')

const services = { identify: identify(), ping: ping() }
if (config.relay) {
  services.relay = circuitRelayServer({
    reservations: { maxReservations: 64, applyDefaultLimit: false }
  })
}
if (config.dcutr) services.dcutr = dcutr()

const listen = [...(config.listen ?? ['/ip4/127.0.0.1/tcp/0'])]
if (config.reserveOn) listen.push(config.reserveOn + '/p2p-circuit')

const node = await createLibp2p({
  addresses: { listen },
  // Our listeners use a fresh self-signed certificate; the Noise handshake authenticates.
  transports: [tcp(), webSockets({ websocket: { rejectUnauthorized: false } }), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services,
  connectionGater: { denyDialMultiaddr: () => false },
  connectionManager: { maxConnections: 1000 }
})

await node.handle(ECHO, ({ stream }) => {
  stream.sink(stream.source).catch(() => stream.abort(new Error('echo failed')))
}, { runOnLimitedConnection: true })

function pattern (size) {
  const b = new Uint8Array(size)
  for (let i = 0; i < size; i++) b[i] = (i * 7 + 3) & 0xff
  return b
}

async function echo (addr, size) {
  const stream = await node.dialProtocol(multiaddr(addr), ECHO, { runOnLimitedConnection: true })
  const data = pattern(size)
  const writing = stream.sink([data])
  let got = 0
  let same = true
  for await (const c of stream.source) {
    const bytes = c.subarray()
    for (let i = 0; i < bytes.length && same; i++) same = bytes[i] === data[got + i]
    got += bytes.length
  }
  await writing
  if (got !== size || !same) throw new Error(`echo mismatch: got ${got} of ${size} bytes`)
  return { bytes: got }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function run (msg) {
  switch (msg.cmd) {
    case 'addrs': {
      for (let i = 0; i < 200; i++) {
        const addrs = node.getMultiaddrs().map((a) => a.toString())
        if (!config.reserveOn || addrs.some((a) => a.includes('/p2p-circuit'))) return { addrs }
        await sleep(50)
      }
      throw new Error('no reservation')
    }
    case 'dial': {
      const conn = await node.dial(multiaddr(msg.addr))
      return { peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() }
    }
    case 'echo':
      return await echo(msg.addr, msg.size ?? 1000)
    case 'direct': {
      for (let i = 0; i < (msg.ms ?? 10000) / 50; i++) {
        const conns = node.getConnections().filter((c) => c.remotePeer.toString() === msg.peer)
        const direct = conns.find((c) => c.limits == null && !c.remoteAddr.toString().includes('/p2p-circuit'))
        if (direct) return { remoteAddr: direct.remoteAddr.toString(), direction: direct.direction }
        await sleep(50)
      }
      throw new Error('no direct connection')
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
