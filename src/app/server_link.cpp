// The connection to the Vuruz: dialling, sign-in, the read task, reconnection and the
// outbound path with its mesh fallback.
#include <thread>

#include "app/velto_app.hpp"
#include "common/log.hpp"
#include "crypto/keystore/credential_store.hpp"
#include "crypto/keystore/key_pair_loader.hpp"
#include "net/ws_connection.hpp"
#include "sentinel/sentinel.hpp"

namespace velto::app {

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The types for which SendMessage asks for the recipient's key when it has none.
bool sealsWhenKeyMissing(const std::string& type) {
  return type == "msg" || type == "call_offer" || type == "call_answer" || type == "ice_candidate";
}

}  // namespace

// Doubles with each attempt and adds 30 seconds from the seventh on: attempt 1 waits 2 s, attempt
// 6 waits 64 s, attempt 7 waits 128 + 30 = 158 s.
std::chrono::milliseconds ReconnectDelay(int attempt) {
  return std::chrono::seconds((1LL << attempt) + (attempt >= 7 ? 30 : 0));
}

// The order is the order of dialling. A custom address goes first and makes four candidates; an
// empty one, or one containing "localhost", leaves the three built-in ones. The comparison with
// the gateway keeps it from being dialled twice.
std::vector<std::string> CandidateAddresses(const std::string& a, const Infrastructure& infra) {
  std::vector<std::string> out;
  bool custom = !a.empty() && !contains(a, "localhost") && !contains(a, kHostedDomainSuffix) &&
                a != infra.Gateway;
  if (custom) out.push_back(a);
  out.push_back(infra.Gateway);
  out.push_back(kLoopbackEndpoint);
  out.push_back(kSecondHostedEndpoint);
  return out;
}

std::string VeltoApp::serverAddress() {
  std::lock_guard<std::mutex> lock(ConnMu);
  return ServerAddress;
}

// Blocks while it dials and then waits for the answer to the sign-in; returns the error text,
// empty on success. ConnMu is held from the first dial until reading has started, so senders wait
// meanwhile, and is released before the wait because the read callbacks may need it.
std::string VeltoApp::ConnectToServer(const std::string& password) {
  std::shared_ptr<AuthChannel> auth;
  {
    std::unique_lock<std::mutex> lock(ConnMu);
    if (Conn) {
      Conn->Close();
      // With Conn no longer pointing to the old connection, readLoopClosed takes its end for a
      // replaced link and starts no reconnection.
      Conn.reset();
    }
    net::WsOptions wsOptions;
    wsOptions.extraCaFile = options_.extraCaFile;
    std::shared_ptr<net::WsConnection> conn;
    std::string lastError;
    for (const std::string& address : CandidateAddresses(ServerAddress, Infra)) {
      Logf("[Mesh] Attempting connection to %s...", address.c_str());
      auto dialled = net::WsConnection::Dial(address, options_.handshakeTimeout, wsOptions);
      if (dialled.conn) {
        Logf("[Mesh] Connected via %s", address.c_str());
        // Remembers the address that answered, so serverAddress reports it and the next call
        // starts from it if it counts as custom.
        ServerAddress = address;
        conn = std::move(dialled.conn);
        break;
      }
      lastError = dialled.error;
    }
    if (!conn) return "could not reach any Velto Vuruz: " + lastError;

    Conn = conn;
    authChan = std::make_shared<AuthChannel>();
    // The local copy keeps this attempt's channel even if a later call replaces authChan. It
    // exists before the sign-in is written, so the answer has somewhere to go.
    auth = authChan;

    // The sign-in goes straight onto this connection: never sealed, never over the mesh.
    protocol::VuruzMessage signIn;
    signIn.Type = "auth";
    signIn.Sender = username();
    signIn.Body = password;
    conn->WriteText(protocol::EncodeFrame(signIn));

    // Held weakly so that the callbacks do not keep the connection alive; events after its end are
    // dropped.
    std::weak_ptr<net::WsConnection> weak = conn;
    conn->StartReading(
        [this, weak](std::string frame) {
          if (auto c = weak.lock()) readLoopFrame(c, frame);
        },
        [this, weak](std::string error) {
          if (auto c = weak.lock()) readLoopClosed(c, error);
        });
  }

  // No value means that no answer came in time, false that the server refused.
  std::optional<bool> result = auth->wait(options_.signInWait);
  if (!result.has_value()) return "authentication timeout";
  if (!*result) return "invalid username or password";

  PlaySound("Login.wav");
  afterSignIn();
  return {};
}

void VeltoApp::loadOwnKeys() {
  const std::string user = username();
  auto loaded = keystore::LoadOrCreateKeyPair(*DB, user, *KeyProtector);
  if (loaded.outcome == keystore::KeyPairOutcome::kLoaded) {
    LogLine("[Sovereign] Forensic keys loaded.");
  } else {
    LogLine("[Sovereign] Generating new forensic key pair...");
    if (!loaded.error.empty()) Logf("[Sovereign] %s", loaded.error.c_str());
  }
  // A failure leaves keys_ as it was. The lock covers only the assignment, not the slower loading.
  if (loaded.outcome == keystore::KeyPairOutcome::kFailed) return;
  std::lock_guard<std::mutex> lock(stateMu_);
  keys_ = loaded.pair;
}

void VeltoApp::afterSignIn() {
  const std::string user = username();
  auto keys = ownKeys();
  // Without own keys none of the steps below runs: no presence, no mesh, no watch.
  if (!keys) return;
  const e2ee::KeyPair loaded{keys->Public, keys->Private};

  protocol::VuruzMessage presence;
  presence.Type = "presence";
  presence.Sender = user;
  presence.Status = "Online";
  presence.PublicKey.assign(loaded.Public.begin(), loaded.Public.end());
  presence.KeyFingerprint = e2ee::Fingerprint(loaded.Public);
  // Presence has no recipient, so SendMessage leaves its fields as they are.
  std::thread([this, presence]() mutable { SendMessage(std::move(presence)); }).detach();

  {
    // Sign-in also happens on each reconnect; the check under this lock keeps the first mesh and
    // prevents a second. If creation fails, P2P stays null and the next sign-in tries again.
    std::lock_guard<std::mutex> lock(p2pMu_);
    if (!P2P) {
      std::string error = "no mesh transport in this build";
      std::unique_ptr<MeshService> mesh;
      if (CreateMesh) {
        error.clear();
        mesh = CreateMesh(
            user, [this](const std::string& bytes) { onMeshSignal(bytes); }, error);
      }
      if (mesh) {
        P2P = std::move(mesh);
      } else {
        Logf("[P2P] Failed to start DHT manager: %s", error.c_str());
      }
    }
  }

  reconnectEnabled_ = true;
  // ConnectToServer reports success as an empty string, the watcher expects nullopt, hence the
  // translation.
  Sentinel->Watch([this] { return storedPassword(); },
                  [this](const std::string& password) -> std::optional<std::string> {
                    std::string error = ConnectToServer(password);
                    if (error.empty()) return std::nullopt;
                    return error;
                  });
}

std::string VeltoApp::storedPassword() {
  return Credentials.ReadPassword(username());
}

void VeltoApp::readLoopFrame(const std::shared_ptr<net::WsConnection>& conn,
                             const std::string& frame) {
  if (OnRawFrame) OnRawFrame(frame);
  auto decoded = protocol::DecodeJson(frame);
  if (!decoded.message) {
    // Not an envelope: the link is treated as lost, as a broken frame stream would be. The
    // close callback that follows reports this reason.
    {
      std::lock_guard<std::mutex> lock(ConnMu);
      // Recorded before Close, so the close callback finds the reason. The pointer only identifies
      // the connection in a comparison.
      badFrameConn_ = conn.get();
      badFrameError_ = decoded.error;
    }
    conn->Close();
    return;
  }
  HandleIncomingMessage(std::move(*decoded.message));
}

void VeltoApp::readLoopClosed(const std::shared_ptr<net::WsConnection>& conn,
                              const std::string& error) {
  std::string reason = error;
  {
    std::lock_guard<std::mutex> lock(ConnMu);
    // Comes before the check for a replaced connection, so the mark is cleared either way and
    // cannot match a later connection at the same address.
    if (badFrameConn_ == conn.get()) {
      reason = badFrameError_;
      badFrameConn_ = nullptr;
    }
    // Also true after Disconnect, which empties Conn, so a deliberate sign-out does not reconnect.
    if (Conn != conn) return;  // replaced by a newer connection: end quietly
  }
  LogLine("Connection lost: " + reason);
  startReconnection();
}

void VeltoApp::startReconnection() {
  if (!reconnectEnabled_) return;
  bool expected = false;
  if (!reconnecting_.compare_exchange_strong(expected, true)) return;  // one procedure at a time
  std::thread([this] {
    reconnectionProcedure();
    reconnecting_ = false;
  }).detach();
}

void VeltoApp::reconnectionProcedure() {
  for (int k = 1; k <= options_.reconnectAttempts; ++k) {
    std::chrono::milliseconds delay = options_.reconnectDelay
                                          ? options_.reconnectDelay(k)
                                          : std::chrono::seconds((1LL << k) + (k >= 7 ? 30 : 0));
    auto until = std::chrono::steady_clock::now() + delay;
    // Sleeps in slices of at most 100 ms, so that Disconnect is noticed quickly even during a long
    // delay. If the deadline passes between the test and the subtraction, the duration is negative
    // and sleep_for returns at once.
    while (std::chrono::steady_clock::now() < until) {
      if (!reconnectEnabled_) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
    }
    if (!reconnectEnabled_) return;
    Logf("Reconnect attempt %d...", k);
    // The password is read anew for each attempt, so a change in the credential store takes
    // effect.
    if (ConnectToServer(storedPassword()).empty()) {
      LogLine("Reconnected!");
      return;
    }
  }
  LogLine("Failed to reconnect after 10 attempts");
}

// The order matters: reconnection is turned off first, then Conn is emptied, and only then is the
// link closed, outside the lock that readLoopClosed takes.
void VeltoApp::Disconnect() {
  reconnectEnabled_ = false;
  if (Sentinel) Sentinel->Disarm();
  std::shared_ptr<net::WsConnection> conn;
  {
    std::lock_guard<std::mutex> lock(ConnMu);
    conn = std::move(Conn);
  }
  if (conn) conn->Close();
}

// Tries the server first and the mesh second. Fields are encrypted in place before either, so both
// routes carry the same content.
void VeltoApp::SendMessage(protocol::VuruzMessage m) {
  auto keys = ownKeys();
  if (keys && !m.Recipient.empty()) {
    if (!peerKey(m.Recipient)) {
      if (sealsWhenKeyMissing(m.Type)) {
        Logf("[Sovereign] No key for %s, requesting...", m.Recipient.c_str());
        std::string peer = m.Recipient;
        std::thread([this, peer] { requestPeerKey(peer); }).detach();
      }
    } else {
      // Empty fields stay empty instead of becoming the ciphertext of nothing.
      for (std::string* field : {&m.Body, &m.SDP, &m.Candidate})
        if (!field->empty()) *field = encryptForPeer(*field, m.Recipient);
    }
  }

  bool written = false;
  {
    std::lock_guard<std::mutex> lock(ConnMu);
    // WriteText returns an error text, so empty means written; without a connection the message
    // goes to the fallback.
    if (Conn) written = Conn->WriteText(protocol::EncodeFrame(m)).empty();
  }
  if (written) {
    if (m.Type == "msg") PlaySound("MessageOutgoing.wav");
    return;
  }

  Logf("[P2P] Vuruz down or send failed for recipient %s, trying DHT fallback",
       m.Recipient.c_str());
  std::lock_guard<std::mutex> lock(p2pMu_);
  if (!P2P) return;
  std::string payload = protocol::EncodeJson(m);
  std::string recipient = m.Recipient;
  MeshService* mesh = P2P.get();  // kept for the process's life once created
  // Runs on its own thread with copies, since the lookup may block and p2pMu_ is released when
  // this function returns.
  std::thread([mesh, recipient, payload] {
    std::string error = mesh->SendSignal(recipient, payload);
    if (!error.empty()) {
      Logf("[P2P] DHT fallback failed: %s", error.c_str());
    } else {
      Logf("[P2P] DHT fallback success for %s", recipient.c_str());
    }
  }).detach();
}

void VeltoApp::handleSearch(const std::string& text) {
  if (text.empty()) return;
  Logf("[Directory] Searching for: %s", text.c_str());
  protocol::VuruzMessage m;
  m.Type = "search";
  m.Sender = username();
  m.Body = text;
  SendMessage(std::move(m));
}

void VeltoApp::onMeshSignal(const std::string& bytes) {
  auto decoded = protocol::DecodeJson(bytes);
  // Undecodable bytes are just dropped here, whereas on the server link they close the connection.
  if (!decoded.message) return;
  // The mesh has already checked that the sender is who the stream came from.
  HandleIncomingMessage(std::move(*decoded.message));
}

}  // namespace velto::app
