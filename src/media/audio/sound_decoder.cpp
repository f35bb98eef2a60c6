/*
 * Opens a cue file, checks that it is a regular WAV-type file with a plausible rate, and reads its
 * samples as floats through libsndfile. Each rejection yields an empty optional, so callers need
 * only one check.
 */
#include "media/audio/sound_decoder.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace velto::audio {

namespace {

bool isWav(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

// Closes the descriptor on every return path.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

std::optional<DecodedSound> DecodeSoundFile(const std::string& path, double max_seconds) {
  // O_NONBLOCK: a FIFO or device under the asset folder must not stall the cue worker.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  FdCloser closer{fd};

  struct stat st;
  // Checked on the open descriptor, so the file examined is the one that gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;

  SF_INFO info{};
  // SF_FALSE leaves the descriptor open in sf_close, so FdCloser is its only owner.
  SNDFILE* sf = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (sf == nullptr) return std::nullopt;
  DecodedSound out;
  if (isWav(info.format) && info.channels > 0 && info.samplerate >= 1000 &&
      info.samplerate <= 384000) {
    // With max_seconds 30 and 48000 Hz the limit is 1,440,000 frames.
    const auto limit = static_cast<sf_count_t>(max_seconds * info.samplerate);
    const sf_count_t frames = std::min<sf_count_t>(info.frames > 0 ? info.frames : 0, limit);
    out.sample_rate = info.samplerate;
    out.channels = info.channels;
    out.samples.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = frames > 0 ? sf_readf_float(sf, out.samples.data(), frames) : 0;
    // Fewer frames may arrive than the header announced; the unread tail is cut off.
    out.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) *
                       static_cast<std::size_t>(info.channels));
  }
  sf_close(sf);
  if (out.samples.empty()) return std::nullopt;
  return out;
}

}  // namespace velto::audio
