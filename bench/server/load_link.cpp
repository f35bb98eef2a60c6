/*
 * Runs the client end of one WebSocket connection on Boost.Asio: connect, upgrade, the protocol's
 * hello, then a read loop that feeds messages to the LoadProtocol. Received bytes gather in one
 * buffer, which readMore fills and takeMessages empties frame by frame; outgoing frames gather in
 * another and leave by one write at a time. open has to finish before read starts, while ask is a
 * one-shot exchange that replaces both. Nothing here locks, so calls on one link must not overlap
 * across threads, and a shared_ptr must own the link because queued work holds on to it.
 */
#include "load_link.hpp"

#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velto::bench {

namespace asio = boost::asio;
namespace ws = protocol::ws;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kFirstBuffer = 4096;  // idle links stay small
// Full reads alone double the buffer from 4 KiB up to this size; beyond it, only a message that
// does not fit makes it grow.
constexpr std::size_t kBusyBuffer = 256 << 10;
constexpr std::size_t kMaxBuffer = 8 << 20;
constexpr std::size_t kMaxHeader = 16 << 10;
}  // namespace

LoadLink::LoadLink(asio::io_context& ioc, LoadProtocol& protocol)
    : socket_(ioc), protocol_(protocol), in_(kFirstBuffer) {
  randombytes_buf(mask_.data(), mask_.size());
}

void LoadLink::prepare() {
  // Makes a second call harmless, so a caller may create the socket ahead of open.
  if (socket_.is_open()) return;
  socket_.open(tcp::v4());
  // Servers the tool starts or restarts while thousands of links are open must not inherit
  // them (PostgreSQL refuses to start when its descriptors are used up).
  fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC);
}

asio::awaitable<void> LoadLink::open(int port, const std::string& user, const std::string& source,
                                     const std::string& host) {
  prepare();
  // Port 0 lets the kernel choose. Each source address has its own range of ports, so several
  // addresses allow more links to one server port.
  if (!source.empty()) socket_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  socket_.set_option(tcp::no_delay(true));
  co_await socket_.async_connect(
      tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)),
      asio::use_awaitable);
  co_await upgrade(port);
  // These are only queued; the write starts once this coroutine suspends in readMore.
  for (auto& m : protocol_.hello(user)) send(m);
  std::string seen;
  bool ready = false;
  while (!ready) {
    if (!co_await readMore()) throw std::runtime_error("closed before the hello was taken");
    bool open = takeMessages([&](std::string_view m) {
      // Messages behind the one that completed the hello are copied for read to deliver, since the
      // view points into a buffer that is reused.
      if (ready) return early_.emplace_back(m), void();
      seen += m;
      // The protocol is shown all the text so far, so an answer spread over several messages is
      // still recognised.
      ready = protocol_.ready(seen);
      // Past 1 MiB the older half is dropped, which bounds memory while the newest text stays.
      if (seen.size() > (1 << 20)) seen.erase(0, seen.size() / 2);
    });
    if (!open && !ready)
      throw std::runtime_error("the server closed the connection during the hello");
  }
}

asio::awaitable<std::string> LoadLink::ask(int port, const std::string& source,
                                           std::string_view hello, std::string_view until) {
  // Opening an already open socket throws, so ask needs a link on which neither prepare nor open
  // has run.
  socket_.open(tcp::v4());
  socket_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  socket_.set_option(tcp::no_delay(true));
  co_await socket_.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      asio::use_awaitable);
  co_await upgrade(port);
  send(hello);
  std::string found;
  auto each = [&](std::string_view m) {
    if (found.empty() && m.find(until) != std::string_view::npos) found = m;
  };
  for (;;) {
    // Looks before reading, because the answer may have arrived together with the upgrade header
    // and no further bytes might follow.
    bool open = takeMessages(each);
    if (!found.empty() || !open) co_return found;
    if (!co_await readMore()) co_return std::string();
  }
}

asio::awaitable<void> LoadLink::upgrade(int port) {
  unsigned char nonce[16];
  randombytes_buf(nonce, sizeof nonce);
  // 16 bytes encode to 24 characters, and the macro adds room for the terminating zero.
  char key[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(key, sizeof key, nonce, sizeof nonce, sodium_base64_VARIANT_ORIGINAL);
  std::string request =
      "GET " + std::string(protocol_.path()) +
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await asio::async_write(socket_, asio::buffer(request), asio::use_awaitable);
  // The server speaks only after the upgrade, so bytes past the header are its first frames.
  for (;;) {
    // Taken afresh on every pass, as readMore may resize the buffer and leave an older view
    // dangling.
    std::string_view got(in_.data(), used_);
    auto end = got.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      if (got.substr(0, 13) != "HTTP/1.1 101 ")
        throw std::runtime_error("the upgrade was refused: " +
                                 std::string(got.substr(0, got.find("\r\n"))));
      std::size_t header = end + 4;
      std::memmove(in_.data(), in_.data() + header, used_ - header);
      used_ -= header;
      co_return;
    }
    if (used_ > kMaxHeader) throw std::runtime_error("the upgrade answer is too long");
    if (!co_await readMore()) throw std::runtime_error("closed during the upgrade");
  }
}

asio::awaitable<bool> LoadLink::readMore() {
  // The buffer grows while reads fill it (a busy link), and for a message that does not fit.
  if (filled_ || in_.size() - used_ < 2048) {
    if (in_.size() >= kMaxBuffer) throw std::runtime_error("a message larger than the buffer");
    in_.resize(std::min(in_.size() * 2, kMaxBuffer));
  }
  error_code ec;
  std::size_t room = in_.size() - used_;
  std::size_t n = co_await socket_.async_read_some(asio::buffer(in_.data() + used_, room),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  used_ += n;
  // A read that used all the room suggests more is waiting: 4096 bytes into an empty 4096-byte
  // buffer make the next call grow it to 8192.
  filled_ = n == room && in_.size() < kBusyBuffer;
  co_return !ec;
}

bool LoadLink::takeMessages(const std::function<void(std::string_view)>& each) {
  std::size_t at = 0;
  bool open = true;
  while (open) {
    ws::FrameHeader h;
    auto status = ws::ParseHeader(std::string_view(in_.data() + at, used_ - at), h);
    if (status == ws::HeaderStatus::kMalformed) return false;
    // Subtracting avoids adding a 64-bit length from the wire, which could wrap. With 10 bytes
    // left, a 2-byte header and a payload of 12, 8 < 12 and the frame waits for more.
    if (status == ws::HeaderStatus::kIncomplete || used_ - at - h.headerSize < h.payloadSize) break;
    char* data = in_.data() + at + h.headerSize;
    auto size = static_cast<std::size_t>(h.payloadSize);
    if (h.masked) ws::ApplyMask(data, size, h.mask);
    std::string_view payload(data, size);
    at += h.headerSize + size;
    switch (h.opcode) {
      case ws::Opcode::kPing:
        queue(ws::Opcode::kPong, payload);
        break;
      case ws::Opcode::kPong:
        break;
      case ws::Opcode::kClose:
        // A close frame without a code still counts as one.
        closeCode_ = size >= 2
                         ? static_cast<std::uint16_t>((static_cast<unsigned char>(data[0]) << 8) |
                                                      static_cast<unsigned char>(data[1]))
                         : ws::kCloseNormal;
        open = false;
        break;
      case ws::Opcode::kContinuation:
      case ws::Opcode::kText:
      case ws::Opcode::kBinary:
        // A message in a single frame is passed on without a copy; otherwise the pieces are joined
        // until the final one arrives.
        if (h.fin && fragments_.empty()) {
          each(payload);
        } else {
          fragments_ += payload;
          if (h.fin) {
            each(fragments_);
            fragments_.clear();
          }
        }
        break;
    }
  }
  // Moves a partly received frame to the front, where the next read continues it.
  std::memmove(in_.data(), in_.data() + at, used_ - at);
  used_ -= at;
  return open;
}

asio::awaitable<void> LoadLink::read(std::function<void(std::uint64_t)> onMessage) {
  auto reply = [this](std::string_view s) { send(s); };
  auto each = [&](std::string_view m) { protocol_.feed(pending_, m, onMessage, reply); };
  // Messages that came with the hello's answer first.
  for (auto& m : early_) each(m);
  early_.clear();
  if (!takeMessages(each)) co_return;
  while (co_await readMore())
    if (!takeMessages(each)) co_return;
}

void LoadLink::send(std::string_view message) {
  queue(protocol_.binary() ? ws::Opcode::kBinary : ws::Opcode::kText, message);
}

void LoadLink::queue(ws::Opcode opcode, std::string_view payload) {
  ws::AppendFrame(out_, opcode, payload, mask_);
  // Everything queued in this turn of the loop goes out in one write.
  if (inFlight_ || flushPosted_) return;
  flushPosted_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

void LoadLink::flush() {
  if (inFlight_ || out_.empty()) return;
  inFlight_ = true;
  // The buffer must stay unchanged during the write, so new frames go to the other string
  // meanwhile.
  writing_.swap(out_);
  asio::async_write(socket_, asio::buffer(writing_),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      self->inFlight_ = false;
                      self->writing_.clear();
                      if (ec) {
                        self->out_.clear();
                        return;
                      }
                      self->flush();
                    });
}

void LoadLink::closeGracefully() {
  queue(ws::Opcode::kClose, std::string_view("\x03\xe8", 2));  // 1000, normal closure
}

void LoadLink::close() {
  error_code ec;
  // Pending operations complete with an error, which ends a waiting read loop.
  socket_.close(ec);
}

}  // namespace velto::bench
