#pragma once
// The link to the Vuruz: choosing and dialling a candidate address, signing in, one read task per
// connection, reconnection with growing delays, and the outbound queue with its fallback.
//
// Locks: connMu_ (ConnMu) guards the current connection, the address and the sign-in channel,
// and is never held while dialling, waiting for the sign-in or writing. Outbound envelopes go
// through one queue drained by one task at a time, so they leave in the order they were sent;
// SendMessage itself never waits on the network. Sign-out and "kicked" end the session: a
// reconnection or repair still in flight then never turns the link back on. Links no Qt.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/auth_channel.hpp"
#include "core/executor.hpp"
#include "core/infrastructure.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::net {
class WsConnection;
}

namespace velto::app {

// Where an inbound envelope came from, for the dispatcher.
struct InboundContext {
  // The sign-in result queue of the connection that carried it; null for the mesh.
  std::shared_ptr<AuthChannel> auth;
  bool fromMesh = false;
  // The mesh opened the content fields already (they are in the clear).
  bool opened = false;
};

struct ServerLinkOptions {
  Infrastructure infra;
  std::string loopbackEndpoint = kLoopbackEndpoint;
  std::string secondEndpoint = kSecondHostedEndpoint;
  std::chrono::milliseconds handshakeTimeout{3000};
  std::chrono::milliseconds signInWait{5000};
  int reconnectAttempts = 10;
  std::function<std::chrono::milliseconds(int attempt)> reconnectDelay;  // empty: 2^k (+30 s)
  std::string extraCaFile;
};

class ServerLink {
 public:
  struct Links {
    // The dispatcher; runs on the connection's read task, one envelope at a time.
    std::function<void(protocol::VuruzMessage, const InboundContext&)> dispatch;
    // Diagnostic tap: every frame exactly as the server sent it.
    std::function<void(const std::string&)> rawFrame;
    std::function<std::string()> username;
    // The password kept in the credential store (reconnection and repair).
    std::function<std::string()> storedPassword;
    // After each successful sign-in, before ConnectToServer returns.
    std::function<void()> signedIn;
    // Seals an outbound envelope for its recipient (and asks for a missing key).
    std::function<void(protocol::VuruzMessage&)> seal;
    // Called with every envelope the server could not take (no connection, failed write).
    std::function<void(protocol::VuruzMessage)> fallback;
    std::function<void(const std::string& file)> playSound;
    // True on the UI thread: sends from there never write themselves.
    std::function<bool()> onUiThread;
    // The watchdog's repair stops with the session.
    std::function<void()> disarmWatchdog;
  };

  // Marks the calling thread as running the dispatcher for its lifetime: its sends are queued
  // for the executor, so the dispatcher never waits for a write.
  class DispatchingScope {
   public:
    DispatchingScope();
    ~DispatchingScope();
    DispatchingScope(const DispatchingScope&) = delete;
    DispatchingScope& operator=(const DispatchingScope&) = delete;

   private:
    bool previous_;
  };

  ServerLink(Executor& executor, ServerLinkOptions options, Links links);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Dials the first candidate that answers, signs in and waits for the result; the error text,
  // empty on success. Blocks for seconds: never call it on the UI thread.
  std::string ConnectToServer(const std::string& password);
  // Queues one envelope (sealed for its recipient) and returns at once; any thread.
  void SendMessage(protocol::VuruzMessage m);
  // Sign Out: stops reconnecting and repairing and closes the connection.
  void Disconnect();
  // "kicked": the user signed in elsewhere; no reconnection or repair for this session.
  void EndSessionKicked();
  // No further callbacks into the owner: closes the connection and ends the session. Call
  // before the executor stops.
  void Shutdown();

  // Re-enables the automatic reconnection (after a successful sign-in).
  void enableReconnection();
  bool reconnecting() const;

  std::string serverAddress() const;
  void setServerAddress(const std::string& address);
  // A signed-in connection that is still open.
  bool signedIn() const;

  // The addresses ConnectToServer dials, in order, for the remembered address a.
  std::vector<std::string> candidates(const std::string& a) const;

 private:
  struct Gate {
    std::shared_mutex mu;
    bool open = true;
  };
  std::string connect(const std::string& password, std::uint64_t session);
  void readLoopFrame(const std::shared_ptr<net::WsConnection>& conn,
                     const std::shared_ptr<AuthChannel>& auth, const std::string& frame);
  void readLoopClosed(const std::shared_ptr<net::WsConnection>& conn,
                      const std::shared_ptr<AuthChannel>& auth, const std::string& error);
  void startReconnection();
  void reconnectionProcedure(std::uint64_t session);
  bool reconnectAttempts(std::uint64_t session);
  bool sessionEnded(std::uint64_t session) const;
  void endSession();
  void forgetTicket();
  void drain();
  void writeOne(const protocol::VuruzMessage& m);

  Executor& executor_;
  ServerLinkOptions options_;
  Links links_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

  mutable std::mutex connMu_;  // ConnMu
  std::shared_ptr<net::WsConnection> conn_;
  std::string serverAddress_;
  std::shared_ptr<AuthChannel> authChan_;
  const net::WsConnection* badFrameConn_ = nullptr;
  std::string badFrameError_;

  // A session ends with sign-out or "kicked"; work started in an earlier one stands down.
  std::atomic<std::uint64_t> session_{0};
  std::atomic<bool> reconnectEnabled_{true};
  // The wait the last refused sign-in was asked to keep, in seconds; 0: none.
  std::atomic<long> retryAfter_{0};
  // The ticket of the last successful sign-in and whose it is; guarded by connMu_, kept in
  // memory only.
  std::string ticket_;
  std::string ticketUser_;
  static constexpr int kMaxDeferrals = 100;

  mutable std::mutex reconMu_;
  bool reconRunning_ = false;
  bool reconAgain_ = false;  // the link dropped again while the procedure ran

  std::mutex outMu_;
  std::deque<protocol::VuruzMessage> outbound_;
  bool draining_ = false;
};

// The wait before reconnection attempt k (1-based): 2^k seconds, 30 s more from the seventh on.
std::chrono::milliseconds ReconnectDelay(int attempt);
// The wait after a busy server asked for `after`: that, plus a random share of it (at least up
// to a second), so clients sent away together do not come back together.
std::chrono::milliseconds RetryAfterDelay(std::chrono::seconds after);
// The addresses to dial for the remembered address a, in order and each once: a itself, then the
// hosted gateway, the loopback endpoint and the second gateway.
std::vector<std::string> CandidateAddresses(const std::string& a, const Infrastructure& infra,
                                            const std::string& loopback, const std::string& second);
// The same with the default loopback and second endpoints.
std::vector<std::string> CandidateAddresses(const std::string& a, const Infrastructure& infra);

}  // namespace velto::app
