// A js-libp2p peer that reserves a slot on a circuit relay v2 hop and waits to be reached
// through it: node reserve_peer.mjs RELAY_MULTIADDR (ending in /p2p/RELAY_ID).
// It serves /test/echo/1.0.0 on relayed connections (every byte back, then close) and
// prints one JSON line once the reservation holds: {"peerId": "...", "addrs": ["..."]},
// or {"error": "..."} when it does not within 20 s. It stops when stdin closes.

import '../../interop/node_compat.mjs'

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')

const relay = process.argv[2]
const node = await createLibp2p({
  addresses: { listen: [`${relay}/p2p-circuit`] },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify() }
})

await node.handle('/test/echo/1.0.0', async ({ stream }) => {
  await stream.sink(stream.source)
}, { runOnLimitedConnection: true })

const deadline = Date.now() + 20000
let circuit = []
while (Date.now() < deadline) {
  circuit = node.getMultiaddrs().map((a) => a.toString()).filter((a) => a.includes('/p2p-circuit'))
  if (circuit.length > 0) break
  await new Promise((resolve) => setTimeout(resolve, 100))
}
if (circuit.length > 0) {
  process.stdout.write(JSON.stringify({ peerId: node.peerId.toString(), addrs: circuit }) + '\n')
} else {
  process.stdout.write(JSON.stringify({ error: 'no reservation on ' + relay }) + '\n')
}

process.stdin.resume()
process.stdin.on('end', async () => {
  await node.stop()
  process.exit(0)
})
