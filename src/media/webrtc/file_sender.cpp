/*
 * Streams queued files one after another on a single thread. Send appends a job, run takes the
 * oldest, and sendOne sends the header, the chunks and the end mark, pausing while the channel
 * holds too much unsent data. mu_ guards the queue, the running id and the cancel flag; wake_ has
 * its own lock and lets a channel callback or Cancel cut a wait short. Updates come from the
 * sending thread, except Queued and the cancelling of a waiting job, which run on the caller's.
 */
#include "media/webrtc/file_sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "media/webrtc/data_channel_framing.hpp"

namespace velto::webrtc {
namespace {

// Between checks of the buffered amount when no low-threshold callback arrives.
constexpr std::chrono::milliseconds kPoll{50};

// Closes the descriptor on each return path of sendOne; copies are barred because two owners would
// close it twice.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// The thread starts inside the initialiser list and uses the queue and locks at once, so they must
// be constructed before thread_.
FileSender::FileSender(TransferCallback onUpdate, FileSenderOptions options)
    : onUpdate_(std::move(onUpdate)), options_(options), thread_([this] { run(); }) {}

FileSender::~FileSender() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // stopping_ ends the loop between jobs, while this flag breaks off the file being sent.
    cancelRunning_ = true;
  }
  queued_.notify_all();
  wake_->Signal();
  // The update callback must not destroy the sender from the sending thread, which would then join
  // itself.
  thread_.join();
}

std::uint64_t FileSender::Send(std::shared_ptr<DataChannel> channel, std::filesystem::path file,
                               std::string name) {
  Job job{NextTransferId(), std::move(channel), std::move(file), std::move(name)};
  const std::uint64_t id = job.id;
  TransferUpdate update;
  update.id = id;
  // A null channel is accepted here and reported as Failed once the job runs.
  update.peer = job.channel ? job.channel->Peer() : std::string();
  update.name = job.name;
  update.path = job.file;
  std::error_code ec;
  const auto size = std::filesystem::file_size(job.file, ec);
  // An unreadable file shows size 0 in this first update; sendOne reports the actual error when it
  // opens the file.
  update.totalBytes = ec ? 0 : static_cast<std::int64_t>(size);
  // Reported before the thread can see the job, so Queued always comes first.
  if (onUpdate_) onUpdate_(update);
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  queued_.notify_all();
  return id;
}

void FileSender::Cancel(std::uint64_t id) {
  TransferUpdate update;
  {
    std::lock_guard lock(mu_);
    if (running_ == id) {
      // Only raises the flag; sendOne notices it at its next check and reports Cancelled itself.
      cancelRunning_ = true;
    } else {
      const auto it =
          std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& j) { return j.id == id; });
      if (it == jobs_.end()) return;
      update.id = id;
      update.peer = it->channel ? it->channel->Peer() : std::string();
      update.name = it->name;
      update.path = it->file;
      update.state = TransferState::Cancelled;
      jobs_.erase(it);
    }
  }
  // For a running job update.id is still 0, so nothing is reported here and the job does not get
  // two Cancelled updates.
  if (update.id != 0 && onUpdate_) onUpdate_(update);
  wake_->Signal();
}

bool FileSender::cancelled(std::uint64_t id) {
  std::lock_guard lock(mu_);
  return cancelRunning_ && running_ == id;
}

void FileSender::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Tested before the flag is reset below, so the destructor's request to cancel cannot be
      // wiped out by starting another job.
      if (stopping_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Set under the same lock as the removal from the queue, so Cancel finds the job either
      // waiting or running, with no gap between. Resetting the flag keeps an earlier cancel from
      // hitting this job.
      running_ = job.id;
      cancelRunning_ = false;
    }
    sendOne(job);
    std::lock_guard lock(mu_);
    running_ = 0;
  }
  // Whatever is still queued never starts.
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and reported without it, so a callback may call Cancel. This
    // happens before the destructor's join returns.
    left.swap(jobs_);
  }
  for (const Job& job : left) {
    if (!onUpdate_) break;
    TransferUpdate update;
    update.id = job.id;
    update.peer = job.channel ? job.channel->Peer() : std::string();
    update.name = job.name;
    update.path = job.file;
    update.state = TransferState::Cancelled;
    onUpdate_(update);
  }
}

// Two marks keep it from stopping and starting for each chunk. With marks of 8 MB and 2 MB, say,
// sending pauses above 8 MB and resumes at 2 MB or less. False means cancelled or closed, and the
// caller asks cancelled to tell which.
bool FileSender::waitForRoom(const Job& job) {
  while (job.channel->BufferedAmount() > options_.highWater) {
    std::unique_lock lock(wake_->mu);
    wake_->signalled = false;
    // Re-check under the wake lock so a signal between the test and the wait is not lost.
    while (!wake_->signalled && job.channel->BufferedAmount() > options_.lowWater) {
      // Released so that mu_ is not taken while the wake lock is held. A signal arriving in this
      // gap may miss the wait below, which then lasts at most one 50 ms poll.
      lock.unlock();
      if (cancelled(job.id) || !job.channel->IsOpen()) return false;
      lock.lock();
      wake_->cv.wait_for(lock, kPoll);
    }
    lock.unlock();
    if (cancelled(job.id)) return false;
  }
  return !cancelled(job.id);
}

bool FileSender::waitForOpen(const Job& job) {
  // A steady clock keeps the timeout right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + options_.openTimeout;
  while (!job.channel->IsOpen()) {
    if (cancelled(job.id) || std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(wake_->mu);
    // No condition is passed because an early wake-up only repeats the tests at the top of the
    // loop.
    wake_->cv.wait_for(lock, kPoll);
  }
  return true;
}

void FileSender::sendOne(const Job& job) {
  TransferUpdate update;
  update.id = job.id;
  update.peer = job.channel ? job.channel->Peer() : std::string();
  update.name = job.name;
  update.path = job.file;
  update.state = TransferState::Running;
  // Returns nothing, which lets each exit below report its result and leave in one statement.
  auto finish = [&](TransferState state, std::string error = {}) {
    update.state = state;
    update.error = std::move(error);
    if (onUpdate_) onUpdate_(update);
  };
  if (!job.channel) return finish(TransferState::Failed, "no open DataChannel to the peer");

  FileHandle file(::open(job.file.c_str(), O_RDONLY | O_CLOEXEC));
  // Size and type come from the open descriptor, so they describe the file actually read even if
  // the path is replaced meanwhile.
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0)
    return finish(TransferState::Failed, job.file.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return finish(TransferState::Failed, job.file.string() + ": not a file");
  update.totalBytes = st.st_size;

  job.channel->SetBufferedAmountLowThreshold(options_.lowWater);
  // The handler may outlast this sender inside the channel, so it must not own or assume the wake
  // object.
  std::weak_ptr<Wake> weakWake = wake_;
  job.channel->SetOnBufferedAmountLow([weakWake] {
    if (auto wake = weakWake.lock()) wake->Signal();
  });
  // Removes the handler on each return below. The reference stays valid because the job holds the
  // channel.
  struct ClearHandler {
    DataChannel& channel;
    ~ClearHandler() { channel.SetOnBufferedAmountLow({}); }
  } clearHandler{*job.channel};

  if (!waitForOpen(job)) {
    if (cancelled(job.id)) return finish(TransferState::Cancelled);
    return finish(TransferState::Failed, "the data channel to " + update.peer + " did not open");
  }
  TransferMeter meter;
  meter.Start();
  if (onUpdate_) onUpdate_(update);

  // FileReceiver holds the stream to this size and fails the file if more or fewer bytes follow.
  if (std::string error = job.channel->Send(EncodeFileHeader(job.name, st.st_size)); !error.empty())
    return finish(TransferState::Failed, error);

  // The one-byte mark and the data share one buffer, so a chunk is read straight into place.
  std::vector<std::uint8_t> message(1 + kFileChunkSize);
  message[0] = 0x44;
  for (;;) {
    if (!waitForRoom(job)) {
      if (cancelled(job.id)) return finish(TransferState::Cancelled);
      return finish(TransferState::Failed, "the data channel closed");
    }
    // Reads behind the mark, and a short read sends only what arrived: a last piece of 100 bytes
    // makes a 101-byte message.
    const ssize_t n = ::read(file.get(), message.data() + 1, kFileChunkSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return finish(TransferState::Failed, job.file.string() + ": " + std::strerror(errno));
    }
    // End of file; an empty file gets here at once and sends just the header and end mark.
    if (n == 0) break;
    if (std::string error = job.channel->Send(std::span<const std::uint8_t>(message.data(), 1 + n));
        !error.empty())
      return finish(TransferState::Failed, error);
    update.doneBytes += n;
    if (meter.Due()) {
      update.bytesPerSecond = meter.Rate(update.doneBytes);
      if (onUpdate_) onUpdate_(update);
    }
  }
  if (std::string error = job.channel->Send(EncodeFileEnd()); !error.empty())
    return finish(TransferState::Failed, error);
  update.bytesPerSecond = meter.Rate(update.doneBytes);
  // A file that grew while being read can exceed its first size: 1,200 bytes sent of 1,000
  // expected raises the total to 1,200, so progress does not end above the whole.
  update.totalBytes = std::max<std::int64_t>(update.totalBytes, update.doneBytes);
  finish(TransferState::Finished);
}

}  // namespace velto::webrtc
