#include "cue_files.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace velto::audio::testing {

CueFolder::CueFolder() {
  std::string tmpl = (fs::temp_directory_path() / "velto-cues.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(Sounds());
  oldCwd_ = fs::current_path();
  fs::current_path(root_);
}

CueFolder::~CueFolder() {
  std::error_code ec;
  fs::current_path(oldCwd_, ec);
  fs::remove_all(root_, ec);
}

void WriteTone(const fs::path& path, int rate, int channels, double seconds, double frequency,
               double amplitude) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  if (sf == nullptr) throw std::runtime_error("cannot write " + path.string());
  const auto frames = static_cast<sf_count_t>(std::lround(seconds * rate));
  std::vector<float> buf(static_cast<std::size_t>(frames * channels));
  for (sf_count_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(
        amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
    for (int c = 0; c < channels; ++c) buf[static_cast<std::size_t>(i * channels + c)] = v;
  }
  sf_writef_float(sf, buf.data(), frames);
  sf_close(sf);
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace velto::audio::testing
