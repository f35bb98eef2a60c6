#include "server/wire/ws_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asio/asio.hpp"
#include "common/log.hpp"
#include "server/relay/hub.hpp"
#include "server/wire/batched_socket.hpp"
#include "server/wire/session.hpp"
#include "server/wire/ws_frame_reader.hpp"

namespace velto::server {

namespace {

using namespace velto::net;
namespace ssl = boost::asio::ssl;
namespace wsf = velto::protocol::ws;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// A log line that a flood would repeat: written at most once per period.
class RareLog {
 public:
  explicit RareLog(Clock::duration period) : period_(period) {}
  bool Due() {
    auto now = Clock::now().time_since_epoch().count();
    auto last = last_.load();
    if (last != 0 && now - last < period_.count()) return false;
    return last_.compare_exchange_strong(last, now);
  }

 private:
  Clock::duration period_;
  std::atomic<Clock::rep> last_{0};
};

struct Shared {
  Shared(const ServerConfig& c, Hub& h) : config(c), hub(h) {}
  const ServerConfig& config;
  Hub& hub;
  std::atomic<std::size_t> connections{0};
  RareLog refusedLog{std::chrono::seconds(10)};
  RareLog handshakeLog{std::chrono::seconds(10)};

  // Connections each address holds that have not signed in yet.
  bool admitUnauthenticated(const std::string& address) {
    std::lock_guard lock(mu);
    std::size_t& n = unauthenticated[address];
    if (n >= config.limits.maxUnauthenticatedPerAddress) return false;
    ++n;
    return true;
  }
  void releaseUnauthenticated(const std::string& address) {
    std::lock_guard lock(mu);
    auto it = unauthenticated.find(address);
    if (it != unauthenticated.end() && --it->second == 0) unauthenticated.erase(it);
  }
  std::mutex mu;
  std::unordered_map<std::string, std::size_t> unauthenticated;

  // Every connection, signed in or not, so that shutting down reaches them all: one still
  // between its sign-in answer and being routable is in no router yet.
  void enlist(Session* key, std::weak_ptr<Session> session) {
    bool late;
    {
      std::lock_guard lock(liveMu);
      late = stopping;
      if (!late) live.emplace(key, std::move(session));
    }
    if (late) key->Close(close_code::kGoingAway, "server shutting down");
  }
  void delist(Session* key) {
    std::lock_guard lock(liveMu);
    live.erase(key);
  }
  void closeAll(std::uint16_t code, const std::string& reason) {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(liveMu);
      stopping = true;
      for (auto& [key, weak] : live)
        if (auto s = weak.lock()) all.push_back(std::move(s));
    }
    for (auto& s : all) s->Close(code, reason);
  }
  std::mutex liveMu;
  std::unordered_map<Session*, std::weak_ptr<Session>> live;
  bool stopping = false;
};

bool isServedPath(beast::string_view target) {
  auto path = target.substr(0, target.find('?'));
  return path == "/ws" || path == "/cable";
}

// Half-open links (a peer that vanished without a FIN) are found by TCP itself well within the
// clients' watchdog horizon: keep-alive probes after 10 s of silence, and unacknowledged data
// gives up after 20 s.
void setLinkOptions(int fd) {
  int noDelay = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  int on = 1, idle = 10, interval = 5, count = 3;
  unsigned userTimeoutMs = 20000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

template <class Stream>
class WsSession final : public Session, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  template <class... Args>
  WsSession(Shared& shared, asio::io_context& ioc, std::string address, Args&&... args)
      : shared_(shared),
        ioc_(ioc),
        address_(std::move(address)),
        ws_(std::forward<Args>(args)...),
        authTimer_(ioc),
        frames_(shared.config.limits.maxFrameBytes) {}

  static constexpr bool kTls = !std::is_same_v<Stream, BatchedSocket>;

  // The upgrade is a coroutine; the read loop after it is a chain of completion handlers, which
  // holds far less per idle connection than a suspended coroutine frame.
  void Start() {
    shared_.enlist(this, this->shared_from_this());
    asio::co_spawn(ioc_, open(this->shared_from_this()), asio::detached);
  }

  void Send(std::string frame, std::function<void(bool)> written) override {
    hand(std::move(frame), std::move(written), {});
  }

  void SendOrGiveBack(std::string frame, std::function<void(std::string)> unsent) override {
    if constexpr (kTls) return Session::SendOrGiveBack(std::move(frame), std::move(unsent));
    hand(std::move(frame), {}, std::move(unsent));
  }

  void Close(std::uint16_t code, std::string reason) override {
    auto close = [self = this->shared_from_this(), code, r = std::move(reason)]() mutable {
      if (self->closed_ || self->closeRequested_) return;
      self->closeRequested_ = true;
      if constexpr (!kTls) self->ws_.next_layer().StopFrames();
      self->closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code), r);
      // During the upgrade the close waits for it to finish: it is a WebSocket frame.
      if (!self->client_) return;
      // Gathered frames are ahead of the close frame in the same stream.
      if (!kTls || !self->writing_) self->doClose();
    };
    if (ioc_.get_executor().running_in_this_thread())
      close();
    else
      asio::post(ioc_, std::move(close));
  }

  void Abort() override {
    if (ioc_.get_executor().running_in_this_thread()) return drop();
    asio::post(ioc_, [self = this->shared_from_this()] { self->drop(); });
  }

  std::string RemoteAddress() const override { return address_; }

 private:
  struct Out {
    std::string frame;
    std::function<void(bool)> written;
  };
  using Written = std::function<void(bool)>;
  using Unsent = std::function<void(std::string)>;
  struct Inbound {
    std::size_t size;
    Written written;
    Unsent unsent;
  };

  void hand(std::string frame, Written written, Unsent unsent) {
    // Sender and recipient on the same io thread: no hand-over at all.
    if (ioc_.get_executor().running_in_this_thread())
      return enqueue(std::move(frame), std::move(written), std::move(unsent));
    if constexpr (!kTls) {
      // From another io thread the frame joins this connection's output directly, and that
      // thread writes it at the end of its round: the recipient's thread is not woken.
      if (BatchedSocket::OnIoThread()) return appendFrame(frame, written, unsent);
      // From elsewhere (storage work) the bytes are copied here and now, so the frame is freed
      // where it was made, and a burst of them costs the recipient's thread one wake-up.
      {
        std::lock_guard lock(inboxMu_);
        inbox_.append(frame);
        inboxFrames_.push_back(Inbound{frame.size(), std::move(written), std::move(unsent)});
        if (inboxPosted_) return;
        inboxPosted_ = true;
      }
      asio::post(ioc_, [self = this->shared_from_this()] { self->takeInbox(); });
      return;
    }
    asio::post(ioc_,
               [self = this->shared_from_this(), f = std::move(frame),
                w = std::move(written)]() mutable { self->enqueue(std::move(f), std::move(w)); });
  }

  // The frames waiting to be written. Unlike a deque it holds no memory while empty, which is
  // how almost every connection is almost all the time.
  template <class T>
  class FrameQueue {
   public:
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    void push_back(T item) { items_.push_back(std::move(item)); }
    T pop() {
      T item = std::move(items_[head_++]);
      if (empty()) {
        items_ = {};
        head_ = 0;
      } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
        // A queue that never runs dry sheds its written front now and then.
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
      return item;
    }

   private:
    std::vector<T> items_;
    std::size_t head_ = 0;
  };

  asio::awaitable<void> open(std::shared_ptr<WsSession> self) {
    bool upgraded = false;
    try {
      upgraded = co_await handshake();
    } catch (const boost::system::system_error& e) {
      noteEnd(e.code());
    } catch (const std::exception& e) {
      Logf("[Vuruz] connection from %s failed: %s", address_.c_str(), e.what());
    }
    if (upgraded) {
      if (closeRequested_) doClose();
      readNext();
    } else {
      finish();
    }
  }

  // Runs once, when the connection's reading has ended.
  void finish() {
    if (finished_) return;
    finished_ = true;
    closed_ = true;
    if constexpr (!kTls) ws_.next_layer().StopFrames();
    authTimer_.cancel();
    // A write still under way owns the front of the queue; its completion fails the rest.
    if (!writing_) failQueued();
    if (client_) shared_.hub.OnClosed(client_);
    releaseUnauthenticated();
    shared_.delist(this);
    shared_.connections.fetch_sub(1);
  }

  // True once the connection speaks WebSocket; false when it was answered with plain HTTP.
  asio::awaitable<bool> handshake() {
    armHandshakeDeadline();
    if constexpr (kTls)
      co_await ws_.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    co_await http::async_read(ws_.next_layer(), buffer, parser, asio::use_awaitable);
    auto req = parser.release();
    if (!websocket::is_upgrade(req) || !isServedPath(req.target())) {
      bool known = isServedPath(req.target());
      http::response<http::string_body> res{
          known ? http::status::upgrade_required : http::status::not_found, req.version()};
      res.set(http::field::server, "vuruz");
      res.set(http::field::content_type, "text/plain");
      res.body() = known ? "WebSocket only\n" : "not found\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(ws_.next_layer(), res, asio::use_awaitable);
      co_return false;
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    // Over plain TCP the connection's own timer pings and times out (see onTimer): the
    // WebSocket layer's would be re-armed on every frame read.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    if constexpr (kTls) {
      timeouts.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(shared_.config.timeouts.idleSeconds));
      timeouts.keep_alive_pings = true;
    }
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "vuruz"); }));
    ws_.read_message_max(shared_.config.limits.maxFrameBytes);
    co_await ws_.async_accept(req, asio::use_awaitable);
    client_ = shared_.hub.Attach(this->shared_from_this());
    armAuthDeadline();
    co_return true;
  }

  // Until the upgrade is done, 30 s for TLS, the request and the answer together.
  void armHandshakeDeadline() {
    authTimer_.expires_after(std::chrono::seconds(30));
    authTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->closed_ || self->client_) return;
      // Not WebSocket yet, so no close frame; a line, at most one in a while for a flood.
      if (self->shared_.handshakeLog.Due())
        Logf("[Vuruz] closed %s: no WebSocket upgrade within 30 s", self->address_.c_str());
      self->drop();
    });
  }

  // One timer per connection after the upgrade: the sign-in deadline (a connection that has not
  // signed in by then only holds a slot: it goes), and over plain TCP the keep-alive: a ping
  // after half the idle time without a byte from the peer, the end after the other half.
  void armAuthDeadline() {
    authDeadline_ = Clock::now() + seconds(shared_.config.timeouts.authSeconds);
    armTimer();
  }

  void armTimer() {
    Clock::time_point at = Clock::now() + seconds(shared_.config.timeouts.idleSeconds / 2);
    if (!client_->signedIn && !owed_)
      at = std::min(at, authDeadline_);
    else if (kTls)
      return;
    if (closing_) at = std::min(at, closeDeadline_);
    authTimer_.expires_at(at);
    authTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->onTimer();
    });
  }

  void onTimer() {
    if (closed_) return;
    // While the server owes the client an answer, the wait is the server's: neither the
    // sign-in deadline nor the idle limit runs against the client.
    if (!owed_ && !client_->signedIn && Clock::now() >= authDeadline_ && !closeRequested_) {
      Logf("[Vuruz] closed %s: no sign-in within %g s", address_.c_str(),
           shared_.config.timeouts.authSeconds);
      closeNow(close_code::kPolicy, "no sign-in in time");
      if constexpr (kTls) return;
    }
    if constexpr (!kTls) {
      if (closing_ && Clock::now() >= closeDeadline_) {
        Logf("[Vuruz] closed %s: the close was not answered", address_.c_str());
        return drop();
      }
      if (ws_.next_layer().TakeActivity()) {
        pinged_ = false;
      } else if (!pinged_) {
        pinged_ = true;
        if (!closeRequested_ && !closing_) sendControl(wsf::Opcode::kPing, {});
      } else if (!owed_ && !closing_) {
        // Silent through a whole idle period, ping unanswered: the peer is gone. The close
        // frame is sent all the same, for a peer that is only slow.
        Logf("[Vuruz] closed %s: silent for %g s, ping unanswered", address_.c_str(),
             shared_.config.timeouts.idleSeconds);
        closeNow(close_code::kGoingAway, "idle");
      }
    }
    armTimer();
  }

  // A close frame, and the end as soon as it is out, without waiting for the answer: for a peer
  // that has had its time.
  void closeNow(std::uint16_t code, const char* reason) {
    if constexpr (kTls) {
      Close(code, reason);
    } else {
      if (closed_ || closing_) return;
      closing_ = true;
      closeRequested_ = true;
      ws_.next_layer().StopFrames();
      sendControl(wsf::Opcode::kClose, wsf::ClosePayload(code, reason));
      closeDeadline_ = Clock::now() + kCloseWait;
      ws_.next_layer().CloseAfterFlush([self = this->shared_from_this()] { self->drop(); });
    }
  }

  void readNext() {
    if constexpr (!kTls) {
      readFrames();
    } else {
      ws_.async_read(read_, [self = this->shared_from_this()](error_code ec, std::size_t) {
        self->onRead(ec);
      });
    }
  }

  // Plain TCP: frames are parsed where they lie in the socket layer's input, as many as one
  // read brought, without a copy or a turn of the event loop per frame. A connection hands over
  // to the thread's others after kReadBudget bytes.
  void readFrames() {
    auto& socket = ws_.next_layer();
    std::size_t budget = kReadBudget;
    while (!closed_) {
      std::size_t used = 0;
      auto event = frames_.Next(socket.InputData(), socket.Input().size(), used);
      if (event.kind == ClientFrameReader::Event::kNeedMore) {
        socket.Consume(used);
        auto more = socket.ReadMore([self = this->shared_from_this()](error_code ec) {
          if (ec) return self->readEnded(ec);
          self->readFrames();
        });
        if (more == BatchedSocket::ReadResult::kLater) return;
        continue;
      }
      if (owed_ && (event.kind == ClientFrameReader::Event::kText ||
                    event.kind == ClientFrameReader::Event::kBinary)) {
        // The next envelope waits for the answer to the last one; until then only control
        // frames are read, so pongs keep the link alive and a close is seen at once.
        held_.assign(event.payload);
        heldKind_ = event.kind;
        parked_ = true;
        socket.Consume(used);
        return socket.KeepInput();
      }
      bool goOn = onEvent(event);
      socket.Consume(used);
      if (closed_ || (!goOn && !owed_)) return socket.KeepInput();
      if (used >= budget) {
        socket.KeepInput();
        return socket.Later([self = this->shared_from_this()] { self->readFrames(); });
      }
      budget -= used;
    }
  }

  // False when reading stops here: the connection ends, or the message's work goes elsewhere
  // and reading resumes once it is done.
  bool onEvent(const ClientFrameReader::Event& e) {
    using Event = ClientFrameReader::Event;
    switch (e.kind) {
      case Event::kText:
        // After our close frame only the answer to it counts.
        return closing_ || takeMessage(e.payload);
      case Event::kBinary:
        if (!closing_) shared_.hub.OnUnreadable(client_, "binary frame");
        return true;
      case Event::kPing:
        if (!closing_) sendControl(wsf::Opcode::kPong, e.payload);
        return true;
      case Event::kClose:
        // The peer's close is answered with its code; the answer to ours ends it as well.
        if (!std::exchange(closing_, true))
          sendControl(wsf::Opcode::kClose, e.code ? wsf::ClosePayload(e.code, {}) : "");
        endAfterFlush();
        return false;
      case Event::kError:
        if (e.code == wsf::kCloseTooBig)
          logTooBig();
        else
          Logf("[Vuruz] closed %s: %s", address_.c_str(), e.error);
        if (!std::exchange(closing_, true))
          sendControl(wsf::Opcode::kClose, wsf::ClosePayload(e.code, e.error));
        endAfterFlush();
        return false;
      case Event::kPong:
      case Event::kNeedMore:
        break;
    }
    return true;
  }

  bool takeMessage(std::string_view text) {
    try {
      // Work that goes elsewhere finishes before the next frame is read: the connection's
      // envelopes take effect in order, and a client cannot pile up work it does not wait for.
      bool done = shared_.hub.OnFrame(client_, text, [self = this->shared_from_this()] {
        asio::post(self->ioc_, [self] { self->frameDone(); });
      });
      if (done) {
        afterFrame();
      } else {
        owed_ = true;
        owedSince_ = Clock::now();
      }
      return done;
    } catch (const std::exception& e) {
      Logf("[Vuruz] connection from %s failed: %s", address_.c_str(), e.what());
      drop();
      finish();
      return false;
    }
  }

  void readEnded(error_code ec) {
    noteEnd(ec);
    finish();
  }

  // Reading frames is over: once everything gathered, the close frame last, is out, our side
  // of the stream ends, and the peer's last bytes are read and dropped until it ends its side
  // (closing with unread input would reset the connection, and could take the close frame with
  // it), for a while at most.
  void endAfterFlush() {
    if constexpr (!kTls) {
      ws_.next_layer().CloseAfterFlush([self = this->shared_from_this()] {
        error_code ignored;
        self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->drainUntilEnd();
      });
    }
    finish();
    if constexpr (!kTls) {
      authTimer_.expires_after(kCloseWait);
      authTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (!ec) beast_close_socket(self->ws_.next_layer());
      });
    }
  }

  void drainUntilEnd() {
    auto& socket = ws_.next_layer();
    for (int reads = 0; reads < 16; ++reads) {
      socket.Consume(socket.Input().size());
      auto more = socket.ReadMore([self = this->shared_from_this()](error_code ec) {
        if (!ec) return self->drainUntilEnd();
        beast_close_socket(self->ws_.next_layer());
        self->authTimer_.cancel();
      });
      if (more == BatchedSocket::ReadResult::kLater) return;
    }
    socket.Consume(socket.Input().size());
    socket.Later([self = this->shared_from_this()] { self->drainUntilEnd(); });
  }

  void sendControl(wsf::Opcode opcode, std::string_view payload) {
    if constexpr (!kTls) {
      std::string frame;
      wsf::AppendFrame(frame, opcode, payload);
      ws_.next_layer().AppendControl(frame);
    }
  }

  void onRead(error_code ec) {
    if (ec) return readEnded(ec);
    if (!ws_.got_text()) {
      shared_.hub.OnUnreadable(client_, "binary frame");
      return frameDone();
    }
    auto data = read_.data();
    if (takeMessage(std::string_view(static_cast<const char*>(data.data()), data.size())))
      frameDone();
  }

  // After a frame the hub has taken: once signed in, the sign-in deadline is met and the timer
  // goes on as the keep-alive only.
  void afterFrame() {
    if (!released_ && client_->signedIn) {
      releaseUnauthenticated();
      armTimer();
    }
  }

  void frameDone() {
    owed_ = false;
    // The time the server took is not the client's: the sign-in deadline moves by it.
    authDeadline_ += Clock::now() - owedSince_;
    afterFrame();
    if (!closed_ && !client_->signedIn) armTimer();
    // An idle connection holds no read buffer (most of them are idle most of the time).
    if constexpr (kTls) {
      read_.clear();
      read_.shrink_to_fit();
      readNext();
    } else {
      // Plain TCP reads on while the answer is owed; only a held envelope stops it.
      if (closed_ || !parked_) return;
      parked_ = false;
      std::string text = std::exchange(held_, {});
      ClientFrameReader::Event held;
      held.kind = heldKind_;
      held.payload = text;
      bool goOn = onEvent(held);
      if (closed_ || (!goOn && !owed_)) return;
      readFrames();
    }
  }

  void releaseUnauthenticated() {
    if (released_) return;
    released_ = true;
    shared_.releaseUnauthenticated(address_);
  }

  void noteEnd(const error_code& ec) {
    if (!client_)
      Logf("[Vuruz] handshake with %s failed: %s", address_.c_str(), ec.message().c_str());
    else if (ec == websocket::error::message_too_big)
      logTooBig();
  }

  void logTooBig() {
    Logf("[Vuruz] closed %s: frame over %zu bytes", address_.c_str(),
         shared_.config.limits.maxFrameBytes);
  }

  // Ends the connection at once, without a close handshake.
  void drop() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).cancel();
    if constexpr (!kTls) ws_.next_layer().Fail();
    if (!writing_) failQueued();
  }

  void enqueue(std::string frame, Written written, Unsent unsent = {}) {
    if (closed_ || closeRequested_ || !ws_.is_open()) {
      if (unsent)
        unsent(std::move(frame));
      else if (written)
        written(false);
      return;
    }
    if constexpr (!kTls) return appendFrame(frame, written, unsent);
    queuedBytes_ += frame.size();
    queue_.push_back(Out{std::move(frame), std::move(written)});
    if (queuedBytes_ > shared_.config.limits.maxSendQueueBytes) {
      // A reader this far behind would hold the server's memory hostage.
      Logf("[Vuruz] dropped %s: %zu bytes waiting to be written", address_.c_str(), queuedBytes_);
      return drop();
    }
    if (!writing_) writeNext();
  }

  void takeInbox() {
    std::string bytes;
    std::vector<Inbound> frames;
    {
      std::lock_guard lock(inboxMu_);
      bytes.swap(inbox_);
      frames.swap(inboxFrames_);
      inboxPosted_ = false;
    }
    std::size_t at = 0;
    for (auto& f : frames) {
      std::string_view frame(bytes.data() + at, f.size);
      at += f.size;
      if (closed_ || closeRequested_ || !ws_.is_open()) {
        if (f.unsent)
          f.unsent(std::string(frame));
        else if (f.written)
          f.written(false);
        continue;
      }
      appendFrame(frame, f.written, f.unsent);
    }
  }

  // Any io thread: the callbacks are taken when the frame is queued, told here when not.
  void appendFrame(std::string_view frame, Written& written, Unsent& unsent) {
    // A server's frames are never masked, and compression is off.
    char header[wsf::kMaxHeaderBytes];
    std::size_t pending = 0;
    auto result = ws_.next_layer().Append(
        std::string_view(header, wsf::EncodeHeader(header, wsf::Opcode::kText, frame.size())),
        frame, written, unsent, shared_.config.limits.maxSendQueueBytes, &pending);
    if (result == BatchedSocket::Appended::kQueued) return;
    if (result == BatchedSocket::Appended::kTooMuch) {
      // A reader this far behind would hold the server's memory hostage. What waits ahead of
      // this frame is given up first, so all of it is queued in order.
      Logf("[Vuruz] dropped %s: %zu bytes waiting to be written", address_.c_str(), pending);
      ws_.next_layer().Fail();
    }
    if (unsent)
      unsent(std::string(frame));
    else if (written)
      written(false);
    if (result == BatchedSocket::Appended::kTooMuch) Abort();
  }

  // While frames wait behind one another they are corked: the kernel sends them as full
  // segments instead of one packet per frame, which on a busy link is most of the cost. The cork
  // comes off when the queue runs dry, and every so often on the way so nothing waits long.
  void setCork(bool on) {
    if (corked_ == on) return;
    corked_ = on;
    int v = on ? 1 : 0;
    setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v,
               sizeof v);
  }

  void writeNext() {
    if (queue_.size() > 1 && ++sinceUncork_ < kFramesPerCork) {
      setCork(true);
    } else {
      sinceUncork_ = 0;
      setCork(false);
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(
        asio::buffer(queue_.front().frame),
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(error_code ec) {
    Out done = queue_.pop();
    queuedBytes_ -= done.frame.size();
    bool ok = !ec && !closed_;
    if (!ok) {
      writing_ = false;
      closed_ = true;
      if (done.written) done.written(false);
      failQueued();
      return;
    }
    // Still writing while the callback runs: a frame it sends here joins the queue.
    if (done.written) done.written(true);
    if (!queue_.empty()) return writeNext();
    writing_ = false;
    sinceUncork_ = 0;
    setCork(false);
    if (closeRequested_) doClose();
  }

  void doClose() {
    if (closing_) return;
    closing_ = true;
    if constexpr (!kTls) {
      // Reading goes on until the peer answers, for a while.
      sendControl(
          wsf::Opcode::kClose,
          wsf::ClosePayload(closeReason_.code, std::string_view(closeReason_.reason.data(),
                                                                closeReason_.reason.size())));
      closeDeadline_ = Clock::now() + kCloseWait;
      armTimer();
    } else {
      ws_.async_close(closeReason_, [self = this->shared_from_this()](error_code) {});
    }
  }

  void failQueued() {
    while (!queue_.empty()) {
      Out o = queue_.pop();
      if (o.written) o.written(false);
    }
    queuedBytes_ = 0;
  }

  Shared& shared_;
  asio::io_context& ioc_;
  std::string address_;
  websocket::stream<Stream> ws_;
  asio::steady_timer authTimer_;
  beast::flat_buffer read_;   // TLS: the WebSocket layer reads into it
  ClientFrameReader frames_;  // plain TCP: frames read in place
  Client client_;
  FrameQueue<Out> queue_;
  // Frames handed over by other threads, waiting for this one (plain connections).
  std::mutex inboxMu_;
  std::string inbox_;
  std::vector<Inbound> inboxFrames_;
  bool inboxPosted_ = false;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool closeRequested_ = false;
  bool closing_ = false;
  bool released_ = false;
  bool finished_ = false;
  bool pinged_ = false;  // a keep-alive ping is out, unanswered so far
  // The hub is working on a frame of this connection: its answer is owed.
  bool owed_ = false;
  Clock::time_point owedSince_{};
  // Plain TCP: reading stopped at a data frame that came while an answer was owed.
  bool parked_ = false;
  std::string held_;
  ClientFrameReader::Event::Kind heldKind_ = ClientFrameReader::Event::kNeedMore;
  Clock::time_point authDeadline_{};
  Clock::time_point closeDeadline_{};
  static constexpr std::size_t kReadBudget = 64 * 1024;
  static constexpr auto kCloseWait = std::chrono::seconds(5);
  bool corked_ = false;
  int sinceUncork_ = 0;
  static constexpr int kFramesPerCork = 32;
  websocket::close_reason closeReason_;
};

// One io_context per thread: a connection lives on one thread for its whole life, so its reads,
// its handler and its writes never hop between threads.
struct IoThread {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
};

}  // namespace

struct WsServer::Impl {
  Impl(const ServerConfig& config, Hub& hub)
      : shared(config, hub),
        io(makeThreads(threadCount(config.ioThreads))),
        acceptor(io.front()->ioc),
        signals(io.front()->ioc, SIGINT, SIGTERM),
        keepAlive(io.front()->ioc),
        acceptPause(io.front()->ioc) {}

  // By default one io thread per two cores. Relaying is half kernel work (the TCP stack, which
  // also runs outside these threads), the other half wants busy threads: one that wakes for
  // every few frames spends most of its time waking. Measured on 15 cores with the load tool,
  // 100 pairs: 7 threads 3.8 us per message and the most messages a second, 9 threads 4.4,
  // 11 threads 5.4, 15 threads 5.9.
  static int threadCount(int wanted) {
    if (wanted > 0) return wanted;
    unsigned n = std::thread::hardware_concurrency();
    return n ? std::max(1, static_cast<int>(n / 2)) : 2;
  }
  static std::vector<std::unique_ptr<IoThread>> makeThreads(int n) {
    std::vector<std::unique_ptr<IoThread>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<IoThread>());
    return v;
  }

  asio::awaitable<void> pause(Clock::duration d) {
    acceptPause.expires_after(d);
    error_code ec;
    co_await acceptPause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> acceptLoop() {
    RareLog failureLog(std::chrono::seconds(10));
    auto backOff = std::chrono::milliseconds(50);
    std::size_t next = 0;
    for (;;) {
      error_code ec;
      asio::io_context& target = io[next]->ioc;
      BatchedSocket::Socket socket(target.get_executor());
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors (or another failure): wait instead of spinning on the same error.
        if (failureLog.Due())
          Logf("[Vuruz] accept failed: %s; pausing %lld ms", ec.message().c_str(),
               static_cast<long long>(backOff.count()));
        co_await pause(backOff);
        backOff = std::min(backOff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      backOff = std::chrono::milliseconds(50);
      // The TLS layer takes the socket with the type-erased executor.
      std::optional<tcp::socket> tlsSocket;
      if (tls) {
        auto protocol = socket.local_endpoint(ec).protocol();
        auto fd = socket.release(ec);
        if (ec) continue;
        tlsSocket.emplace(target);
        tlsSocket->assign(protocol, fd, ec);
        if (ec) {
          ::close(fd);
          continue;
        }
      }
      error_code peerError;
      auto peer = tls ? tlsSocket->remote_endpoint(peerError) : socket.remote_endpoint(peerError);
      std::string address = peerError ? "unknown" : peer.address().to_string();
      if (shared.connections.load() >= shared.config.limits.maxConnections) {
        if (shared.refusedLog.Due())
          Logf("[Vuruz] refused %s: %zu connections already open", address.c_str(),
               shared.config.limits.maxConnections);
        continue;
      }
      if (!shared.admitUnauthenticated(address)) {
        if (shared.refusedLog.Due())
          Logf("[Vuruz] refused %s: %zu connections from there not signed in yet", address.c_str(),
               shared.config.limits.maxUnauthenticatedPerAddress);
        continue;
      }
      next = (next + 1) % io.size();
      shared.connections.fetch_add(1);
      setLinkOptions(tls ? tlsSocket->native_handle() : socket.native_handle());
      if (tls) {
        std::make_shared<WsSession<beast::ssl_stream<beast::tcp_stream>>>(
            shared, target, address, std::move(*tlsSocket), *tls)
            ->Start();
      } else {
        std::make_shared<WsSession<BatchedSocket>>(shared, target, address, std::move(socket))
            ->Start();
      }
    }
  }

  asio::awaitable<void> keepAliveLoop() {
    auto period = seconds(shared.config.keepAliveSeconds);
    for (;;) {
      keepAlive.expires_after(period);
      error_code ec;
      co_await keepAlive.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      shared.hub.SendKeepAlives();
    }
  }

  asio::awaitable<void> shutdown() {
    error_code ec;
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Logf("[Vuruz] shutting down");
    acceptor.close(ec);
    acceptPause.cancel();
    keepAlive.cancel();
    shared.closeAll(close_code::kGoingAway, "server shutting down");
    // Each close waits as long for its answer as any of the server's own closes, then whatever
    // is left stops.
    asio::steady_timer wait(io.front()->ioc);
    for (int i = 0; i < 100 && shared.connections.load() > 0; ++i) {
      wait.expires_after(std::chrono::milliseconds(50));
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    for (auto& t : io) t->ioc.stop();
  }

  // Logs what ends a server coroutine by an exception instead of losing it.
  static void logEnd(const char* what, std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      Logf("[Vuruz] %s stopped: %s", what, x.what());
    } catch (...) {
      Logf("[Vuruz] %s stopped", what);
    }
  }

  Shared shared;
  std::vector<std::unique_ptr<IoThread>> io;
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer keepAlive;
  asio::steady_timer acceptPause;
};

WsServer::WsServer(const ServerConfig& config, Hub& hub)
    : impl_(std::make_unique<Impl>(config, hub)) {}

WsServer::~WsServer() = default;

bool WsServer::Start(std::string& error) {
  const ServerConfig& config = impl_->shared.config;
  try {
    if (!config.tlsCertificate.empty() || !config.tlsPrivateKey.empty()) {
      if (config.tlsCertificate.empty() || config.tlsPrivateKey.empty()) {
        error = "TLS needs both a certificate and a private key";
        return false;
      }
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
      ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use);
      ctx->use_certificate_chain_file(config.tlsCertificate);
      ctx->use_private_key_file(config.tlsPrivateKey, ssl::context::pem);
      impl_->tls = std::move(ctx);
    }
    tcp::endpoint endpoint(asio::ip::make_address(config.listenAddress), config.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    error = e.what();
    return false;
  }
  return true;
}

std::uint16_t WsServer::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void WsServer::Run() {
  Impl& s = *impl_;
  auto local = s.acceptor.local_endpoint();
  Logf("[Vuruz] listening on %s:%u (%s, paths /ws and /cable)", local.address().to_string().c_str(),
       static_cast<unsigned>(local.port()), s.tls ? "wss" : "ws");
  asio::io_context& main = s.io.front()->ioc;
  asio::co_spawn(main, s.acceptLoop(),
                 [](std::exception_ptr e) { Impl::logEnd("accepting connections", e); });
  asio::co_spawn(main, s.keepAliveLoop(),
                 [](std::exception_ptr e) { Impl::logEnd("keep-alives", e); });
  asio::co_spawn(main, s.shutdown(), [](std::exception_ptr e) { Impl::logEnd("shutdown", e); });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.io.size(); ++i)
    threads.emplace_back([&ioc = s.io[i]->ioc] {
      BatchedSocket::BindThread(ioc.get_executor());
      ioc.run();
      BatchedSocket::ForgetRound();
    });
  BatchedSocket::BindThread(main.get_executor());
  main.run();
  BatchedSocket::ForgetRound();
  for (auto& t : threads) t.join();
}

}  // namespace velto::server
