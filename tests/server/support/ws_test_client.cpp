/*
 * Runs a WebSocket client's I/O on the threads of an asio loop while test threads wait on it
 * through a mutex and a condition variable. Connect spawns one coroutine that does the handshake,
 * reports the outcome through a promise and then stays on as the read loop, filing frames in the
 * inbox or passing them to a handler. Outgoing frames are posted to the client's strand and queue
 * there, because a stream takes one write at a time. Work posted to the loop holds the shared
 * Impl, so the state lasts until that work is done.
 */
#include "ws_test_client.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "asio/asio.hpp"

namespace velto::testing {

namespace {
using namespace velto::net;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

bool isKeepAlive(const VuruzMessage& m) {
  return m.Type == "keepalive";
}
}  // namespace

struct ClientLoop::Impl {
  asio::io_context ioc;
  // Keeps run() from returning while no client has anything pending.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::vector<std::thread> threads;
};

ClientLoop::ClientLoop(int threads) : impl_(std::make_unique<Impl>()) {
  // With several threads, handlers of different clients run at the same time; within one client
  // the strand keeps them in turn.
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

ClientLoop::~ClientLoop() {
  impl_->guard.reset();
  // stop() abandons handlers still queued, so open connections do not hold up destruction. The
  // joins must follow before ioc goes away, since the threads are inside its run().
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

void* ClientLoop::context() {
  return &impl_->ioc;
}

struct WsTestClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& c) : ioc(c), strand(asio::make_strand(c)) {}

  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> strand;
  std::unique_ptr<ssl::context> ctx;
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Secure> secure;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  std::function<void(std::string_view)> handler;
  // Stays true once set; a live connection is open && !closed.
  bool open = false;
  bool closed = false;
  int closeCode = 0;

  std::deque<std::string> out;  // strand only
  bool writing = false;

  // Connect sets one of the two streams; while neither is set, this does nothing.
  template <class F>
  void withStream(F&& f) {
    if (plain)
      f(*plain);
    else if (secure)
      f(*secure);
  }

  // The step under way, put before the error text when connect throws, as in "tcp connect: ...".
  std::string stage;

  template <class WS>
  asio::awaitable<void> connect(WS& ws, std::string host, std::uint16_t port, ConnectOptions o) {
    auto& tcp = beast::get_lowest_layer(ws);
    stage = "tcp connect";
    // One five-second deadline for the TCP connect and the TLS handshake together.
    tcp.expires_after(std::chrono::seconds(5));
    co_await tcp.async_connect(tcp::endpoint(asio::ip::make_address(host), port),
                               asio::use_awaitable);
    tcp.socket().set_option(tcp::no_delay(true));
    if constexpr (std::is_same_v<WS, Secure>) {
      stage = "tls handshake";
      // Must be set before the handshake, which sends the name. The certificate is checked against
      // this same name, not against the address dialled.
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), o.sniHost.c_str());
      ws.next_layer().set_verify_callback(ssl::host_name_verification(o.sniHost));
      co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
    // Without this the deadline above would still stand and cut off a connection that merely sits
    // idle. The WebSocket handshake is bounded by Connect's ten-second wait instead.
    tcp.expires_never();
    stage = "websocket handshake";
    // Raises Beast's default of 16 MiB; a larger message makes async_read fail and ends the read
    // loop.
    ws.read_message_max(64 * 1024 * 1024);
    co_await ws.async_handshake(o.sniHost + ":" + std::to_string(port), o.path,
                                asio::use_awaitable);
  }

  // Leaves the loop when a read throws, be it for the peer's close or a broken socket. Either way
  // closed is set and every waiter is woken, so Expect does not sit out its timeout on a dead
  // connection.
  template <class WS>
  asio::awaitable<void> readLoop(WS& ws, std::shared_ptr<Impl> self) {
    beast::flat_buffer buffer;
    try {
      for (;;) {
        buffer.clear();
        co_await ws.async_read(buffer, asio::use_awaitable);
        std::string frame = beast::buffers_to_string(buffer.data());
        std::function<void(std::string_view)> h;
        {
          std::lock_guard lock(mu);
          h = handler;
          if (!h) inbox.push_back(frame);
        }
        // Called with mu released, so the handler may use methods that lock it, such as InboxSize.
        // The copy in h stays valid if OnFrame replaces the handler meanwhile.
        if (h) h(frame);
        cv.notify_all();
      }
    } catch (const boost::system::system_error&) {
    }
    std::lock_guard lock(mu);
    closed = true;
    // Beast leaves the reason's code at 0 when no close frame was received.
    closeCode = static_cast<int>(ws.reason().code);
    cv.notify_all();
  }

  void enqueue(std::string frame) {
    // Read without mu: closed is written only by readLoop, which runs on this same strand.
    if (closed) return;
    out.push_back(std::move(frame));
    // When a write is in flight, its completion handler picks up the new frame.
    if (!writing) writeNext();
  }

  void writeNext() {
    writing = true;
    withStream([&](auto& ws) {
      ws.text(true);
      // The buffer only points at the queued string, so the frame stays at the front until the
      // write completes. A push_back on a deque leaves references to its elements valid.
      ws.async_write(
          asio::buffer(out.front()),
          asio::bind_executor(strand, [self = shared_from_this()](error_code ec, std::size_t) {
            self->out.pop_front();
            if (ec || self->out.empty()) {
              self->writing = false;
              if (ec) self->out.clear();
              return;
            }
            self->writeNext();
          }));
    });
  }

  // Index of the first inbox frame `match` accepts, or -1. Caller holds mu.
  long find(const std::function<bool(const VuruzMessage&)>& match, VuruzMessage& found) {
    // Frames that do not decode are passed over and stay in the inbox; `found` is written only on
    // a match.
    for (std::size_t i = 0; i < inbox.size(); ++i) {
      auto d = protocol::DecodeJson(inbox[i]);
      if (d.message && match(*d.message)) {
        found = std::move(*d.message);
        return static_cast<long>(i);
      }
    }
    return -1;
  }
};

// Without a shared loop the client gets a single-threaded one of its own. A loop passed in must
// outlive the client, since Impl refers to its io_context.
WsTestClient::WsTestClient(ClientLoop* loop) {
  if (!loop) {
    ownLoop_ = std::make_unique<ClientLoop>(1);
    loop = ownLoop_.get();
  }
  impl_ = std::make_shared<Impl>(*static_cast<asio::io_context*>(loop->context()));
}

WsTestClient::~WsTestClient() {
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->open || impl_->closed) return;
  }
  // Drops the socket without a WebSocket close handshake. The pending read then fails and readLoop
  // sets closed, which is what the wait below looks for.
  asio::post(impl_->strand, [self = impl_] {
    self->withStream([](auto& ws) { beast::get_lowest_layer(ws).close(); });
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, 5s, [&] { return impl_->closed; });
}

std::string WsTestClient::Connect(std::uint16_t port, const ConnectOptions& options) {
  auto self = impl_;
  if (options.tls) {
    self->ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    self->ctx->set_verify_mode(ssl::verify_peer);
    error_code ec;
    if (!options.caFile.empty()) self->ctx->load_verify_file(options.caFile, ec);
    // With no caFile, ec stays clear and the context has no CA loaded, so a self-signed
    // certificate fails verification later, in the handshake.
    if (ec) return "cannot load " + options.caFile + ": " + ec.message();
    self->secure = std::make_unique<Secure>(self->strand, *self->ctx);
  } else {
    self->plain = std::make_unique<Plain>(self->strand);
  }
  // Shared with the coroutine, because Connect may give up on the timeout and return before the
  // outcome is set.
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  asio::co_spawn(
      self->strand,
      [self, port, options, done]() -> asio::awaitable<void> {
        try {
          if (self->plain) {
            co_await self->connect(*self->plain, options.host, port, options);
          } else {
            co_await self->connect(*self->secure, options.host, port, options);
          }
        } catch (const boost::system::system_error& e) {
          done->set_value(self->stage + ": " + e.code().message());
          co_return;
        }
        {
          std::lock_guard lock(self->mu);
          // Set before the promise, so that after a successful Connect the destructor knows there
          // is a connection to take down.
          self->open = true;
        }
        done->set_value({});
        if (self->plain)
          co_await self->readLoop(*self->plain, self);
        else
          co_await self->readLoop(*self->secure, self);
      },
      asio::detached);
  if (result.wait_for(10s) != std::future_status::ready) return "handshake timed out";
  return result.get();
}

// Returns before the frame is written; one that reaches the strand after the connection has closed
// is dropped.
void WsTestClient::SendRaw(std::string text) {
  asio::post(impl_->strand,
             [self = impl_, t = std::move(text)]() mutable { self->enqueue(std::move(t)); });
}

void WsTestClient::Send(const VuruzMessage& m) {
  SendRaw(protocol::EncodeFrame(m));
}

// Frames already in the inbox stay there. An empty function sends later frames to the inbox again.
void WsTestClient::OnFrame(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::optional<VuruzMessage> WsTestClient::Expect(
    const std::function<bool(const VuruzMessage&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  VuruzMessage found;
  long at = -1;
  // The predicate is checked before any waiting, so a match already in the inbox returns at once.
  // Each new frame triggers another scan, and a closed connection ends the wait early.
  impl_->cv.wait_for(lock, timeout, [&] {
    at = impl_->find(match, found);
    return at >= 0 || impl_->closed;
  });
  if (at < 0) at = impl_->find(match, found);
  if (at < 0) return std::nullopt;
  // `at` is still right because mu has been held since the scan that found it.
  impl_->inbox.erase(impl_->inbox.begin() + at);
  return found;
}

std::optional<VuruzMessage> WsTestClient::Expect(const std::string& type,
                                                 std::chrono::milliseconds timeout) {
  return Expect([&](const VuruzMessage& m) { return m.Type == type; }, timeout);
}

std::optional<VuruzMessage> WsTestClient::Next(std::chrono::milliseconds timeout) {
  return Expect([](const VuruzMessage& m) { return !isKeepAlive(m); }, timeout);
}

std::size_t WsTestClient::InboxSize() {
  std::lock_guard lock(impl_->mu);
  return impl_->inbox.size();
}

void WsTestClient::ClearInbox() {
  std::lock_guard lock(impl_->mu);
  impl_->inbox.clear();
}

bool WsTestClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

bool WsTestClient::IsClosed() {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

int WsTestClient::CloseCode() {
  std::lock_guard lock(impl_->mu);
  return impl_->closeCode;
}

// Does the closing handshake with the normal code, unlike the destructor, and then waits for
// readLoop to see the connection end.
void WsTestClient::Close() {
  asio::post(impl_->strand, [self = impl_] {
    self->withStream(
        [&](auto& ws) { ws.async_close(websocket::close_code::normal, [self](error_code) {}); });
  });
  WaitClosed(5s);
}

}  // namespace velto::testing
