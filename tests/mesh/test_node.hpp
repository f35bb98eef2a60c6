#pragma once
// One of our mesh nodes on its own event loop, listening on loopback, recording the signal
// messages it receives and serving the test sink protocol the js peer also speaks.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "mesh/host.hpp"
#include "mesh/io_thread.hpp"

namespace velto::p2p::testing {

inline constexpr char kSinkProtocol[] = "/velto/test/sink/1.0.0";
// Like the sink, but only counts: for throughput figures that hashing would otherwise dominate.
inline constexpr char kDiscardProtocol[] = "/velto/test/discard/1.0.0";

// Byte i of every test payload, on both sides.
Bytes Pattern(std::size_t size);
std::string Sha256Hex(ByteView data);

struct ReceivedSignal {
  Bytes message;
  PeerId from;
};

class TestNode {
 public:
  explicit TestNode(HostOptions options = LoopbackOptions());
  ~TestNode();

  static HostOptions LoopbackOptions();

  Host& host() { return *host_; }
  IoThread& io() { return io_; }
  Multiaddr Addr() const;  // first listen address with /p2p/
  std::optional<ReceivedSignal> NextSignal(std::chrono::milliseconds timeout);

  template <typename T>
  T Run(Task<T> task) {
    return io_.Run(std::move(task));
  }

 private:
  IoThread io_;
  std::shared_ptr<Host> host_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReceivedSignal> signals_;
};

// Sends `data` on the sink protocol and returns the peer's JSON reply ({"size","sha256"}).
Task<std::string> SendToSink(Host& host, const PeerId& peer, ByteView data,
                             const char* protocol = kSinkProtocol);

}  // namespace velto::p2p::testing
