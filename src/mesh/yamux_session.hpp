#pragma once
// yamux over a secured connection: many streams with per-stream flow control, pings and
// go-away. Everything runs on one executor; a stream handle may be dropped from any thread.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "mesh/byte_stream.hpp"
#include "mesh/peer_id.hpp"
#include "mesh/resource_manager.hpp"
#include "mesh/yamux_frame.hpp"

namespace velto::p2p {

inline constexpr char kYamuxProtocol[] = "/yamux/1.0.0";

class YamuxSession;
struct YamuxStreamState;

class MuxedStream : public ByteStream {
 public:
  ~MuxedStream() override;
  Task<std::size_t> ReadSome(std::span<std::uint8_t> buffer) override;
  // Waits for send window as needed; throws P2PError once the stream is reset or closed.
  Task<> Write(ByteView data) override;
  // Half-close (FIN): the peer reads to the end of what was written.
  void CloseWrite();
  // Abandons the stream in both directions (RST).
  void Reset();
  void Abort() override { Reset(); }
  // Long-lived streams (a relayed circuit) are not reset for being idle.
  void KeepWhileIdle();

  std::uint32_t id() const;
  const std::string& protocol() const { return protocol_; }
  const PeerId& remotePeer() const { return remotePeer_; }
  void SetNegotiated(std::string protocol, PeerId remote) {
    protocol_ = std::move(protocol);
    remotePeer_ = std::move(remote);
  }

 private:
  friend class YamuxSession;
  MuxedStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<YamuxStreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<YamuxStreamState> state_;
  std::string protocol_;
  PeerId remotePeer_;
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  using AcceptHandler = std::function<void(std::shared_ptr<MuxedStream>)>;
  using CloseHandler = std::function<void(const std::string& reason)>;

  // `dialer` picks odd stream ids, the listener even ones.
  static std::shared_ptr<YamuxSession> Create(asio::any_io_executor ex,
                                              std::unique_ptr<ByteStream> channel, bool dialer);
  ~YamuxSession();

  // What the session may hold for its peer; without one it gets a budget of its own with the
  // default limits. Set before Start.
  void SetScope(std::unique_ptr<ConnectionScope> scope) { scope_ = std::move(scope); }
  ConnectionScope& scope() { return *scope_; }
  // A stream with no traffic and no read or write for this long is reset (0: never). Set
  // before Start.
  void SetStreamIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = timeout; }
  // Starts the read and write tasks. Handlers run on the session's executor.
  void Start(AcceptHandler onStream, CloseHandler onClose);
  std::shared_ptr<MuxedStream> OpenStream();
  // Round trip of a yamux ping.
  Task<std::chrono::microseconds> Ping();
  // Sends go-away, lets queued frames out, then closes the connection.
  void Close();
  bool closed() const { return closed_; }
  // Streams open in either direction, and when the last one went away (or the session began).
  std::size_t StreamCount() const { return streams_.size(); }
  std::chrono::steady_clock::time_point idleSince() const { return idleSince_; }
  asio::any_io_executor executor() const { return ex_; }

 private:
  friend class MuxedStream;
  YamuxSession(asio::any_io_executor ex, std::unique_ptr<ByteStream> channel, bool dialer);

  Task<> ReadLoop();
  Task<> WriteLoop();
  Task<> HandleFrame(const YamuxHeader& h);
  Task<> Drain(std::size_t n);
  Task<> SweepIdle();
  // Frames that may overtake queued data: ping replies, answers to opens, window updates.
  // Those a peer can ask for without end (`unbounded`: ping replies, resets of refused or
  // unknown streams) cut it off once the budget is spent; the others (one per stream opened or
  // per half window read) go out unbudgeted then, so honest traffic never loses its connection.
  void SendControl(const YamuxHeader& h, bool unbounded);
  // Frames kept in order with the data (opens, FIN, RST of our own streams, go-away).
  void Send(const YamuxHeader& h, ByteView payload = {}, std::size_t charge = 0);
  void Drop(YamuxStreamState& s);
  void LocalReset(const std::shared_ptr<YamuxStreamState>& s);
  void Fail(const std::string& reason);
  void ProtocolError(const std::string& reason);
  std::shared_ptr<YamuxStreamState> NewState(std::uint32_t id);
  void Forget(std::uint32_t id);
  void MaybeForget(const std::shared_ptr<YamuxStreamState>& s);
  void Abandon(const std::shared_ptr<YamuxStreamState>& s);
  void Credit(YamuxStreamState& s, std::size_t consumed);

  asio::any_io_executor ex_;
  std::unique_ptr<ByteStream> channel_;
  bool dialer_;
  std::uint32_t nextId_;
  std::map<std::uint32_t, std::shared_ptr<YamuxStreamState>> streams_;
  struct Outgoing {
    Bytes frame;
    std::size_t charge;  // memory reserved for it in the scope
  };
  std::deque<Outgoing> outq_;
  struct Control {
    std::array<std::uint8_t, kYamuxHeaderBytes> header;
    bool charged;
  };
  std::deque<Control> controlq_;
  std::size_t queuedBytes_ = 0;
  std::unique_ptr<ConnectionScope> scope_;
  std::chrono::milliseconds idleTimeout_{0};
  std::unique_ptr<asio::steady_timer> sweepTimer_;
  std::chrono::steady_clock::time_point idleSince_ = std::chrono::steady_clock::now();
  std::uint32_t highestRemoteId_ = 0;  // the highest id the peer has opened
  Bytes batch_;                        // reused by the writer
  AsyncSignal outReady_;
  AsyncSignal drained_;  // the writer has handed a batch to the connection
  bool closed_ = false;
  bool goAwaySent_ = false;
  bool goAwayReceived_ = false;
  AcceptHandler onStream_;
  CloseHandler onClose_;
  std::uint32_t nextPing_ = 1;
  struct PendingPing;
  std::map<std::uint32_t, std::shared_ptr<PendingPing>> pings_;
};

}  // namespace velto::p2p
