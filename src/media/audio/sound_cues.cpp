/*
 * Runs cue playback on one worker thread fed by a queue of jobs, either opening the output or
 * playing a file. The public methods only queue work under mu_; the worker takes a job, releases
 * mu_, and does the slow connecting, decoding and converting before handing samples to the mixer
 * and waking the output. OpenOutput blocks on a future that the worker fulfils.
 */
#include "media/audio/sound_cues.hpp"

#include "common/resolve_asset.hpp"
#include "media/audio/sound_convert.hpp"
#include "media/audio/sound_decoder.hpp"

namespace velto::audio {

SoundCues::SoundCues(SoundCueConfig config)
    : config_(std::move(config)), mixer_(config_.max_voices), output_(mixer_) {
  // Started last, because run uses the members initialised above.
  worker_ = std::thread([this] { run(); });
}

SoundCues::~SoundCues() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The worker may be waiting for the sound server; this ends that wait so the join below is not
  // held up by the timeout.
  output_.Abort();
  wake_.notify_all();
  worker_.join();
  for (auto& job : jobs_) {
    // Answers open requests the worker never reached, so their callers get an error instead of a
    // broken promise.
    if (auto* open = std::get_if<OpenJob>(&job)) open->result.set_value("audio output: closed");
  }
  output_.Close();
}

std::string SoundCues::OpenOutput() {
  std::future<std::string> result;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return "audio output: closed";
    OpenJob job;
    result = job.result.get_future();
    // Goes ahead of waiting cues, since its caller is blocked.
    jobs_.push_front(std::move(job));
  }
  wake_.notify_all();
  return result.get();
}

void SoundCues::PlaySound(const std::string& file) {
  if (!SoundEnabled) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || jobs_.size() >= config_.max_pending) return;
    if (!output_.IsOpen()) {
      // Nobody would hear it; let one cue per interval look for the server, and only when no
      // other attempt is already on its way.
      const auto now = std::chrono::steady_clock::now();
      if (busy_ || !jobs_.empty()) return;
      // Before any attempt lastAttempt_ is only the clock's epoch, so everOpened_ keeps it from
      // counting as a recent try.
      if (everOpened_ && now - lastAttempt_ < config_.retry_interval) return;
      lastAttempt_ = now;
      everOpened_ = true;
    }
    jobs_.push_back(CueJob{file});
  }
  wake_.notify_all();
}

void SoundCues::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return (jobs_.empty() && !busy_) || stopping_; });
}

std::size_t SoundCues::PendingCues() const {
  std::lock_guard lock(mu_);
  return jobs_.size() + (busy_ ? 1 : 0);
}

void SoundCues::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // Released during the job so that PlaySound can queue meanwhile; busy_ keeps WaitIdle from
    // returning early.
    lock.unlock();
    if (auto* open = std::get_if<OpenJob>(&job)) {
      open->result.set_value(openOutput());
    } else {
      play(std::get<CueJob>(job).file);
    }
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

std::string SoundCues::openOutput() {
  {
    // Locks mu_ itself, so the worker must call this without holding it.
    std::lock_guard lock(mu_);
    lastAttempt_ = std::chrono::steady_clock::now();
    everOpened_ = true;
  }
  connecting_ = true;
  std::string error = output_.Open(config_.output);
  connecting_ = false;
  return error;
}

void SoundCues::play(const std::string& file) {
  if (!output_.IsOpen() && !openOutput().empty()) return;
  // The setting may have changed while the cue waited; a disabled cue opens nothing.
  if (!SoundEnabled) return;
  const std::string path = ResolveAsset("assets/sounds/" + file);
  auto decoded = DecodeSoundFile(path, config_.max_seconds);
  if (!decoded) return;
  auto samples = ConvertForOutput(*decoded, config_.output.sample_rate, config_.output.channels);
  // A cue the full mixer refused gives no reason to resume the stream.
  if (mixer_.Add(std::move(samples))) output_.Wake();
}

}  // namespace velto::audio
