/*
 * Lets callers on any thread use a WebSocket connection whose socket work runs on the io pool.
 * Dial checks the URL, then blocks until a coroutine has resolved, connected and done the
 * handshakes. After that, calls take a small piece of shared state under a mutex and post the
 * stream work to the connection's strand; answers come back through a promise for writes, a
 * condition variable for ReadText, or callbacks after StartReading. The first failure is kept as
 * text and ends the connection for readers and writers alike.
 */
#include "net/ws_connection.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "asio/asio.hpp"
#include "common/log.hpp"
#include "net/detail/io_pool.hpp"
#include "net/detail/tls.hpp"
#include "net/url.hpp"

namespace velto::net {

using std::chrono::milliseconds;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Extra time a blocking dial waits beyond its own deadline before giving up on the io threads.
constexpr milliseconds kDialBackstop{2000};

std::string msText(milliseconds d) {
  return std::to_string(d.count()) + " ms";
}

// A close frame with code 1001 and reason bye reads: connection closed by server (code 1001: bye).
std::string describeReadError(const beast::error_code& ec, const websocket::close_reason& reason,
                              std::size_t maxFrame) {
  if (ec == websocket::error::closed) {
    std::string text = "connection closed by server (code " + std::to_string(reason.code);
    if (!reason.reason.empty())
      text += ": " + std::string(reason.reason.data(), reason.reason.size());
    return text + ")";
  }
  if (ec == websocket::error::message_too_big) {
    return "frame exceeds the limit of " + std::to_string(maxFrame) + " bytes";
  }
  if (ec == beast::error::timeout) return "connection timed out";
  return "connection lost: " + ec.message();
}

// Stops exceptions from callbacks here. One that escaped from a frame callback would end the read
// loop before its close callback ran.
void invokeGuarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Logf("net: %s threw: %s", what, e.what());
  } catch (...) {
    Logf("net: %s threw", what);
  }
}

}  // namespace

// The state shared by callers on any thread (under mu_); the stream lives in Session below.
class WsConnection::Impl {
 public:
  Impl(std::string address, WsOptions options)
      : address_(std::move(address)), options_(std::move(options)) {}
  virtual ~Impl() = default;

  const std::string& address() const { return address_; }

  bool isOpen() const {
    std::lock_guard lock(mu_);
    return failure_.empty();
  }

  // Returns an empty string once the frame has been written, else the error text. The request is
  // shared with the strand, so a write that completes after the caller timed out still finds its
  // buffer and promise.
  std::string write(std::string_view text) {
    {
      std::lock_guard lock(mu_);
      if (!failure_.empty()) return failure_;
    }
    auto req = std::make_shared<WriteRequest>();
    req->data.assign(text);
    auto done = req->done.get_future();
    enqueueWrite(req);
    if (!detail::WaitFor(done, options_.writeTimeout)) {
      // Part of the frame may be on the wire: the stream cannot be used any more.
      std::string error = fail("write timed out after " + msText(options_.writeTimeout));
      abort();
      return error;
    }
    return done.get();
  }

  // Waits for one frame. A call that times out leaves its stream read running with readPending_
  // set, and the next call picks up that frame instead of starting another read.
  WsRead read(milliseconds timeout) {
    detail::BlockingScope scope;
    std::unique_lock lock(mu_);
    if (pushMode_) return {{}, "frames go to the StartReading callback"};
    const bool forever = timeout == WsConnection::kNoTimeout;
    const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                  : std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A frame that arrived before a failure is still handed out.
      if (frame_) {
        WsRead r{std::move(*frame_), {}};
        frame_.reset();
        return r;
      }
      if (!failure_.empty()) return {{}, failure_};
      if (!readPending_) {
        // Set before the post and under mu_, so a second reader cannot start an overlapping read.
        // startRead only posts, so holding the lock here cannot deadlock with deliverFrame.
        readPending_ = true;
        startRead();
      }
      if (forever) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !frame_ &&
                 failure_.empty()) {
        return {{}, "read timed out after " + msText(timeout), true};
      }
    }
  }

  void startReading(std::function<void(std::string)> onFrame,
                    std::function<void(std::string)> onClosed) {
    std::string misuse;
    {
      std::lock_guard lock(mu_);
      if (pushMode_) {
        misuse = "StartReading called twice";
      } else if (readPending_ || frame_) {
        // A ReadText that timed out counts too, since its read is still on the stream.
        misuse = "StartReading after ReadText";
      } else {
        pushMode_ = true;
      }
    }
    if (!misuse.empty()) {
      asio::post(detail::IoContext(), [onClosed = std::move(onClosed), misuse] {
        if (onClosed) invokeGuarded("close callback", [&] { onClosed(misuse); });
      });
      return;
    }
    startReadLoop(std::move(onFrame), std::move(onClosed));
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      // Recorded before the close handshake starts, so waiting readers wake at once and queued
      // writes are refused with this text, unless an earlier error is already stored.
      if (failure_.empty()) failure_ = "connection closed";
      cv_.notify_all();
    }
    startClose();
  }

 protected:
  struct WriteRequest {
    std::string data;
    std::promise<std::string> done;
  };

  // Stream-side work, each posted to the connection's strand.
  virtual void startRead() = 0;
  virtual void startReadLoop(std::function<void(std::string)> onFrame,
                             std::function<void(std::string)> onClosed) = 0;
  virtual void enqueueWrite(std::shared_ptr<WriteRequest> req) = 0;
  virtual void startClose() = 0;
  virtual void abort() = 0;

  // Wakes a reader blocked in read. frame_ is a single slot, enough because read starts another
  // stream read only when it is empty and none is pending.
  void deliverFrame(std::string text) {
    std::lock_guard lock(mu_);
    frame_ = std::move(text);
    readPending_ = false;
    cv_.notify_all();
  }

  // Records the connection's terminal error; the first one wins and is returned.
  std::string fail(std::string error) {
    std::lock_guard lock(mu_);
    // After Close, for instance, the aborted read reports an error too, but "connection closed"
    // stays the text callers see.
    if (failure_.empty()) failure_ = std::move(error);
    readPending_ = false;
    cv_.notify_all();
    return failure_;
  }

  std::string failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

  const std::string address_;
  const WsOptions options_;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Empty while the connection is usable and never cleared once set, so it doubles as the open
  // flag.
  std::string failure_;
  std::optional<std::string> frame_;
  bool readPending_ = false;
  bool pushMode_ = false;
};

namespace {

// Drives the stream for plain or TLS connections. After construction ws_, writes_ and the flags
// are touched only on strand_, which is why they need no lock. Instances must be owned by a
// shared_ptr, because pending handlers keep the session alive through shared_from_this.
template <class Ws>
class Session final : public WsConnection::Impl, public std::enable_shared_from_this<Session<Ws>> {
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

 public:
  Session(std::string address, WsOptions options, Url url, std::shared_ptr<asio::ssl::context> tls)
      : Impl(std::move(address), std::move(options)),
        url_(std::move(url)),
        strand_(asio::make_strand(detail::IoContext())),
        tls_(std::move(tls)),
        ws_(makeWs()),
        resolver_(strand_),
        deadline_(strand_),
        closeTimer_(strand_) {}

  std::future<std::string> beginDial(milliseconds timeout) {
    auto result = std::make_shared<std::promise<std::string>>();
    auto future = result->get_future();
    asio::co_spawn(strand_, dial(timeout), [result](std::exception_ptr e, std::string error) {
      result->set_value(e ? "handshake failed: internal error" : std::move(error));
    });
    return future;
  }

 private:
  Ws makeWs() {
    if constexpr (kTls) {
      return Ws(strand_, *tls_);
    } else {
      return Ws(strand_);
    }
  }

  // One timer covers lookup, connect, TLS and the WebSocket handshake. When it fires, the step in
  // progress fails with an error of its own, and dialTimedOut_ makes the time-out text replace it.
  asio::awaitable<std::string> dial(milliseconds timeout) {
    auto self = this->shared_from_this();
    deadline_.expires_after(timeout);
    deadline_.async_wait([self](beast::error_code ec) {
      // An expiry already queued when the timer is cancelled arrives without an error, so
      // dialDone_ keeps it from closing a connection that has just opened.
      if (ec || self->dialDone_) return;
      self->dialTimedOut_ = true;
      self->resolver_.cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
    std::string error = co_await dialSteps();
    dialDone_ = true;
    deadline_.cancel();
    if (dialTimedOut_) {
      // A connect begun after the timer fired can have opened the socket again.
      closeSocket();
      co_return "handshake timed out after " + msText(timeout);
    }
    if (!error.empty()) closeSocket();
    co_return error;
  }

  asio::awaitable<std::string> dialSteps() {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto endpoints = co_await resolver_.async_resolve(url_.host, url_.PortText(), token);
    if (ec) co_return "resolve " + url_.host + ": " + ec.message();
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, token);
    if (ec) co_return "connect " + url_.HostHeader() + ": " + ec.message();
    if constexpr (kTls) {
      boost::system::error_code addrError;
      asio::ip::make_address(url_.host, addrError);
      SSL* ssl = ws_.next_layer().native_handle();
      if (auto e = detail::PrepareTlsClient(ssl, url_.host, !addrError); !e.empty()) co_return e;
      co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, token);
      if (ec) co_return detail::DescribeTlsFailure(ssl, ec);
    }
    ws_.read_message_max(options_.maxFrameBytes);
    websocket::response_type response;
    co_await ws_.async_handshake(response, url_.HostHeader(), url_.target, token);
    if (ec) {
      // The server's HTTP answer is in response even though the upgrade failed, giving for
      // example: websocket upgrade of /ws refused: HTTP 403 Forbidden.
      if (ec == websocket::error::upgrade_declined) {
        co_return "websocket upgrade of " + url_.target + " refused: HTTP " +
            std::to_string(response.result_int()) + " " + std::string(response.reason());
      }
      co_return "websocket handshake failed: " + ec.message();
    }
    // From here on the stream's own timer bounds only the close handshake.
    ws_.set_option(websocket::stream_base::timeout{options_.closeTimeout,
                                                   websocket::stream_base::none(), false});
    co_return std::string{};
  }

  void startRead() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->readOne(); });
  }

  void readOne() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->fail(describeReadError(ec, self->ws_.reason(), self->options_.maxFrameBytes));
        self->closeSocket();
        return;
      }
      // Binary messages are skipped. readPending_ stays set, because the read asked for has not
      // produced a frame yet.
      if (!self->ws_.got_text()) {
        self->buffer_.clear();
        self->readOne();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.clear();
      self->deliverFrame(std::move(text));
    });
  }

  void startReadLoop(std::function<void(std::string)> onFrame,
                     std::function<void(std::string)> onClosed) override {
    asio::co_spawn(strand_, readLoop(std::move(onFrame), std::move(onClosed)), asio::detached);
  }

  // Reads and delivers in turn: the next read starts only after the frame callback returns, so
  // frames arrive in order and a slow callback holds back reading. self keeps the session alive
  // until onClosed has run.
  asio::awaitable<void> readLoop(std::function<void(std::string)> onFrame,
                                 std::function<void(std::string)> onClosed) {
    auto self = this->shared_from_this();
    beast::error_code ec;
    std::string error;
    for (;;) {
      co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        error = fail(describeReadError(ec, ws_.reason(), options_.maxFrameBytes));
        closeSocket();
        break;
      }
      if (!ws_.got_text()) {
        buffer_.clear();
        continue;
      }
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.clear();
      // Off the strand, so that the callback can write on this connection and wait for it.
      co_await asio::co_spawn(
          detail::IoContext(),
          [&]() -> asio::awaitable<void> {
            if (onFrame) invokeGuarded("frame callback", [&] { onFrame(std::move(text)); });
            co_return;
          },
          asio::use_awaitable);
      // A close or failed write may have happened during the callback; checking here ends the loop
      // without another read.
      error = failure();
      if (!error.empty()) break;
    }
    // Both ways out of the loop leave error non-empty, and onClosed runs once, after the last
    // frame callback has returned.
    co_await asio::co_spawn(
        detail::IoContext(),
        [&]() -> asio::awaitable<void> {
          if (onClosed) invokeGuarded("close callback", [&] { onClosed(error); });
          co_return;
        },
        asio::use_awaitable);
  }

  void enqueueWrite(std::shared_ptr<WriteRequest> req) override {
    asio::post(strand_, [self = this->shared_from_this(), req = std::move(req)]() mutable {
      self->writes_.push_back(std::move(req));
      // Only an idle queue is started here; otherwise the running write's completion handler moves
      // on to this request.
      if (!self->writing_) self->writeNext();
    });
  }

  // Sends the queue one frame at a time, since the stream permits a single outstanding
  // async_write. Called only when no write is running.
  void writeNext() {
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    // After a failure the whole queue is answered with the stored error, so no writer is left
    // waiting for its time-out.
    if (std::string error = failure(); !error.empty()) {
      for (auto& req : writes_) req->done.set_value(error);
      writes_.clear();
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    // The request stays at the front of writes_ during the write because the buffer points into
    // its data.
    ws_.async_write(asio::buffer(writes_.front()->data),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      auto req = std::move(self->writes_.front());
                      self->writes_.pop_front();
                      if (ec) {
                        req->done.set_value(self->fail("write failed: " + ec.message()));
                        self->closeSocket();
                      } else {
                        req->done.set_value(std::string{});
                      }
                      self->writeNext();
                    });
  }

  void startClose() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      // Close and the destructor both lead here, so repeated calls have to do nothing.
      if (self->closeStarted_) return;
      self->closeStarted_ = true;
      if (!self->ws_.is_open()) {
        self->closeSocket();
        return;
      }
      // A write stuck behind a peer that reads nothing would hold the close back forever.
      self->closeTimer_.expires_after(self->options_.closeTimeout + milliseconds(500));
      self->closeTimer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->closeSocket();
      });
      self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {
        self->closeTimer_.cancel();
        self->closeSocket();
      });
    });
  }

  void abort() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->closeSocket(); });
  }

  // Ends pending socket operations with an error, without sending a close frame. Call it on the
  // strand.
  void closeSocket() { beast::get_lowest_layer(ws_).close(); }

  const Url url_;
  Strand strand_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives ws_, which refers to it
  Ws ws_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  asio::steady_timer closeTimer_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<WriteRequest>> writes_;
  bool writing_ = false;
  bool closeStarted_ = false;
  bool dialDone_ = false;
  bool dialTimedOut_ = false;
};

// Waits longer than the dial's own timer, for example 7000 ms for a timeout of 5000. If even that
// passes, the session is told to close and no connection is returned.
template <class Ws>
WsDialResult dialWith(std::string_view address, const Url& url, milliseconds timeout,
                      const WsOptions& options, std::shared_ptr<asio::ssl::context> tls) {
  auto session = std::make_shared<Session<Ws>>(std::string(address), options, url, std::move(tls));
  auto done = session->beginDial(timeout);
  if (!detail::WaitFor(done, timeout + kDialBackstop)) {
    session->close();
    return {nullptr, "handshake timed out after " + msText(timeout)};
  }
  if (std::string error = done.get(); !error.empty()) return {nullptr, error};
  return {std::make_shared<WsConnection>(session), {}};
}

}  // namespace

// Only ws and wss pass, although ParseUrl also accepts http and https. For wss the CA files are
// loaded on the calling thread before the handshake time starts to run.
WsDialResult WsConnection::Dial(std::string_view address, milliseconds handshakeTimeout,
                                const WsOptions& options) {
  Url url;
  if (std::string error = ParseUrl(address, url); !error.empty()) return {nullptr, error};
  if (url.scheme != "ws" && url.scheme != "wss") {
    return {nullptr, "not a WebSocket URL: " + std::string(address)};
  }
  if (!url.secure) return dialWith<PlainWs>(address, url, handshakeTimeout, options, nullptr);
  std::string error;
  auto tls = detail::MakeClientTlsContext(options.extraCaFile, error);
  if (!tls) return {nullptr, error};
  return dialWith<TlsWs>(address, url, handshakeTimeout, options, std::move(tls));
}

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does not wait for the close handshake. Pending work keeps the session alive, so callbacks given
// to StartReading can still run after the destructor returns.
WsConnection::~WsConnection() {
  impl_->close();
}

std::string WsConnection::WriteText(std::string_view text) {
  return impl_->write(text);
}

WsRead WsConnection::ReadText(milliseconds timeout) {
  return impl_->read(timeout);
}

void WsConnection::StartReading(std::function<void(std::string)> onFrame,
                                std::function<void(std::string)> onClosed) {
  impl_->startReading(std::move(onFrame), std::move(onClosed));
}

void WsConnection::Close() {
  impl_->close();
}

bool WsConnection::IsOpen() const {
  return impl_->isOpen();
}

const std::string& WsConnection::Address() const {
  return impl_->address();
}

}  // namespace velto::net
