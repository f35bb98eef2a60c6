/*
 * Runs the mesh node on p2p::P2PManager behind the core's MeshService interface. NewPeerMesh
 * returns two closures that share the node's id: create builds the manager, installs the handlers,
 * announces and then stores the id, and peerId reads it, giving empty text until then. Incoming
 * frames go to onSignal, outgoing ones through SendSignal, and standard exceptions on both the
 * start and send paths become error text for the core.
 */
#include "core/peer_mesh.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/log.hpp"
#include "core/mesh_frame.hpp"
#include "core/session.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "mesh/mesh_identity_store.hpp"
#include "mesh/p2p_manager.hpp"

namespace velto::app {
namespace {

// The core seals and checks what the frames carry; the two layers must agree on how much fits.
static_assert(kMeshFrameLimit == p2p::kSignalFrameLimit);
static_assert(kMeshReplyLimit == p2p::kSignalReplyLimit);

// The mesh behind the core's seam: the core's executor calls SendSignal and may wait for it.
class P2PMeshService : public MeshService {
 public:
  P2PMeshService(std::unique_ptr<p2p::P2PManager> manager, std::string user, bool publicName)
      : manager_(std::move(manager)), user_(std::move(user)), publicName_(publicName) {}

  std::string SendSignal(const std::string& user, const std::string& peerId,
                         const std::string& rendezvous, const std::string& payload,
                         std::string& reply) override {
    // Parsed before any exchange, so a malformed pin is reported with the user's name and nothing
    // is sent.
    auto expected = p2p::PeerId::Parse(peerId);
    if (!expected) return "the mesh node pinned for " + user + " is not a peer id";
    try {
      p2p::Bytes answer = manager_->Exchange(rendezvous, *expected, p2p::AsBytes(payload));
      // Filled only on success; after an error the caller's reply is left as it was.
      reply.assign(answer.begin(), answer.end());
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // The new list replaces the old one, so the open name is added on each call; otherwise the
  // core's first list would remove the one set in create.
  void SetRendezvous(std::vector<std::string> names) override {
    // The open form, only when the user asked for it.
    if (publicName_) names.push_back(p2p::kRendezvousPrefix + user_);
    manager_->SetRendezvousNames(std::move(names));
  }
  std::string PeerId() const override { return manager_->Id().ToString(); }

 private:
  std::unique_ptr<p2p::P2PManager> manager_;
  const std::string user_;
  const bool publicName_;
};

// Without a protector the identity is generated and not stored, so the peer id changes with each
// run. With one it is loaded from the user's path or created; a recreated or single-run identity
// is logged and still used, so the mesh starts either way.
p2p::Ed25519Identity MeshIdentity(keystore::PrivateKeyProtector* protector,
                                  const std::string& user) {
  if (!protector) return p2p::Ed25519Identity::Generate();
  p2p::ProtectorSealer sealer(*protector);
  auto loaded = p2p::LoadOrCreateMeshIdentity(p2p::DefaultMeshIdentityPath(user), sealer);
  if (loaded.outcome == p2p::MeshIdentityOutcome::kRecreated ||
      loaded.outcome == p2p::MeshIdentityOutcome::kThisRunOnly)
    Logf("[P2P] Mesh identity: %s", loaded.error.c_str());
  return loaded.identity;
}

}  // namespace

std::vector<std::string> MeshBootstrapPeers() {
  const char* list = std::getenv("VELTO_MESH_BOOTSTRAP");
  if (list == nullptr) return p2p::DefaultBootstrapPeers();
  std::vector<std::string> peers;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    // Cuts blanks from both ends: in " ab " the first kept index is 1 and the last is 2, so the
    // length is 2 - 1 + 1 = 2. Items of blanks alone were skipped above.
    peers.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
  }
  return peers;
}

// Only the exact text 1 counts; "true" or "1 " leaves server mode to the settings.
bool MeshDhtServer() {
  const char* on = std::getenv("VELTO_MESH_DHT_SERVER");
  return on != nullptr && std::string_view(on) == "1";
}

PeerMesh NewPeerMesh(std::function<keystore::PrivateKeyProtector*()> protector) {
  // Read by the profile window on the UI thread while the core may be starting the mesh.
  struct OwnId {
    std::mutex mu;
    std::string text;
  };
  // Shared because peerId may be asked before create has run, and both closures outlive this
  // function.
  auto ownId = std::make_shared<OwnId>();
  PeerMesh mesh;
  mesh.peerId = [ownId] {
    std::lock_guard lock(ownId->mu);
    return ownId->text;
  };
  mesh.create = [protector = std::move(protector), ownId](
                    const std::string& user, const MeshSettings& settings, SignalHandler onSignal,
                    std::string& error) -> std::unique_ptr<MeshService> {
    try {
      p2p::P2PManagerOptions options;
      options.bootstrapPeers = MeshBootstrapPeers();
      // Either source can turn server mode on; neither can turn it off for the other.
      options.dhtServerMode = settings.dhtServer || MeshDhtServer();
      options.legacySignal = settings.legacySignal;
      auto manager = p2p::NewP2PManager(user, MeshIdentity(protector ? protector() : nullptr, user),
                                        std::move(options));
      // Handlers and names are set before Announce, so a peer that finds the node through it meets
      // one ready to take frames. onSignal is copied in because the handler outlives this call.
      manager->SetFrameHandler([onSignal](p2p::Bytes payload, const p2p::PeerId& from) {
        std::string reply = onSignal(
            MeshInbound{std::string(payload.begin(), payload.end()), from.ToString(), false});
        return p2p::Bytes(reply.begin(), reply.end());
      });
      if (settings.legacySignal)
        manager->SetStreamHandler([onSignal](p2p::Bytes message, const p2p::PeerId& from) {
          // The result is dropped, as a v1 stream carries no reply.
          onSignal(MeshInbound{std::string(message.begin(), message.end()), from.ToString(), true});
        });
      // No name until the core hands over the ones derived from the secret: nothing public.
      manager->SetRendezvousNames(settings.legacySignal
                                      ? std::vector<std::string>{p2p::kRendezvousPrefix + user}
                                      : std::vector<std::string>{});
      manager->Announce();
      {
        std::lock_guard lock(ownId->mu);
        // Taken while manager is still held here, since the return below moves it into the
        // service.
        ownId->text = manager->Id().ToString();
      }
      return std::make_unique<P2PMeshService>(std::move(manager), user, settings.legacySignal);
    } catch (const std::exception& e) {
      error = e.what();
      return nullptr;
    }
  };
  return mesh;
}

void InstallPeerMesh(Session& session) {
  // The protector is fetched when the mesh is created, not here. The session is held by reference,
  // so it must outlive the factory.
  PeerMesh mesh = NewPeerMesh([&session] { return &session.keyProtector(); });
  session.setMeshFactory(std::move(mesh.create));
  session.setMeshPeerId(std::move(mesh.peerId));
}

}  // namespace velto::app
