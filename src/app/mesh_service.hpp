#pragma once
// The seam between the client core and the peer mesh.
//
// The core creates the mesh once, at the first successful sign-in, through the installed
// MeshFactory, passing the user name and the SignalHandler that receives every incoming mesh
// message. The handler decodes the bytes as one envelope and dispatches it only when its sender
// has an accepted key and one of body, sdp, candidate is a sealed field that opens with it;
// everything else is dropped, so the mesh itself need not vouch for senders.
// SendSignal is called on the core's executor for the mesh fallback of SendMessage (the server
// could not take the envelope); it may block for the lookup, never on the UI thread.
// The mesh lives until the application object goes; its destructor stops its own tasks.
// The mesh module installs its factory as VeltoApp::CreateMesh before the first sign-in.
#include <functional>
#include <memory>
#include <string>

namespace velto::app {

// Receives the bytes of one incoming mesh message; may be called on any of the mesh's tasks,
// also several at once.
using SignalHandler = std::function<void(const std::string& bytes)>;

class MeshService {
 public:
  virtual ~MeshService() = default;
  // Sends one encoded envelope (JSON, no trailing line feed) to the user's node; the error
  // text, empty on success.
  virtual std::string SendSignal(const std::string& user, const std::string& payload) = 0;
  // The node's own peer id as text, for the profile window; empty when there is none.
  virtual std::string PeerId() const { return {}; }
};

// Makes the mesh for the user and installs onSignal as its stream handler; null with error set
// when it cannot start.
using MeshFactory = std::function<std::unique_ptr<MeshService>(
    const std::string& user, SignalHandler onSignal, std::string& error)>;

}  // namespace velto::app
