#pragma once
// The client's mesh node: one host with the Kademlia DHT (client mode unless asked to serve),
// mDNS and the circuit relay client, advertised in the DHT under its rendezvous names, carrying
// frames on "/velto/signal/2.0.0" (and, when asked, single envelopes on the legacy
// "/velto/signal/1.0.0"). Everything runs on the manager's own event loop; the blocking calls
// (Exchange, DiscoverPeer, SendSignal) wait for it and must not be made from that loop.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mesh/identity_key.hpp"
#include "mesh/io_thread.hpp"
#include "mesh/multiaddr.hpp"
#include "mesh/signal_protocol.hpp"

namespace velto::p2p {

inline constexpr char kRendezvousPrefix[] = "velto-user:";

// The DHT's published public bootstrap peers.
std::vector<std::string> DefaultBootstrapPeers();

struct P2PManagerOptions {
  std::vector<std::string> listenAddrs{"/ip4/0.0.0.0/tcp/0"};
  std::vector<std::string> bootstrapPeers = DefaultBootstrapPeers();
  bool mdns = true;
  std::string mdnsServiceName = "velto-mesh.local";
  std::chrono::milliseconds mdnsQueryInterval{10000};
  // A peer found on the LAN answers quickly or not at all: its dial and handshake, at most.
  std::chrono::milliseconds mdnsDialTimeout{5000};
  std::chrono::seconds announcePeriod{300};
  std::chrono::milliseconds lookupTimeout{10000};
  std::chrono::milliseconds bootstrapTimeout{15000};
  // Connecting to the peer that was found and handing it the message, at most.
  std::chrono::milliseconds sendTimeout{30000};
  std::chrono::seconds addrTtl{3600};
  // Relays a node behind private addresses reserves a slot on at most.
  std::size_t maxRelays = 2;
  bool dhtServerMode = false;  // answer DHT queries for others (server mode); false: client mode
  bool legacySignal = false;  // also serve "/velto/signal/1.0.0" (one unframed envelope per stream)
};

// v1 (legacy) receiver: the bytes of one stream and the remote peer (proven by the Noise
// handshake), on the mesh's loop.
using SignalHandler = std::function<void(Bytes message, const PeerId& from)>;
// v2 receiver: one frame's payload and the remote peer; returns the reply payload (at most
// kSignalReplyLimit bytes; empty = no reply). Runs on the mesh's loop.
using FrameHandler = std::function<Bytes(Bytes payload, const PeerId& from)>;

struct DiscoveredPeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

class MeshNode;

class P2PManager {
 public:
  ~P2PManager();
  P2PManager(const P2PManager&) = delete;
  P2PManager& operator=(const P2PManager&) = delete;

  // v1; registered only when options.legacySignal.
  void SetStreamHandler(SignalHandler handler);
  // "/velto/signal/2.0.0".
  void SetFrameHandler(FrameHandler handler);
  // The rendezvous names this node is advertised under (each as RendezvousKey(name)), replacing
  // the previous list; advertised at once (once bootstrapped) and every announcement period.
  // Until the first call the node advertises "velto-user:" + user.
  void SetRendezvousNames(std::vector<std::string> names);
  // Sends one v2 frame to the node `expected` and returns its reply payload. Tries an open
  // connection to it, then addresses already in the peer store (mDNS), then the DHT providers of
  // RendezvousKey(rendezvousName), taking only a provider whose id is `expected` (others are
  // ignored). Frames to one node go out one after another in the order asked for, since its
  // receiver refuses more than a few of our streams at once; the wait counts in the send
  // time-out. Throws P2PError ("mesh node <id> not found", "receiver refused the message",
  // "no answer from <id>", "too many messages waiting for <id>", ...) when it cannot.
  // Blocking; never call it on the mesh's loop.
  Bytes Exchange(const std::string& rendezvousName, const PeerId& expected, ByteView payload);
  // Advertises now and then every announcement period. The first advertisement runs on the
  // mesh's loop once the bootstrap peers have answered, so the caller does not wait for it.
  void Announce();
  // The first node other than this one that advertises the user; throws P2PError with
  // "peer not found for user <name>" when none turns up within the lookup time-out.
  DiscoveredPeer DiscoverPeer(const std::string& user);
  // Delivers one message to the user's node; throws P2PError when it cannot.
  void SendSignal(const std::string& user, ByteView message);

  const std::string& Username() const { return username_; }
  const PeerId& Id() const { return id_; }
  std::vector<Multiaddr> ListenAddrs();
  // Announcement rounds in which some DHT node took every rendezvous name, so far.
  std::size_t Announcements() const;
  std::size_t RoutingTableSize();

 private:
  friend std::unique_ptr<P2PManager> NewP2PManager(const std::string&, Ed25519Identity,
                                                   P2PManagerOptions);
  P2PManager() = default;

  IoThread io_;  // first member: outlives everything that runs on it
  std::shared_ptr<MeshNode> node_;
  std::string username_;
  PeerId id_;
};

// Starts the node for `user`; throws P2PError when the host or the DHT cannot start.
std::unique_ptr<P2PManager> NewP2PManager(const std::string& user, Ed25519Identity identity,
                                          P2PManagerOptions options = {});

}  // namespace velto::p2p
