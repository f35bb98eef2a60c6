/*
 * Carries many yamux streams over one ByteStream with coroutines on one executor: a reader, a
 * writer and an optional sweep for idle streams. ReadLoop passes each header to HandleFrame, which
 * fills a stream's received queue or raises its send window and wakes whoever waits on it.
 * Outgoing data goes through Send into outq_, while ping replies and window updates go into
 * controlq_, which WriteLoop takes from first. Payload kept for a reader is charged to scope_
 * until it is read or dropped. The session ends in Fail, which sets closed_ and wakes the waiting
 * tasks.
 */
#include "mesh/yamux_session.hpp"

#include "mesh/noise_handshake.hpp"

namespace velto::p2p {
namespace {
// Data frames stay within one Noise message together with their header.
constexpr std::size_t kMaxDataFrame = kNoiseMaxPlaintext - kYamuxHeaderBytes;
// A session refuses more open streams than this in all (it resets the peer's).
constexpr std::size_t kMaxStreams = 512;
// Payload nobody will read goes through a buffer of this size, never one of the announced length.
constexpr std::size_t kDrainChunk = 4096;
// What one queued control frame costs: header and flag in a deque block, no allocation of its own.
constexpr std::size_t kControlCharge = 16;
// The writer hands the channel at most this much at once.
constexpr std::size_t kWriteBatch = 256 * 1024;
// Stream writers wait while more than this is queued, so a slow connection holds back the
// writers instead of filling memory.
constexpr std::size_t kWriterBackpressure = 4 * kWriteBatch;
using SteadyClock = std::chrono::steady_clock;
}  // namespace

// State shared by the session's streams_ map and the MuxedStream handle, so it outlives Forget
// while a handle still reads from it. While the stream is neither reset nor in the middle of a
// payload read, recvWindow + consumed + receivedBytes equals kYamuxInitialWindow.
struct YamuxStreamState {
  YamuxStreamState(asio::any_io_executor ex, std::uint32_t id)
      : id(id), readable(ex), writable(ex) {}
  std::uint32_t id;
  std::deque<Bytes> received;  // whole frames; the first one read from receivedPos
  std::size_t receivedPos = 0;
  // Unread bytes over all chunks, without the part of the first one that receivedPos has passed.
  std::size_t receivedBytes = 0;
  std::size_t charged = 0;  // memory reserved for `received`
  bool inbound = false;     // opened by the peer: counts against its stream budget
  bool counted = false;     // still counted there
  bool idleExempt = false;
  SteadyClock::time_point lastActivity = SteadyClock::now();
  std::uint32_t recvWindow = kYamuxInitialWindow;  // what the peer may still send
  std::size_t consumed = 0;                        // read since our last window update
  // What we may still send: Write lowers it, and the peer's window updates raise it.
  std::uint32_t sendWindow = kYamuxInitialWindow;
  bool localClosed = false;
  bool remoteClosed = false;
  bool reset = false;
  // The handle is gone, so later payload is drained and credited instead of buffered.
  bool abandoned = false;
  AsyncSignal readable, writable;
};

struct YamuxSession::PendingPing {
  explicit PendingPing(asio::any_io_executor ex) : done(ex) {}
  AsyncSignal done;
  // Tells a reply from the wake-up that Fail gives when the session ends.
  bool answered = false;
};

std::shared_ptr<YamuxSession> YamuxSession::Create(asio::any_io_executor ex,
                                                   std::unique_ptr<ByteStream> channel,
                                                   bool dialer) {
  return std::shared_ptr<YamuxSession>(new YamuxSession(ex, std::move(channel), dialer));
}

YamuxSession::YamuxSession(asio::any_io_executor ex, std::unique_ptr<ByteStream> channel,
                           bool dialer)
    : ex_(ex),
      channel_(std::move(channel)),
      dialer_(dialer),
      nextId_(dialer ? 1 : 2),
      outReady_(ex),
      drained_(ex) {}

YamuxSession::~YamuxSession() = default;

void YamuxSession::Start(AcceptHandler onStream, CloseHandler onClose) {
  onStream_ = std::move(onStream);
  onClose_ = std::move(onClose);
  if (!scope_) scope_ = ResourceManager::Create()->OpenConnection();
  // Each task holds a reference to the session, so it stays alive until its loops have ended, even
  // if the owner lets go of it earlier.
  auto self = shared_from_this();
  if (idleTimeout_.count() > 0) {
    sweepTimer_ = std::make_unique<asio::steady_timer>(ex_);
    asio::co_spawn(
        ex_, [self]() -> Task<> { co_await self->SweepIdle(); }, asio::detached);
  }
  asio::co_spawn(
      ex_, [self]() -> Task<> { co_await self->ReadLoop(); }, asio::detached);
  asio::co_spawn(
      ex_, [self]() -> Task<> { co_await self->WriteLoop(); }, asio::detached);
}

std::shared_ptr<MuxedStream> YamuxSession::OpenStream() {
  if (closed_ || goAwaySent_ || goAwayReceived_) throw P2PError("yamux: session is closing");
  // Ids grow by 2, and this stops before the sum can wrap: the last odd id handed out is
  // 4294967293, the last even one 4294967292.
  if (nextId_ > UINT32_MAX - 2) throw P2PError("yamux: stream ids exhausted");
  std::uint32_t id = nextId_;
  nextId_ += 2;
  auto state = NewState(id);
  // The open goes through the same queue as data, so the peer sees it before the first payload of
  // this stream.
  Send({YamuxType::kWindowUpdate, yamux_flag::kSyn, id, 0});
  return std::shared_ptr<MuxedStream>(new MuxedStream(shared_from_this(), state));
}

Task<std::chrono::microseconds> YamuxSession::Ping() {
  if (closed_) throw P2PError("yamux: session closed");
  std::uint32_t value = nextPing_++;
  auto pending = std::make_shared<PendingPing>(ex_);
  // Several pings may be under way at once; the reply brings the value back in its length field,
  // and HandleFrame uses it to find the right entry.
  pings_[value] = pending;
  auto start = std::chrono::steady_clock::now();
  Send({YamuxType::kPing, yamux_flag::kSyn, 0, value});
  while (!pending->answered && !closed_) co_await pending->done.Wait();
  pings_.erase(value);
  if (!pending->answered) throw P2PError("yamux: session closed");
  co_return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start);
}

void YamuxSession::Close() {
  if (closed_ || goAwaySent_) return;
  Send({YamuxType::kGoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAway::kNormal)});
  // No new streams start from here on. WriteLoop keeps going until both queues are empty and then
  // ends the session through Fail.
  goAwaySent_ = true;
  outReady_.Notify();
}

// Takes over a charge the caller has already reserved; WriteLoop or Fail releases it. On a closed
// session the frame is dropped and the charge is not released here, so Write checks closed_ right
// before calling.
void YamuxSession::Send(const YamuxHeader& h, ByteView payload, std::size_t charge) {
  if (closed_) return;
  Bytes frame;
  frame.reserve(kYamuxHeaderBytes + payload.size());
  auto header = h.Encode();
  frame.assign(header.begin(), header.end());
  Append(frame, payload);
  queuedBytes_ += frame.size();
  outq_.push_back({std::move(frame), charge});
  outReady_.Notify();
}

void YamuxSession::SendControl(const YamuxHeader& h, bool unbounded) {
  if (closed_) return;
  const bool charged = scope_->ReserveMemory(kControlCharge);
  if (!charged && unbounded) return Fail("yamux: peer does not read what it asks for");
  // The flag records whether the reservation succeeded, so that only frames with a reservation
  // give one back later.
  controlq_.push_back({h.Encode(), charged});
  queuedBytes_ += kYamuxHeaderBytes;
  outReady_.Notify();
}

Task<> YamuxSession::WriteLoop() {
  auto self = shared_from_this();
  try {
    while (!closed_) {
      if (outq_.empty() && controlq_.empty()) {
        if (goAwaySent_) break;
        co_await outReady_.Wait();
        continue;
      }
      batch_.clear();
      std::size_t released = 0;
      while (!controlq_.empty() && batch_.size() < kWriteBatch) {
        const auto& c = controlq_.front();
        batch_.insert(batch_.end(), c.header.begin(), c.header.end());
        if (c.charged) released += kControlCharge;
        controlq_.pop_front();
      }
      // A frame too large for the batch limit still goes out when the batch is empty; otherwise it
      // would stay at the front forever. A frame that does not fit behind others waits for the
      // next round.
      while (!outq_.empty() &&
             (batch_.empty() || batch_.size() + outq_.front().frame.size() <= kWriteBatch)) {
        Append(batch_, outq_.front().frame);
        released += outq_.front().charge;
        outq_.pop_front();
      }
      // queuedBytes_ still counts this batch during the write, so a value of zero means that
      // nothing is queued or being written.
      co_await channel_->Write(batch_);
      if (closed_) break;  // Fail has already given everything back
      queuedBytes_ -= batch_.size();
      scope_->ReleaseMemory(released);
      drained_.Notify();
    }
    if (goAwaySent_) Fail("closed");
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}

Task<> YamuxSession::ReadLoop() {
  auto self = shared_from_this();
  try {
    while (!closed_) {
      std::uint8_t raw[kYamuxHeaderBytes];
      // Reading one byte by itself tells an end between two frames, which is the peer closing,
      // from an end inside a header.
      std::size_t n = co_await channel_->ReadSome(std::span(raw, 1));
      if (n == 0) {
        Fail("connection closed by peer");
        break;
      }
      co_await ReadExact(*channel_, std::span(raw + 1, kYamuxHeaderBytes - 1));
      auto h = YamuxHeader::Decode(raw);
      if (!h) {
        ProtocolError("malformed frame header");
        break;
      }
      // The next header is read only after this returns, so HandleFrame must take the whole
      // payload off the channel on each path that keeps the session open. Otherwise payload bytes
      // would be parsed as a header.
      co_await HandleFrame(*h);
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}

Task<> YamuxSession::HandleFrame(const YamuxHeader& h) {
  if (h.type == YamuxType::kPing) {
    if (h.streamId != 0) co_return ProtocolError("ping on a stream");
    if (h.flags & yamux_flag::kSyn) {
      SendControl({YamuxType::kPing, yamux_flag::kAck, 0, h.length}, true);
    } else if (auto it = pings_.find(h.length); it != pings_.end()) {
      it->second->answered = true;
      it->second->done.Notify();
    }
    co_return;
  }
  if (h.type == YamuxType::kGoAway) {
    // Streams already open carry on; only OpenStream refuses from now on.
    goAwayReceived_ = true;
    co_return;
  }

  std::shared_ptr<YamuxStreamState> s;
  if (auto it = streams_.find(h.streamId); it != streams_.end()) s = it->second;
  // The dialer owns the odd ids. For a dialer, stream 4 gives false != true and so belongs to the
  // peer; for a listener, stream 5 does. Id 0 belongs to neither side.
  const bool theirs = h.streamId != 0 && (h.streamId % 2 == 1) != dialer_;
  if (h.flags & yamux_flag::kSyn) {
    if (!theirs || s) co_return ProtocolError("bad stream id on open");
    // Raised even when the open is refused below, so that later frames for the refused stream
    // count as late ones and are not each answered with another reset.
    highestRemoteId_ = std::max(highestRemoteId_, h.streamId);
    // AddInboundStream comes last, so a slot is taken only if the other checks pass. Forget
    // returns it through `counted`.
    if (streams_.size() >= kMaxStreams || goAwaySent_ || !scope_->AddInboundStream()) {
      SendControl({YamuxType::kWindowUpdate, yamux_flag::kRst, h.streamId, 0}, true);
    } else {
      s = NewState(h.streamId);
      s->inbound = s->counted = true;
      SendControl({YamuxType::kWindowUpdate, yamux_flag::kAck, h.streamId, 0}, false);
      if (onStream_)
        onStream_(std::shared_ptr<MuxedStream>(new MuxedStream(shared_from_this(), s)));
    }
  }

  if (!s) {
    // Never opened (an id beyond any the peer or we have used): tell the peer so. A stream
    // that has been closed or reset may still see frames in flight; those go quietly.
    const bool neverOpened =
        h.streamId != 0 && (theirs ? h.streamId > highestRemoteId_ : h.streamId >= nextId_);
    if (neverOpened && !(h.flags & yamux_flag::kRst))
      SendControl({YamuxType::kWindowUpdate, yamux_flag::kRst, h.streamId, 0}, true);
    if (h.type == YamuxType::kData) co_await Drain(h.length);
    co_return;
  }
  s->lastActivity = SteadyClock::now();

  if (h.type == YamuxType::kData) {
    if (h.length > s->recvWindow) co_return ProtocolError("peer overran a stream window");
    s->recvWindow -= h.length;
    // The overhead is charged for each chunk, so many tiny frames also use up the budget. ReadSome
    // must release exactly this sum.
    const std::size_t charge = h.length + kChunkOverhead;
    if (s->abandoned || s->reset) {
      co_await Drain(h.length);
      if (closed_) co_return;
      Credit(*s, h.length);
    } else if (h.length && !scope_->ReserveMemory(charge)) {
      // More than the connection may buffer: this stream goes, the connection stays.
      co_await Drain(h.length);
      if (closed_) co_return;
      LocalReset(s);
      co_return;
    } else if (h.length) {
      // Empty data frames don't reach this branch, so each queued chunk holds at least one byte.
      // An empty chunk would make ReadSome return 0, which its callers take as the end of the
      // stream.
      Bytes payload(h.length);
      try {
        co_await ReadExact(*channel_, payload);
      } catch (...) {
        scope_->ReleaseMemory(charge);
        throw;
      }
      if (closed_) {
        scope_->ReleaseMemory(charge);
        co_return;
      }
      // The state is checked again because other tasks ran during the read. This charge is not yet
      // part of s->charged, so Drop can't have released it.
      if (s->reset || s->abandoned) {
        // Gone while its payload was on the way in.
        scope_->ReleaseMemory(charge);
        if (!s->reset) Credit(*s, h.length);
      } else {
        s->receivedBytes += h.length;
        s->charged += charge;
        s->received.push_back(std::move(payload));
      }
    }
  } else {
    // Only window updates are left here. The sum is formed in 64 bits: 4294967295 + 1 is caught as
    // too large, where 32 bits would wrap to 0 and stall the writer.
    std::uint64_t window = static_cast<std::uint64_t>(s->sendWindow) + h.length;
    if (window > UINT32_MAX) co_return ProtocolError("window overflow");
    s->sendWindow = static_cast<std::uint32_t>(window);
    s->writable.Notify();
  }
  // Flags are handled after the payload, so data that arrives together with a FIN is queued before
  // the reader can see the end.
  if (h.flags & yamux_flag::kRst) {
    // Chunks already received stay queued: ReadSome hands them out before it reports the reset.
    // LocalReset, by contrast, discards them.
    s->reset = true;
    Forget(s->id);
    s->writable.Notify();
    drained_.Notify();
  } else if (h.flags & yamux_flag::kFin) {
    s->remoteClosed = true;
    MaybeForget(s);
  }
  s->readable.Notify();
}

Task<> YamuxSession::Drain(std::size_t n) {
  std::uint8_t sink[kDrainChunk];
  while (n > 0) {
    std::size_t got = co_await channel_->ReadSome(std::span(sink, std::min(n, sizeof sink)));
    if (got == 0) throw P2PError("stream ended early");
    n -= got;
  }
}

Task<> YamuxSession::SweepIdle() {
  auto self = shared_from_this();
  auto& timer = *sweepTimer_;
  // A quarter of the timeout bounds the delay: with 60 s the sweep runs every 15 s, so an idle
  // stream goes after roughly 60 to 75 s. The floor of 50 ms keeps short timeouts from spinning.
  const auto period =
      std::max<SteadyClock::duration>(idleTimeout_ / 4, std::chrono::milliseconds(50));
  while (!closed_) {
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    const auto now = SteadyClock::now();
    // Collected first because LocalReset erases from streams_, which would invalidate the iterator
    // of the loop over it.
    std::vector<std::shared_ptr<YamuxStreamState>> stale;
    for (const auto& [id, st] : streams_)
      if (!st->idleExempt && now - st->lastActivity >= idleTimeout_) stale.push_back(st);
    for (const auto& st : stale) LocalReset(st);
  }
}

// Callers pass a pointer of their own, not the one inside streams_: Forget erases that entry while
// `s` is still used below. Setting `reset` first makes a second call do nothing.
void YamuxSession::LocalReset(const std::shared_ptr<YamuxStreamState>& s) {
  if (s->reset) return;
  s->reset = true;
  Send({YamuxType::kWindowUpdate, yamux_flag::kRst, s->id, 0});
  Drop(*s);
  Forget(s->id);
  s->readable.Notify();
  s->writable.Notify();
  drained_.Notify();  // a writer of this stream may wait for room in the queue
}

// Gives back what a stream buffered; its reader sees the reset instead.
void YamuxSession::Drop(YamuxStreamState& s) {
  s.received.clear();
  s.receivedPos = s.receivedBytes = 0;
  if (s.charged) scope_->ReleaseMemory(s.charged);
  s.charged = 0;
}

// Returns window to the peer for bytes that were read or thrown away. With a window of 262144, an
// update goes out once 131072 bytes have gathered; smaller amounts wait in `consumed`.
void YamuxSession::Credit(YamuxStreamState& s, std::size_t consumed) {
  s.consumed += consumed;
  // Update once half the window is used, so the peer never stalls on a full one.
  if (s.consumed >= kYamuxInitialWindow / 2 && !s.remoteClosed && !s.reset) {
    SendControl({YamuxType::kWindowUpdate, 0, s.id, static_cast<std::uint32_t>(s.consumed)}, false);
    // Raised by exactly the amount announced; a smaller value here would make HandleFrame treat a
    // peer that keeps to its window as overrunning it.
    s.recvWindow += static_cast<std::uint32_t>(s.consumed);
    s.consumed = 0;
  }
}

std::shared_ptr<YamuxStreamState> YamuxSession::NewState(std::uint32_t id) {
  auto s = std::make_shared<YamuxStreamState>(ex_, id);
  streams_[id] = s;
  return s;
}

void YamuxSession::Forget(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = *it->second;
  if (s.counted) {
    // Cleared before the slot is returned, so one stream can't give back two.
    s.counted = false;
    scope_->RemoveInboundStream();
  }
  streams_.erase(it);
  if (streams_.empty()) idleSince_ = SteadyClock::now();
}

void YamuxSession::MaybeForget(const std::shared_ptr<YamuxStreamState>& s) {
  if (s->reset || (s->localClosed && s->remoteClosed) || (s->abandoned && s->remoteClosed))
    Forget(s->id);
}

// Runs once the handle has been destroyed. It sends a FIN if none went out, but the stream stays
// in the map until the peer's FIN or a reset, because frames for it may still arrive.
void YamuxSession::Abandon(const std::shared_ptr<YamuxStreamState>& s) {
  s->abandoned = true;
  if (!s->reset && !s->localClosed) {
    s->localClosed = true;
    Send({YamuxType::kWindowUpdate, yamux_flag::kFin, s->id, 0});
  }
  // Saved before Drop sets it to zero. Crediting the unread bytes lets a peer that is still
  // sending reach its FIN instead of stalling on a full window.
  std::size_t unread = s->receivedBytes;
  Drop(*s);
  if (unread) Credit(*s, unread);
  MaybeForget(s);
}

void YamuxSession::ProtocolError(const std::string& reason) {
  Fail("yamux: " + reason);
}

// The single way a session ends. closed_ is set first, so nested or later calls return at once,
// the close handler runs at most once, and woken tasks see the closed state.
void YamuxSession::Fail(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  std::size_t queuedCharge = 0;
  for (const auto& c : controlq_) queuedCharge += c.charged ? kControlCharge : 0;
  for (const auto& o : outq_) queuedCharge += o.charge;
  scope_->ReleaseMemory(queuedCharge);
  outq_.clear();
  controlq_.clear();
  queuedBytes_ = 0;
  drained_.Notify();
  channel_->Abort();
  for (auto& [id, s] : streams_) {
    s->readable.Notify();
    s->writable.Notify();
  }
  for (auto& [value, p] : pings_) p->done.Notify();
  outReady_.Notify();
  if (sweepTimer_) sweepTimer_->cancel();
  if (onClose_) {
    // Moved to a local so that its captures are freed when the call returns; a handler that holds
    // the session would otherwise keep it alive in a cycle. Clearing onStream_ below serves the
    // same purpose.
    auto cb = std::move(onClose_);
    cb(reason);
  }
  onStream_ = nullptr;
}

MuxedStream::~MuxedStream() {
  // Posted because the handle may go away on another thread, while the session's state is touched
  // only on its executor. The captured pointers keep both objects alive until the call runs.
  asio::post(session_->ex_, [session = session_, state = state_] { session->Abandon(state); });
}

std::uint32_t MuxedStream::id() const {
  return state_->id;
}

Task<std::size_t> MuxedStream::ReadSome(std::span<std::uint8_t> buffer) {
  auto& s = *state_;
  while (s.received.empty() && !s.remoteClosed && !s.reset && !session_->closed_)
    co_await s.readable.Wait();
  // Buffered data comes before any error, so a reader still gets what arrived before a peer's
  // reset or a lost connection. Only a FIN gives 0.
  if (s.received.empty()) {
    if (s.reset) throw P2PError("yamux: stream reset");
    if (!s.remoteClosed) throw P2PError("yamux: connection closed");
    co_return 0;
  }
  std::size_t n = 0;
  // One call may span chunks: with 60 and 80 bytes queued and room for 100, it takes 60, frees
  // that chunk, then takes 40 and leaves receivedPos at 40.
  while (n < buffer.size() && !s.received.empty()) {
    const Bytes& front = s.received.front();
    std::size_t take = std::min(buffer.size() - n, front.size() - s.receivedPos);
    std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(s.receivedPos), take,
                buffer.begin() + static_cast<std::ptrdiff_t>(n));
    n += take;
    s.receivedPos += take;
    if (s.receivedPos == front.size()) {
      // Computed before pop_front, which leaves `front` dangling. The charge for a partly read
      // chunk is held until its last byte is taken.
      const std::size_t charge = front.size() + kChunkOverhead;
      s.received.pop_front();
      s.receivedPos = 0;
      s.charged -= charge;
      session_->scope_->ReleaseMemory(charge);
    }
  }
  s.receivedBytes -= n;
  s.lastActivity = SteadyClock::now();
  session_->Credit(s, n);
  co_return n;
}

Task<> MuxedStream::Write(ByteView data) {
  auto& s = *state_;
  auto& session = *session_;
  while (!data.empty()) {
    // Tested once per frame, so a writer may push the queue one frame past the mark of 1 MiB
    // before it has to wait.
    while (session.queuedBytes_ > kWriterBackpressure && !session.closed_ && !s.reset)
      co_await session.drained_.Wait();
    while (s.sendWindow == 0 && !s.reset && !session.closed_ && !s.localClosed)
      co_await s.writable.Wait();
    if (s.reset) throw P2PError("yamux: stream reset");
    if (session.closed_) throw P2PError("yamux: connection closed");
    if (s.localClosed) throw P2PError("yamux: write after close");
    std::size_t n = std::min({data.size(), static_cast<std::size_t>(s.sendWindow), kMaxDataFrame});
    // Our own frames count too; when what the peer sent fills the budget, the frame goes out
    // unbudgeted once the queue is empty, so a writer is slowed, never stalled.
    std::size_t charge = 0;
    while (!session.closed_ && !s.reset) {
      if (session.scope_->ReserveMemory(kYamuxHeaderBytes + n + kChunkOverhead)) {
        charge = kYamuxHeaderBytes + n + kChunkOverhead;
        break;
      }
      if (session.queuedBytes_ == 0) break;
      co_await session.drained_.Wait();
    }
    if (session.closed_) {
      if (charge) session.scope_->ReleaseMemory(charge);
      throw P2PError("yamux: connection closed");
    }
    // While this task waited for budget, another writer on the same stream may have used the
    // window. Going round again picks a new size, or throws if the stream was reset.
    if (s.reset || s.sendWindow < n) {
      if (charge) session.scope_->ReleaseMemory(charge);
      continue;
    }
    session.Send({YamuxType::kData, 0, s.id, static_cast<std::uint32_t>(n)}, data.first(n), charge);
    // There is no suspension between the check above and this line, so the subtraction can't go
    // below zero.
    s.sendWindow -= static_cast<std::uint32_t>(n);
    s.lastActivity = SteadyClock::now();
    data = data.subspan(n);
  }
}

void MuxedStream::CloseWrite() {
  auto& s = *state_;
  if (s.localClosed || s.reset) return;
  s.localClosed = true;
  // Queued behind the data already written, so the peer receives all of it before the end.
  session_->Send({YamuxType::kWindowUpdate, yamux_flag::kFin, s.id, 0});
  session_->MaybeForget(state_);
}

void MuxedStream::Reset() {
  session_->LocalReset(state_);
}

void MuxedStream::KeepWhileIdle() {
  state_->idleExempt = true;
}

}  // namespace velto::p2p
