#pragma once
// The peer mesh module: installs the session's mesh factory, which starts the libp2p node for
// the user at the first successful sign-in, and the own peer id the profile window shows.
//
// VELTO_MESH_BOOTSTRAP replaces the DHT's public bootstrap peers with a comma-separated list
// of multiaddrs (each ending in /p2p/<id>); set but empty, the node bootstraps from nobody
// and finds peers by mDNS only. VELTO_MESH_DHT_SERVER=1 makes the node answer DHT queries for
// others (server mode); by default it only asks (client mode).
#include <string>
#include <vector>

namespace velto::app {

class Session;

// The bootstrap peers this run uses: the environment's list, or the public default.
std::vector<std::string> MeshBootstrapPeers();
// Whether this run's node serves the DHT (VELTO_MESH_DHT_SERVER=1).
bool MeshDhtServer();

void InstallPeerMesh(Session& session);

}  // namespace velto::app
