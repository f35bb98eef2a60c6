#pragma once
// The peer mesh module: the factory the session calls to start the libp2p node for the user at
// the first successful sign-in, and the node's id for the profile window. InstallPeerMesh sets
// both on a session.
//
// VELTO_MESH_BOOTSTRAP replaces the DHT's public bootstrap peers with a comma-separated list
// of multiaddrs (each ending in /p2p/<id>); set but empty, the node bootstraps from nobody
// and finds peers by mDNS only. VELTO_MESH_DHT_SERVER=1 makes the node answer DHT queries for
// others (server mode); by default it only asks (client mode).
#include <functional>
#include <string>
#include <vector>

#include "core/mesh_service.hpp"

namespace velto::keystore {
class PrivateKeyProtector;
}

namespace velto::app {

class Session;

// The bootstrap peers this run uses: the environment's list, or the public default.
std::vector<std::string> MeshBootstrapPeers();
// Whether this run's node serves the DHT (VELTO_MESH_DHT_SERVER=1).
bool MeshDhtServer();

struct PeerMesh {
  MeshFactory create;
  std::function<std::string()> peerId;  // the own node's id once it runs; any thread
};
// protector seals the node's identity on disk; without one (null) each run has a fresh one.
PeerMesh NewPeerMesh(std::function<keystore::PrivateKeyProtector*()> protector);

// The session's mesh factory and peer id, from NewPeerMesh with the session's key protector.
void InstallPeerMesh(Session& session);

}  // namespace velto::app
