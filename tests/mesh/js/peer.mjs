// A js-libp2p node driven by JSON lines on stdin, reporting JSON lines on stdout, for the mesh
// interop tests and benchmarks, run by the Node.js build the lockfile installs: node peer.mjs
//   [--key ed25519|rsa|secp256k1|ecdsa] [--mdns <service tag>] [--listen <multiaddr>] [--kad]
//   [--relay-server [--relay-max-reservations <n>] [--relay-ttl-ms <ms>]] [--relay-client]
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { mdns } from '@libp2p/mdns'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'

const SIGNAL = '/velto/signal/1.0.0'
const SINK = '/velto/test/sink/1.0.0'
const DISCARD = '/velto/test/discard/1.0.0'

const args = process.argv.slice(2)
const opt = (name, dflt) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : dflt
}
const keyTypes = { ed25519: ['Ed25519'], rsa: ['RSA', 2048], secp256k1: ['secp256k1'], ecdsa: ['ECDSA', 'P-256'] }
const privateKey = await generateKeyPair(...keyTypes[opt('--key', 'ed25519')])
const mdnsTag = opt('--mdns')
const withKad = args.includes('--kad')

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

// Circuit relay v2: --relay-server serves hop (reservations, circuits); --relay-client can dial
// /p2p-circuit addresses. Relayed connections are limited, so their streams need
// runOnLimitedConnection on both ends.
const relayServices = args.includes('--relay-server')
  ? {
      relay: circuitRelayServer({
        reservations: {
          maxReservations: Number(opt('--relay-max-reservations', 15)),
          reservationTtl: Number(opt('--relay-ttl-ms', 2 * 3600 * 1000))
        }
      })
    }
  : {}
const relayTransports = args.includes('--relay-client') ? [circuitRelayTransport()] : []

const node = await createLibp2p({
  privateKey,
  addresses: { listen: [opt('--listen', '/ip4/127.0.0.1/tcp/0')] },
  transports: [tcp(), ...relayTransports],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // The benchmark dials many times a second from one address; js would refuse that as a flood.
  connectionManager: { inboundConnectionThreshold: 100000, maxIncomingPendingConnections: 1000, maxConnections: 100000 },
  peerDiscovery: mdnsTag ? [mdns({ serviceTag: mdnsTag, interval: 1000 })] : [],
  services: {
    identify: identify(),
    ping: ping(),
    // --kad: a DHT server on the public protocol that keeps loopback addresses in its answers.
    ...(withKad ? { dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false, peerInfoMapper: passthroughMapper }) } : {}),
    ...relayServices
  }
})

// The same pattern the C++ side sends, so either end can check what arrived.
function pattern (size) {
  const buf = new Uint8Array(size)
  for (let i = 0; i < size; i++) buf[i] = (i * 31 + 7) & 0xff
  return buf
}

async function readAll (stream) {
  const hash = createHash('sha256')
  const chunks = []
  let size = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    hash.update(bytes)
    size += bytes.length
    if (size <= 65536) chunks.push(Buffer.from(bytes))
  }
  return { size, sha256: hash.digest('hex'), text: size <= 65536 ? Buffer.concat(chunks).toString('utf8') : undefined }
}

async function sendAll (stream, data) {
  const chunk = 64 * 1024
  for (let i = 0; i < data.length; i += chunk) {
    if (!stream.send(data.subarray(i, i + chunk))) await stream.onDrain()
  }
  await stream.close()
}

await node.handle(SIGNAL, async (stream, connection) => {
  const got = await readAll(stream)
  out({ event: 'signal', from: connection.remotePeer.toString(), ...got })
  await stream.close()
})

await node.handle(SINK, async (stream) => {
  const got = await readAll(stream)
  stream.send(new TextEncoder().encode(JSON.stringify({ size: got.size, sha256: got.sha256 })))
  await stream.close()
}, { runOnLimitedConnection: true })

await node.handle(DISCARD, async (stream) => {
  let size = 0
  for await (const chunk of stream) size += chunk.byteLength
  stream.send(new TextEncoder().encode(JSON.stringify({ size })))
  await stream.close()
})

node.addEventListener('peer:discovery', (evt) => {
  out({ event: 'discovered', peer: evt.detail.id.toString(), addrs: evt.detail.multiaddrs.map(String) })
})

const target = (s) => s.startsWith('/') ? multiaddr(s) : peerIdFromString(s)

// --kad commands: rendezvous names become CIDv1 raw of the SHA-256 of their text.
const rendezvousCid = async (name) => CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode(name)))
const kadCommands = {
  async provide ({ name }) {
    const start = performance.now()
    await node.contentRouting.provide(await rendezvousCid(name))
    return { ms: performance.now() - start }
  },
  // The first provider other than ourselves, as soon as it arrives.
  async findProviders ({ name, timeoutMs }) {
    const start = performance.now()
    const signal = AbortSignal.timeout(timeoutMs ?? 10000)
    for await (const p of node.contentRouting.findProviders(await rendezvousCid(name), { signal })) {
      if (p.id.equals(node.peerId)) continue
      return { ms: performance.now() - start, peer: p.id.toString(), addrs: p.multiaddrs.map(String) }
    }
    throw new Error('no provider found')
  },
  async kadPeers () {
    return { size: node.services.dht.routingTable.size }
  }
}

const commands = {
  ...(withKad ? kadCommands : {}),
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr))
    return { peer: conn.remotePeer.toString() }
  },
  async signal ({ peer, text }) {
    const stream = await node.dialProtocol(target(peer), SIGNAL)
    await sendAll(stream, new TextEncoder().encode(text))
    return {}
  },
  async sink ({ peer, size, discard }) {
    const stream = await node.dialProtocol(target(peer), discard ? DISCARD : SINK)
    const start = performance.now()
    const [reply] = await Promise.all([readAll(stream), sendAll(stream, pattern(size))])
    return { ms: performance.now() - start, result: JSON.parse(reply.text) }
  },
  async ping ({ peer }) {
    return { rtt: await node.services.ping.ping(target(peer)) }
  },
  async identify ({ peer }) {
    // identify runs on every new connection; wait for its result to reach the peer store.
    const id = peerIdFromString(peer)
    for (let i = 0; i < 100; i++) {
      const info = await node.peerStore.get(id).catch(() => undefined)
      const agent = info?.metadata.get('AgentVersion')
      if (info && agent) {
        return { protocols: info.protocols, agent: new TextDecoder().decode(agent), addrs: info.addresses.map((a) => a.multiaddr.toString()) }
      }
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
    throw new Error('identify never answered')
  },
  async hangup ({ peer }) {
    await node.hangUp(peerIdFromString(peer))
    return {}
  }
}

// Relay commands: the server's reservations, and the sink over a (relayed) address.
Object.assign(commands, {
  async reservations () {
    return { peers: [...node.services.relay.reservations.keys()].map(String) }
  },
  async 'relay-sink' ({ addr, size }) {
    const stream = await node.dialProtocol(multiaddr(addr), SINK, { runOnLimitedConnection: true })
    const [reply] = await Promise.all([readAll(stream), sendAll(stream, pattern(size))])
    const conns = node.getConnections(peerIdFromString(addr.split('/p2p/').pop()))
    return { result: JSON.parse(reply.text), relayed: conns.some((c) => c.remoteAddr.toString().includes('/p2p-circuit')) }
  }
})

createInterface({ input: process.stdin }).on('line', async (line) => {
  let cmd = {}
  try {
    cmd = JSON.parse(line)
    out({ reply: cmd.seq, ok: true, ...(await commands[cmd.cmd](cmd)) })
  } catch (err) {
    out({ reply: cmd.seq, ok: false, error: String(err?.message ?? err) })
  }
}).on('close', async () => {
  await node.stop()
  process.exit(0)
})

out({ event: 'ready', id: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
