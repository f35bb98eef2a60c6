#pragma once
// The seam between the client core and the peer mesh.
//
// The core creates the mesh once, at the first successful sign-in, through the installed
// MeshFactory, passing the user name, the mesh settings and the SignalHandler that receives
// every incoming frame with the node it came from. What a frame must prove before it is
// dispatched is the core's (MeshGate); the mesh only carries bytes between nodes.
// SendSignal is called on the core's executor for the mesh fallback of SendMessage; it may block
// for the lookup, never on the UI thread. The mesh lives until the session shuts down; its
// destructor stops its own tasks. The mesh module installs its factory with
// Session::setMeshFactory before the first sign-in.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velto::app {

struct MeshSettings {
  bool dhtServer = false;     // settings: answer DHT queries for other nodes
  bool legacySignal = false;  // settings: also announce under "velto-user:"+name and serve v1
};

struct MeshInbound {
  std::string bytes;       // a v2 frame's payload, or a whole v1 stream
  std::string fromPeerId;  // the remote node's peer id, text form
  bool legacy = false;     // came on v1: no reply can be sent
};

// Returns the reply payload (a sealed acknowledgement), empty for none. Called on the mesh's
// tasks, possibly several at once.
using SignalHandler = std::function<std::string(const MeshInbound&)>;

class MeshService {
 public:
  virtual ~MeshService() = default;
  // One frame to `peerId` (the pinned mesh peer id of `user`) found under `rendezvous`;
  // the reply payload in `reply`; the error text, empty on success. Core executor; may block.
  virtual std::string SendSignal(const std::string& user, const std::string& peerId,
                                 const std::string& rendezvous, const std::string& payload,
                                 std::string& reply) = 0;
  // The rendezvous names this node is advertised under, replacing the previous list.
  virtual void SetRendezvous(std::vector<std::string> names) = 0;
  // The node's own peer id as text; empty when there is none.
  virtual std::string PeerId() const { return {}; }
};

// Makes the mesh for the user and installs onSignal as its frame handler; null with error set
// when it cannot start.
using MeshFactory = std::function<std::unique_ptr<MeshService>(
    const std::string& user, const MeshSettings& settings, SignalHandler onSignal,
    std::string& error)>;

}  // namespace velto::app
