// A file over a real WebRTC data channel between two processes on loopback, as two clients
// would run it: the sender here, the receiver in a child process, signalling over a socket
// pair. Prints the throughput and each side's peak extra memory.
//
//   build/release/bin/webrtc_transfer_processes_bench [MiB ...]   (default: 100 1024)
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/temp_dir.hpp"
#include "bench_memory.hpp"
#include "bench_payload.hpp"
#include "media/webrtc/call_manager.hpp"
#include "media/webrtc/data_channel_media.hpp"

namespace {

using namespace velto::webrtc;
using Clock = std::chrono::steady_clock;

// One line per signalling message: a kind letter, a blank, the text (JSON is one line).
class Line {
 public:
  explicit Line(int fd) : fd_(fd) {}
  // Holds the lock until the whole line is out, so a message sent from a callback and one sent
  // from the main loop cannot mix. An empty text still gets its blank: kind E goes out as "E \n",
  // which Receive relies on.
  void Send(char kind, const std::string& text) {
    std::lock_guard lock(mu_);
    std::string line = std::string(1, kind) + " " + text + "\n";
    // A stream socket may take only part of the line, so each round goes on from the first byte
    // not yet written.
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(fd_, line.data() + at, line.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // False at the end of the stream.
  bool Receive(char& kind, std::string& text) {
    // Hands out buffered lines first and reads more only when no newline is left, since one read
    // may bring half a line or several. buffer_ is used without the lock, so a Line must have a
    // single receiving thread.
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        kind = buffer_[0];
        // For "O abc\n" the newline is at 5, so 3 characters are taken from position 2: "abc". For
        // "E \n" it is at 2 and the text is empty.
        text = buffer_.substr(2, nl - 2);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  std::string buffer_;
};

CallManagerOptions loopback() {
  CallManagerOptions o;
  o.loopbackOnly = true;
  return o;
}

// STUN points at this machine, so gathering candidates asks no outside server.
const Configuration kConfig{{{{"stun:127.0.0.1:9"}, "", ""}}};

// Hands one value from a callback or reader thread to a waiting one. A second set before the wait
// replaces the first value.
template <typename T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
    cv.notify_all();
  }
  // Returns nothing when the timeout passes without a value.
  std::optional<T> wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return value.has_value(); });
    std::optional<T> v = std::move(value);
    // Moving out of an optional leaves it engaged; without the reset the next wait would return at
    // once with the moved-from value.
    value.reset();
    return v;
  }
};

// The receiving side: answers each offer, and reports each finished file as "F bytes peak".
int receiver(int fd, const std::filesystem::path& downloads) {
  Line line(fd);
  CallManager bob(loopback());
  DataChannelMedia media(downloads, [](const std::string&) { return true; });
  bob.SetOnDataChannel([&](const std::string& peer, std::shared_ptr<DataChannel> c) {
    media.setupDataChannel(peer, std::move(c));
  });
  std::optional<velto::bench::PeakMemory> memory;
  std::mutex memoryMu;
  // Measuring starts anew at each transfer's first update with no bytes done, so every file gets
  // its own peak. A transfer that ends without such an update reports the earlier reading, or 0 if
  // there is none.
  media.SetOnTransfer([&](const TransferUpdate& u) {
    if (u.state == TransferState::Running && u.doneBytes == 0) {
      std::lock_guard lock(memoryMu);
      memory.emplace();
    }
    if (u.state != TransferState::Finished && u.state != TransferState::Failed) return;
    std::int64_t peak = 0;
    {
      std::lock_guard lock(memoryMu);
      if (memory) peak = memory->ExtraBytes();
    }
    // The received file goes before the next one arrives, and the error code keeps a file that is
    // not there from throwing.
    std::error_code ec;
    std::filesystem::remove(u.path, ec);
    // A failed transfer is sent as -1, which never equals the size the sender compares with. A
    // finished 8 MiB file gives "F 8388608 " and the peak.
    line.Send('F', std::to_string(u.state == TransferState::Finished ? u.doneBytes : -1) + " " +
                       std::to_string(peak));
  });
  char kind = 0;
  std::string text;
  // Runs until the sender shuts its writing side down; the calls after the loop then end whatever
  // session is left.
  while (line.Receive(kind, text)) {
    if (kind == 'O') {
      auto answer = bob.HandleOffer(
          "alice", text, [&](const std::string& c) { line.Send('C', c); }, kConfig);
      line.Send('A', answer.ok() ? answer.description : "");
    } else if (kind == 'C') {
      bob.AddICECandidate("alice", text);
    } else if (kind == 'E') {
      media.EndSession("alice");
      bob.EndCall("alice");
    }
  }
  media.EndSession("alice");
  bob.EndCall("alice");
  return 0;
}

// Runs one full session per size: write the payload, offer, wait for the channel, send, wait for
// the receiver's report, tear down. Meanwhile the reader thread passes answers and candidates to
// alice and reports to `finished`, so the loop itself never reads the socket.
int sender(int fd, const velto::test::TempDir& dir, const std::vector<std::int64_t>& sizes) {
  Line line(fd);
  Slot<std::string> finished;
  std::thread reader;
  CallManager alice(loopback());
  DataChannelMedia media(dir.path() / "a", [](const std::string&) { return true; });
  alice.SetOnDataChannel([&](const std::string& peer, std::shared_ptr<DataChannel> c) {
    media.setupDataChannel(peer, std::move(c));
  });
  // A send that fails never reaches the receiver; it ends the wait here.
  media.SetOnTransfer([&](const TransferUpdate& u) {
    if (u.state == TransferState::Failed || u.state == TransferState::Cancelled)
      finished.set("-1 0");
  });
  reader = std::thread([&] {
    char kind = 0;
    std::string text;
    while (line.Receive(kind, text)) {
      if (kind == 'A') alice.HandleAnswer("bob", text);
      if (kind == 'C') alice.AddICECandidate("bob", text);
      if (kind == 'F') finished.set(text);
    }
  });
  int status = 0;
  for (const std::int64_t mib : sizes) {
    const auto file = dir.path() / "payload.bin";
    velto::bench::WritePayloadFile(file, mib * 1024 * 1024);
    auto offer = alice.CreateOffer(
        "bob", [&](const std::string& c) { line.Send('C', c); }, kConfig, SessionMedia::DataOnly);
    if (!offer.ok()) {
      std::fprintf(stderr, "CreateOffer: %s\n", offer.error.c_str());
      status = 1;
      break;
    }
    line.Send('O', offer.description);
    // Polls because the channel appears and opens on other threads. The loop also ends at the
    // deadline, and SendFile is tried either way.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto c = media.ChannelFor("bob");
      if ((c && c->IsOpen()) || Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Memory and clock start only now, so writing the payload and connecting are not counted.
    const velto::bench::PeakMemory memory;
    const auto start = Clock::now();
    if (const std::string error = media.SendFile("bob", file); !error.empty()) {
      std::fprintf(stderr, "SendFile: %s\n", error.c_str());
      status = 1;
      break;
    }
    // The report is sent after the receiver has finished and removed its file, so the measured
    // time covers that and the trip back, not just the sender's last write.
    const auto got = finished.wait(std::chrono::seconds(600));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::int64_t senderPeak = memory.ExtraBytes();
    // Stays -1 when no report came in time, which the size check below counts as a failure.
    long long bytes = -1, receiverPeak = 0;
    if (got) std::sscanf(got->c_str(), "%lld %lld", &bytes, &receiverPeak);
    if (bytes != mib * 1024 * 1024) {
      std::printf("%lld MiB: transfer failed\n", static_cast<long long>(mib));
      status = 1;
    } else {
      // For 100 MiB in 2.0 s, 104857600 bytes give 50.0 MiB/s and 52.4 MB/s.
      std::printf(
          "%lld MiB: %.1f s, %.1f MiB/s (%.1f MB/s), peak extra memory sender %.1f MiB, "
          "receiver %.1f MiB\n",
          static_cast<long long>(mib), seconds, static_cast<double>(bytes) / seconds / 1048576.0,
          static_cast<double>(bytes) / seconds / 1e6, static_cast<double>(senderPeak) / 1048576.0,
          static_cast<double>(receiverPeak) / 1048576.0);
    }
    std::fflush(stdout);
    media.EndSession("bob");
    alice.EndCall("bob");
    // Travels on the same stream as the next offer, so the receiver ends this session before it
    // reads the new one.
    line.Send('E', "");
    std::filesystem::remove(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ::shutdown(fd, SHUT_WR);
  // The shutdown ends the receiver's loop; its process then exits, which closes the other end and
  // lets the reader's Receive return false. Early breaks come through here too, as a thread still
  // joinable when destroyed would terminate the program.
  reader.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {100, 1024};
  velto::test::TempDir dir;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  // Forked before anything starts a thread, so the child is a clean process.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // _exit skips the destructors of main's locals, so the child's copy of `dir` is never
    // destroyed and the directory stays the parent's to manage.
    _exit(receiver(fds[1], dir.path() / "b" / "Downloads"));
  }
  ::close(fds[1]);
  // The parent's copy of the child's end must be closed by now: while it is open, the reader would
  // see no end of stream when the child exits, and the join in sender would hang.
  const int status = sender(fds[0], dir, sizes);
  ::close(fds[0]);
  // Collected only to reap the child; failed transfers already reached the sender as reports.
  int childStatus = 0;
  ::waitpid(child, &childStatus, 0);
  return status;
}
