#pragma once
// What the mesh lets in. Every incoming mesh frame comes from a node anyone may run, so it is
// handed on only when it is a peer-to-peer type, sealed with its header to this user by the
// contact it names (their pinned box key), sent from that contact's pinned mesh node, within
// the clock window and not seen before (a message seen before from that node is acknowledged
// again, not handed on). Everything else is dropped; each reason and each refused type is
// logged once. Links no Qt; safe from any thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/mesh_replay_window.hpp"
#include "core/mesh_service.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::app {

// Messages, typing, call signalling (files are set up as a data-only call): the only types
// two clients send each other. Everything else speaks for the server.
bool IsMeshType(std::string_view type);

class MeshGate {
 public:
  struct Links {
    std::function<std::string()> username;
    std::function<std::optional<e2ee::KeyPair>()> ownKeys;
    // The contact's box key: accepted in this run, or pinned.
    std::function<std::optional<e2ee::Key>(const std::string&)> contactKey;
    // The contact's mesh node as learned from their card; empty when none is pinned.
    std::function<std::string(const std::string&)> pinnedPeerId;
    std::function<std::int64_t()> nowMs;
    // Whether the name is one of the user's contacts now (a removed one keeps their pin).
    std::function<bool(const std::string&)> isContact;
    // First protocol only: whether this client sealed a field with this nonce (a reflection).
    std::function<bool(const std::string&)> sealedHere;
  };

  struct Verdict {
    // Opened: the content fields are in the clear and must not be opened again.
    std::optional<protocol::VuruzMessage> message;
    std::string reply;  // the sealed acknowledgement, empty for none
  };

  // window: how far a frame's time may be from now, either way.
  explicit MeshGate(Links links, std::chrono::milliseconds window = std::chrono::minutes(10));

  Verdict check(const MeshInbound& in);

 private:
  Verdict checkFrame(const MeshInbound& in);
  Verdict checkLegacy(const MeshInbound& in);
  bool allowedType(const std::string& type);
  void drop(const char* reason);

  Links links_;
  MeshReplayWindow replay_;
  std::mutex logMu_;
  std::set<std::string> loggedTypes_;
  std::set<std::string> loggedReasons_;
};

}  // namespace velto::app
