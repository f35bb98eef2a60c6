/*
 * Gives the core its peer mesh by setting two functions on the application object: one builds the
 * mesh for a user, the other reports the node's own id. The factory chooses bootstrap peers and
 * identity, sets the stream handler, announces the node and wraps the manager in the service the
 * core calls. Both functions share the id text, guarded by a mutex because they may run on
 * different threads.
 */
#include "app/peer_mesh.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "app/velto_app.hpp"
#include "chat/p2p/mesh_identity_store.hpp"
#include "chat/p2p/p2p_manager.hpp"
#include "common/log.hpp"
#include "crypto/keystore/private_key_protector.hpp"

namespace velto::app {
namespace {

// The mesh behind the core's seam: the core's executor calls SendSignal and may wait for it.
class P2PMeshService : public MeshService {
 public:
  explicit P2PMeshService(std::unique_ptr<p2p::P2PManager> manager)
      : manager_(std::move(manager)) {}

  std::string SendSignal(const std::string& user, const std::string&, const std::string&,
                         const std::string& payload, std::string& reply) override {
    // Turns an exception from the manager into the error text that callers expect; empty means
    // success.
    try {
      manager_->SendSignal(user, p2p::AsBytes(payload));
      reply.clear();
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  void SetRendezvous(std::vector<std::string>) override {}
  std::string PeerId() const override { return manager_->Id().ToString(); }

 private:
  std::unique_ptr<p2p::P2PManager> manager_;
};

p2p::Ed25519Identity MeshIdentity(VeltoApp& app, const std::string& user) {
  // Without a protector there is nothing to seal a stored identity with, so each call makes a new
  // one.
  if (!app.KeyProtector) return p2p::Ed25519Identity::Generate();
  p2p::ProtectorSealer sealer(*app.KeyProtector);
  auto loaded = p2p::LoadOrCreateMeshIdentity(p2p::DefaultMeshIdentityPath(user), sealer);
  if (loaded.outcome == p2p::MeshIdentityOutcome::kRecreated ||
      loaded.outcome == p2p::MeshIdentityOutcome::kThisRunOnly)
    Logf("[P2P] Mesh identity: %s", loaded.error.c_str());
  return loaded.identity;
}

}  // namespace

// When the variable is set it replaces the defaults, even if it is empty, which gives an empty
// list. Items are trimmed and blank ones skipped: " a, ,b" gives "a" and "b".
std::vector<std::string> MeshBootstrapPeers() {
  const char* list = std::getenv("VELTO_MESH_BOOTSTRAP");
  if (list == nullptr) return p2p::DefaultBootstrapPeers();
  std::vector<std::string> peers;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    peers.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
  }
  return peers;
}

void InstallPeerMesh(VeltoApp& app) {
  // Read by the profile window on the UI thread while the core may be starting the mesh.
  struct OwnId {
    std::mutex mu;
    std::string text;
  };
  // Shared by both lambdas, which outlive this function. The text stays empty until a mesh has
  // started.
  auto ownId = std::make_shared<OwnId>();
  app.MeshPeerId = [ownId] {
    std::lock_guard lock(ownId->mu);
    return ownId->text;
  };
  app.CreateMesh = [&app, ownId](const std::string& user, const MeshSettings&,
                                 SignalHandler onSignal,
                                 std::string& error) -> std::unique_ptr<MeshService> {
    try {
      p2p::P2PManagerOptions options;
      options.bootstrapPeers = MeshBootstrapPeers();
      auto manager = p2p::NewP2PManager(user, MeshIdentity(app, user), std::move(options));
      // Set before Announce, so that a message arriving as soon as the node is known already finds
      // its handler.
      manager->SetStreamHandler([onSignal = std::move(onSignal)](p2p::Bytes message) {
        onSignal(MeshInbound{std::string(message.begin(), message.end()), {}, true});
      });
      manager->Announce();
      {
        std::lock_guard lock(ownId->mu);
        // Has to come before the move below, which leaves manager null.
        ownId->text = manager->Id().ToString();
      }
      return std::make_unique<P2PMeshService>(std::move(manager));
    } catch (const std::exception& e) {
      error = e.what();
      return nullptr;
    }
  };
}

}  // namespace velto::app
