#include "core/server_link.hpp"

#include <algorithm>
#include <random>

#include "common/log.hpp"
#include "net/ws_connection.hpp"
#include "protocol/envelope_types.hpp"

namespace velto::app {

namespace types = protocol::types;

namespace {

// Set while the dispatcher runs on a read task: sends from there are queued, never written
// inline, so the read task never waits for a write.
thread_local bool tlsDispatching = false;

constexpr const char* kSessionEnded = "signed out";

}  // namespace

ServerLink::DispatchingScope::DispatchingScope() : previous_(tlsDispatching) {
  tlsDispatching = true;
}

ServerLink::DispatchingScope::~DispatchingScope() {
  tlsDispatching = previous_;
}

std::chrono::milliseconds ReconnectDelay(int attempt) {
  return std::chrono::seconds((1LL << attempt) + (attempt >= 7 ? 30 : 0));
}

std::chrono::milliseconds RetryAfterDelay(std::chrono::seconds after) {
  thread_local std::mt19937 rng{std::random_device{}()};
  auto base = std::chrono::duration_cast<std::chrono::milliseconds>(after);
  auto spread = std::max<std::chrono::milliseconds::rep>(1000, base.count() / 4);
  std::uniform_int_distribution<std::chrono::milliseconds::rep> extra(0, spread);
  return base + std::chrono::milliseconds(extra(rng));
}

std::vector<std::string> CandidateAddresses(const std::string& a, const Infrastructure& infra,
                                            const std::string& loopback,
                                            const std::string& second) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& address) {
    if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end())
      out.push_back(address);
  };
  // The address the user chose (or last signed in through), a local one included, comes before
  // any hosted endpoint: the password goes to a host the user picked.
  add(a);
  add(infra.Gateway);
  add(loopback);
  add(second);
  return out;
}

std::vector<std::string> CandidateAddresses(const std::string& a, const Infrastructure& infra) {
  ServerLinkOptions defaults;
  return CandidateAddresses(a, infra, defaults.loopbackEndpoint, defaults.secondEndpoint);
}

ServerLink::ServerLink(Executor& executor, ServerLinkOptions options, Links links)
    : executor_(executor), options_(std::move(options)), links_(std::move(links)) {}

ServerLink::~ServerLink() {
  Shutdown();
}

std::vector<std::string> ServerLink::candidates(const std::string& a) const {
  return CandidateAddresses(a, options_.infra, options_.loopbackEndpoint, options_.secondEndpoint);
}

std::string ServerLink::serverAddress() const {
  std::lock_guard<std::mutex> lock(connMu_);
  return serverAddress_;
}

void ServerLink::setServerAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(connMu_);
  serverAddress_ = address;
}

bool ServerLink::signedIn() const {
  std::lock_guard<std::mutex> lock(connMu_);
  return conn_ && conn_->IsOpen();
}

bool ServerLink::sessionEnded(std::uint64_t session) const {
  return session_.load() != session || executor_.stopping();
}

std::string ServerLink::ConnectToServer(const std::string& password) {
  return connect(password, session_.load());
}

std::string ServerLink::connect(const std::string& password, std::uint64_t session) {
  // The current connection goes first; its read task then ends quietly.
  std::shared_ptr<net::WsConnection> old;
  std::string remembered;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    old = std::move(conn_);
    remembered = serverAddress_;
  }
  if (old) old->Close();

  net::WsOptions wsOptions;
  wsOptions.extraCaFile = options_.extraCaFile;
  std::shared_ptr<net::WsConnection> conn;
  std::string lastError, address;
  for (const std::string& candidate : candidates(remembered)) {
    if (sessionEnded(session)) return kSessionEnded;
    Logf("[Mesh] Attempting connection to %s...", candidate.c_str());
    auto dialled = net::WsConnection::Dial(candidate, options_.handshakeTimeout, wsOptions);
    if (dialled.conn) {
      Logf("[Mesh] Connected via %s", candidate.c_str());
      conn = std::move(dialled.conn);
      address = candidate;
      break;
    }
    lastError = dialled.error;
  }
  if (!conn) return "could not reach any Velto Vuruz: " + lastError;

  auto auth = std::make_shared<AuthChannel>();
  std::shared_ptr<net::WsConnection> replaced;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    if (sessionEnded(session)) {
      conn->Close();
      return kSessionEnded;
    }
    // The last connection to finish dialling owns the link.
    replaced = std::move(conn_);
    conn_ = conn;
    serverAddress_ = address;
    authChan_ = auth;
  }
  if (replaced) replaced->Close();

  // The sign-in goes straight onto this connection: never sealed, never over the mesh.
  protocol::VuruzMessage signIn;
  signIn.Type = types::kAuth;
  signIn.Sender = links_.username ? links_.username() : std::string();
  signIn.Body = password;
  // The dispatcher acknowledges queued chat messages once they are stored.
  signIn.Status = types::kAuthAcks;
  // The ticket of the last sign-in, for a server that is checking many passwords at once (after
  // a restart); the password goes along, and decides when the ticket no longer holds.
  {
    std::lock_guard<std::mutex> lock(connMu_);
    if (ticketUser_ == signIn.Sender) signIn.Token = ticket_;
  }
  conn->WriteText(protocol::EncodeFrame(signIn));

  std::weak_ptr<net::WsConnection> weak = conn;
  std::weak_ptr<Gate> gate = gate_;
  conn->StartReading(
      [this, weak, gate, auth](std::string frame) {
        auto g = gate.lock();
        if (!g) return;
        std::shared_lock<std::shared_mutex> open(g->mu);
        if (!g->open) return;
        if (auto c = weak.lock()) readLoopFrame(c, auth, frame);
      },
      [this, weak, gate, auth](std::string error) {
        auth->close();
        auto g = gate.lock();
        if (!g) return;
        std::shared_lock<std::shared_mutex> open(g->mu);
        if (!g->open) return;
        if (auto c = weak.lock()) readLoopClosed(c, auth, error);
      });

  std::optional<bool> result = auth->wait(options_.signInWait);
  if (!result.has_value()) {
    if (auth->closed()) return "the connection closed before the sign-in was answered";
    return "authentication timeout";
  }
  if (!*result) {
    if (auto after = auth->retryAfter(); after.count() > 0) {
      retryAfter_ = after.count();
      return "server busy, try again in " + std::to_string(after.count()) + " s";
    }
    forgetTicket();
    return "invalid username or password";
  }
  {
    std::lock_guard<std::mutex> lock(connMu_);
    ticket_ = auth->ticket();
    ticketUser_ = signIn.Sender;
  }
  if (sessionEnded(session)) {
    conn->Close();
    return kSessionEnded;
  }

  if (links_.playSound) links_.playSound("Login.wav");
  if (links_.signedIn) links_.signedIn();
  return {};
}

void ServerLink::readLoopFrame(const std::shared_ptr<net::WsConnection>& conn,
                               const std::shared_ptr<AuthChannel>& auth, const std::string& frame) {
  if (links_.rawFrame) links_.rawFrame(frame);
  auto decoded = protocol::DecodeJson(frame);
  if (!decoded.message) {
    // Not an envelope: the link is treated as lost, as a broken frame stream would be. The
    // close callback that follows reports this reason.
    {
      std::lock_guard<std::mutex> lock(connMu_);
      badFrameConn_ = conn.get();
      badFrameError_ = decoded.error;
    }
    conn->Close();
    return;
  }
  if (!links_.dispatch) return;
  DispatchingScope dispatching;
  links_.dispatch(std::move(*decoded.message), InboundContext{auth, false});
}

void ServerLink::readLoopClosed(const std::shared_ptr<net::WsConnection>& conn,
                                const std::shared_ptr<AuthChannel>& /*auth*/,
                                const std::string& error) {
  std::string reason = error;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    if (badFrameConn_ == conn.get()) {
      reason = badFrameError_;
      badFrameConn_ = nullptr;
    }
    if (conn_ != conn) return;  // replaced by a newer connection: end quietly
  }
  LogLine("Connection lost: " + reason);
  startReconnection();
}

void ServerLink::enableReconnection() {
  reconnectEnabled_ = true;
}

bool ServerLink::reconnecting() const {
  std::lock_guard<std::mutex> lock(reconMu_);
  return reconRunning_;
}

void ServerLink::startReconnection() {
  if (!reconnectEnabled_) return;
  std::lock_guard<std::mutex> lock(reconMu_);
  if (reconRunning_) {
    // Noticed by the running procedure when it ends, so a drop right after "Reconnected!" is
    // not lost.
    reconAgain_ = true;
    return;
  }
  reconRunning_ = true;
  reconAgain_ = false;
  const std::uint64_t session = session_.load();
  if (!executor_.post([this, session] { reconnectionProcedure(session); })) reconRunning_ = false;
}

void ServerLink::reconnectionProcedure(std::uint64_t session) {
  for (;;) {
    const bool ok = reconnectAttempts(session);
    std::lock_guard<std::mutex> lock(reconMu_);
    if (ok && reconAgain_ && !sessionEnded(session) && reconnectEnabled_) {
      reconAgain_ = false;
      continue;
    }
    reconRunning_ = false;
    return;
  }
}

bool ServerLink::reconnectAttempts(std::uint64_t session) {
  auto cancelled = [this, session] { return sessionEnded(session) || !reconnectEnabled_; };
  std::chrono::seconds asked{0};
  int deferrals = 0;
  for (int k = 1; k <= options_.reconnectAttempts; ++k) {
    std::chrono::milliseconds delay =
        options_.reconnectDelay ? options_.reconnectDelay(k) : ReconnectDelay(k);
    // A busy server's time is kept, with a random share on top, however short our own wait.
    if (asked.count() > 0) delay = std::max(delay, RetryAfterDelay(asked));
    asked = std::chrono::seconds(0);
    executor_.waitFor(delay, cancelled);
    if (cancelled()) return false;
    {
      std::lock_guard<std::mutex> lock(reconMu_);
      reconAgain_ = false;
    }
    Logf("Reconnect attempt %d...", k);
    const std::string password = links_.storedPassword ? links_.storedPassword() : std::string();
    retryAfter_ = 0;
    if (connect(password, session).empty()) {
      LogLine("Reconnected!");
      return true;
    }
    if (cancelled()) return false;
    // Sent away to come back later: not a failed attempt, within bounds.
    if (long after = retryAfter_.exchange(0); after > 0 && deferrals < kMaxDeferrals) {
      ++deferrals;
      asked = std::chrono::seconds(after);
      --k;
    }
  }
  Logf("Failed to reconnect after %d attempts", options_.reconnectAttempts);
  return false;
}

void ServerLink::forgetTicket() {
  std::lock_guard<std::mutex> lock(connMu_);
  ticket_.clear();
  ticketUser_.clear();
}

void ServerLink::endSession() {
  // Signed out or kicked: the next sign-in is the user's own, with the password checked.
  forgetTicket();
  reconnectEnabled_ = false;
  ++session_;
  if (links_.disarmWatchdog) links_.disarmWatchdog();
  executor_.wake();
}

void ServerLink::Disconnect() {
  endSession();
  std::shared_ptr<net::WsConnection> conn;
  std::shared_ptr<AuthChannel> auth;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    conn = std::move(conn_);
    auth = authChan_;
  }
  if (auth) auth->close();
  if (conn) conn->Close();
}

void ServerLink::EndSessionKicked() {
  endSession();
}

void ServerLink::Shutdown() {
  Disconnect();
  // Waits for a frame being dispatched; later callbacks find the gate shut.
  std::unique_lock<std::shared_mutex> lock(gate_->mu);
  gate_->open = false;
}

void ServerLink::SendMessage(protocol::VuruzMessage m) {
  if (links_.seal) links_.seal(m);
  bool drainHere = false;
  {
    std::lock_guard<std::mutex> lock(outMu_);
    outbound_.push_back(std::move(m));
    if (draining_) return;  // the running drain takes it
    draining_ = true;
    // A background caller that is neither the UI thread nor a read task writes itself: no
    // hand-over on the common path.
    drainHere = !tlsDispatching && !(links_.onUiThread && links_.onUiThread());
  }
  if (drainHere) {
    drain();
    return;
  }
  if (!executor_.post([this] { drain(); })) {
    std::lock_guard<std::mutex> lock(outMu_);
    outbound_.clear();
    draining_ = false;
  }
}

void ServerLink::drain() {
  for (;;) {
    protocol::VuruzMessage m;
    {
      std::lock_guard<std::mutex> lock(outMu_);
      if (outbound_.empty()) {
        draining_ = false;
        return;
      }
      m = std::move(outbound_.front());
      outbound_.pop_front();
    }
    writeOne(m);
  }
}

void ServerLink::writeOne(const protocol::VuruzMessage& m) {
  std::shared_ptr<net::WsConnection> conn;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    conn = conn_;
  }
  // The connection serialises writes itself; a replaced one just fails the write.
  const bool written = conn && conn->WriteText(protocol::EncodeFrame(m)).empty();
  if (written) {
    if (m.Type == types::kMsg && links_.playSound) links_.playSound("MessageOutgoing.wav");
    return;
  }
  // Meaningful only to the server that handed the message over; it hands it over again.
  if (m.Type == types::kMsgAck) return;
  Logf("[P2P] Vuruz down or send failed for recipient %s, trying DHT fallback",
       m.Recipient.c_str());
  if (links_.fallback) links_.fallback(m);
}

}  // namespace velto::app
