// Decoding, rate conversion and mixing, without a sound server.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "cue_files.hpp"
#include "media/audio/sound_convert.hpp"
#include "media/audio/sound_decoder.hpp"
#include "media/audio/sound_mixer.hpp"

namespace fs = std::filesystem;
using namespace velto::audio;
using velto::audio::testing::CueFolder;
using velto::audio::testing::WriteBytes;
using velto::audio::testing::WriteTone;

TEST(AudioMixer, SumsAndSaturates) {
  struct Case {
    const char* name;
    std::vector<float> a, b;
    std::vector<std::int16_t> want;
  };
  // Samples scale by 32768: 0.25 + 0.25 gives 16384, while 0.8 + 0.8 would be about 52429 and is
  // held at 32767. In the last case 0.5 + 0.25 gives 24576, then the longer voice alone gives
  // 8192.
  const Case cases[] = {
      {"small values add", {0.25f, -0.25f}, {0.25f, -0.25f}, {16384, -16384}},
      {"loud positive saturates", {0.8f, 0.9f}, {0.8f, 0.9f}, {32767, 32767}},
      {"loud negative saturates", {-0.8f, -1.0f}, {-0.8f, -1.0f}, {-32768, -32768}},
      {"opposite cancel", {0.5f, 0.5f}, {-0.5f, -0.5f}, {0, 0}},
      {"shorter voice ends, longer goes on", {0.5f}, {0.25f, 0.25f}, {24576, 8192}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundMixer mixer(8);
    ASSERT_TRUE(mixer.Add(c.a));
    ASSERT_TRUE(mixer.Add(c.b));
    // As long as the longer voice, so one Mix call uses up both voices and ActiveVoices falls to
    // 0.
    std::vector<std::int16_t> out(c.want.size());
    EXPECT_TRUE(mixer.Mix(out));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(mixer.ActiveVoices(), 0u);
  }
}

// Three samples read in blocks of two: a full block, a half-filled one, then none.
TEST(AudioMixer, VoicesContinueAcrossBlocksAndSilenceFollows) {
  SoundMixer mixer(8);
  ASSERT_TRUE(mixer.Add({0.5f, 0.5f, 0.5f}));
  std::vector<std::int16_t> out(2);
  EXPECT_TRUE(mixer.Mix(out));
  EXPECT_EQ(out, (std::vector<std::int16_t>{16384, 16384}));
  // A block that a voice fills only in part still counts as sound, and its remainder is zeroed.
  EXPECT_TRUE(mixer.Mix(out));
  EXPECT_EQ(out, (std::vector<std::int16_t>{16384, 0}));
  // The buffer is filled with 123 first, so the zeros can only come from Mix: it must write
  // silence even when it returns false.
  out.assign(2, 123);
  EXPECT_FALSE(mixer.Mix(out));
  EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0}));
}

TEST(AudioMixer, BoundsConcurrentVoicesAndRejectsEmpty) {
  SoundMixer mixer(2);
  // Refused while both places are free, so it is the emptiness that counts and not the limit.
  EXPECT_FALSE(mixer.Add({}));
  EXPECT_TRUE(mixer.Add({0.1f}));
  EXPECT_TRUE(mixer.Add({0.1f}));
  EXPECT_FALSE(mixer.Add({0.1f}));
  std::vector<std::int16_t> out(1);
  // One output sample is enough to finish both one-sample voices.
  mixer.Mix(out);
  EXPECT_TRUE(mixer.Add({0.1f})) << "finished voices free their place";
}

TEST(AudioConvert, ResamplingKeepsDurationAndLevel) {
  struct Case {
    int channels, inRate, outRate;
    std::size_t inFrames, wantFrames;
  };
  // The wanted frames are inFrames * outRate / inRate: 38400 * 44100 / 96000 = 17640. The last
  // case comes to 0.92 of a frame and must still give one, so a very short sound does not vanish.
  const Case cases[] = {
      {1, 22050, 44100, 11025, 22050}, {2, 96000, 44100, 38400, 17640},
      {1, 8000, 44100, 4000, 22050},   {2, 44100, 44100, 441, 441},
      {1, 48000, 44100, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inRate << " -> " << c.outRate);
    // A constant signal must stay constant through interpolation, so a fade, a gain or a read past
    // the last frame would show as another value.
    std::vector<float> in(c.inFrames * c.channels, 0.25f);
    auto out = ResampleInterleaved(in, c.channels, c.inRate, c.outRate);
    ASSERT_EQ(out.size(), c.wantFrames * c.channels);
    for (float v : out) ASSERT_FLOAT_EQ(v, 0.25f);
  }
  // Empty input and a channel count of zero both give an empty result, not a division by zero.
  EXPECT_TRUE(ResampleInterleaved({}, 1, 22050, 44100).empty());
  EXPECT_TRUE(ResampleInterleaved(std::vector<float>{1, 2}, 0, 22050, 44100).empty());
}

TEST(AudioConvert, ResamplingPreservesPitch) {
  const int inRate = 22050, outRate = 44100;
  std::vector<float> in(inRate / 2);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(2 * M_PI * 440 * double(i) / inRate);
  // Half a second goes in as 11025 samples. Returned unconverted and read at 44100 Hz, they would
  // last 0.25 s and measure 880 Hz.
  auto out = ResampleInterleaved(in, 1, inRate, outRate);
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < out.size(); ++i)
    if ((out[i - 1] < 0) != (out[i] < 0)) ++crossings;
  const double freq = double(crossings) / 2 / (double(out.size()) / outRate);
  EXPECT_NEAR(freq, 440, 5);
}

// Mono is copied to both channels, stereo to mono is the average, (0.2 + 0.4) / 2 = 0.3, and an
// equal count leaves the samples as they are.
TEST(AudioConvert, MapsChannels) {
  EXPECT_EQ(MapChannels(std::vector<float>{0.1f, 0.2f}, 1, 2),
            (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));
  EXPECT_EQ(MapChannels(std::vector<float>{0.2f, 0.4f}, 2, 1), (std::vector<float>{0.3f}));
  // Going from three channels to two keeps the first two of each frame and drops the third, here 3
  // and 6.
  EXPECT_EQ(MapChannels(std::vector<float>{1, 2, 3, 4, 5, 6}, 3, 2),
            (std::vector<float>{1, 2, 4, 5}));
  EXPECT_EQ(MapChannels(std::vector<float>{1, 2}, 2, 2), (std::vector<float>{1, 2}));
}

TEST(AudioDecoder, DecodesWavAtItsOwnRate) {
  CueFolder folder;
  const fs::path path = folder.Sounds() / "tone.wav";
  WriteTone(path, 22050, 2, 0.5, 440);
  // The second argument caps the length in seconds; 30 is well above this tone's 0.5 s.
  auto d = DecodeSoundFile(path, 30);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sample_rate, 22050);
  EXPECT_EQ(d->channels, 2);
  // Counts samples of both channels: 0.5 s at 22050 Hz is 11025 frames of two.
  EXPECT_EQ(d->samples.size(), 2u * 11025u);

  auto capped = DecodeSoundFile(path, 0.1);
  ASSERT_TRUE(capped);
  // The cap counts at the file's own rate: 0.1 s is 2205 frames.
  EXPECT_EQ(capped->samples.size(), 2u * 2205u) << "oversized files are cut, not loaded whole";
}

// Writes a file in another container format that the decoder understands but must refuse.
static void writeAiff(const fs::path& path) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  // The case below saves this under a .wav name, so the refusal has to come from the content and
  // not from the extension.
  info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<float> buf(4410, 0.5f);
  sf_writef_float(sf, buf.data(), static_cast<sf_count_t>(buf.size()));
  sf_close(sf);
}

TEST(AudioDecoder, SkipsWhatIsNotAPlayableWav) {
  CueFolder folder;
  const fs::path dir = folder.Sounds();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Each make puts something, or nothing, at the path it is given. The text case begins with the
  // RIFF mark, so checking that alone is not enough. A plain open of the fifo for reading would
  // wait for a writer and hang the test.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"empty", [](const fs::path& p) { WriteBytes(p, ""); }},
      {"garbage", [](const fs::path& p) { WriteBytes(p, std::string(4096, '\x7f')); }},
      {"text", [](const fs::path& p) { WriteBytes(p, "RIFF but not really a wave file\n"); }},
      {"header without frames", [](const fs::path& p) { WriteTone(p, 44100, 1, 0, 440); }},
      {"truncated header",
       [](const fs::path& p) {
         WriteTone(p, 44100, 1, 0.2, 440);
         // The header WriteTone leaves is 44 bytes long, so 20 bytes end inside it.
         fs::resize_file(p, 20);
       }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"other container", writeAiff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / (std::string(c.name) + ".wav");
    c.make(p);
    EXPECT_FALSE(DecodeSoundFile(p, 30));
  }
}

TEST(AudioDecoder, TruncatedDataPlaysWhatIsThere) {
  CueFolder folder;
  const fs::path p = folder.Sounds() / "cut.wav";
  WriteTone(p, 44100, 1, 0.5, 440);
  // The header still announces 22050 frames while 4410 remain, so the decoded length has to follow
  // the data and not the header.
  fs::resize_file(p, 44 + 2 * 4410);  // header and 0.1 s of samples
  auto d = DecodeSoundFile(p, 30);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->samples.size(), 4410u);
}
