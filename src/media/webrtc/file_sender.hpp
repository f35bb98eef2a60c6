#pragma once
// Sends files over data channels, one after another, streamed from disk: a chunk goes out only
// while the channel's buffered amount is under the high-water mark, and sending resumes when it
// has fallen to the low-water mark, so a large file never sits in memory.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/webrtc/data_channel.hpp"
#include "media/webrtc/file_transfer.hpp"

namespace velto::webrtc {

struct FileSenderOptions {
  std::size_t highWater = 1024 * 1024;
  std::size_t lowWater = 256 * 1024;
  // A channel that is still being set up (the caller's, before the peer answered) gets this
  // long to open.
  std::chrono::milliseconds openTimeout{20000};
};

class FileSender {
 public:
  // Updates run on the sender's own thread.
  explicit FileSender(TransferCallback onUpdate, FileSenderOptions options = {});
  // Cancels what is queued or running and joins the thread.
  ~FileSender();
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // Queues file for the peer's channel under the name shown to the peer; returns the transfer's
  // id. A failure (unreadable file, closed channel) comes as a Failed update.
  std::uint64_t Send(std::shared_ptr<DataChannel> channel, std::filesystem::path file,
                     std::string name);
  // Stops a queued or running transfer; nothing more of it is sent.
  void Cancel(std::uint64_t id);

 private:
  struct Job {
    std::uint64_t id = 0;
    std::shared_ptr<DataChannel> channel;
    std::filesystem::path file;
    std::string name;
  };
  // Wakes the sending thread from the channel's low-threshold callback; shared with the
  // callbacks so a late one never touches a gone sender.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool signalled = false;
    void Signal() {
      {
        std::lock_guard lock(mu);
        signalled = true;
      }
      cv.notify_all();
    }
  };

  void run();
  void sendOne(const Job& job);
  bool cancelled(std::uint64_t id);
  // Waits until the channel has room; false when the transfer is to stop.
  bool waitForRoom(const Job& job);
  // Waits until the channel is open; false when it did not open in time or the transfer is to
  // stop.
  bool waitForOpen(const Job& job);

  const TransferCallback onUpdate_;
  const FileSenderOptions options_;
  const std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();

  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<Job> jobs_;
  std::uint64_t running_ = 0;
  bool cancelRunning_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velto::webrtc
