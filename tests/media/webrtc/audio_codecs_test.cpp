/*
 * Checks how codecs are picked from the text of an SDP description. A table of descriptions runs
 * through NegotiatedAudioCodec, which yields one codec with its payload type or nothing, and a
 * single test covers AudioFormatsOfOurs, which yields the whole list. Both are given the codecs
 * this side accepts.
 */
#include "media/webrtc/audio_codecs.hpp"

#include <gtest/gtest.h>

using namespace velto::webrtc;

namespace {

struct Case {
  const char* name;
  const char* sdp;
  std::vector<AudioCodec> ours;
  std::optional<AudioCodec> codec;
  int payloadType;
};

// Must stay above kCases, which copies both lists: globals in one source file are initialised in
// the order they are defined.
const std::vector<AudioCodec> kBoth = DefaultAudioCodecs();
const std::vector<AudioCodec> kPcmuOnly = {AudioCodec::PCMU};

// The order on the m= line decides, and only the audio section's own rtpmap lines count. Payload
// type 0 means PCMU even without an rtpmap, codec names match in either case, and a bare newline
// ends a line too. In GarbledFormats, 999 lies beyond the 0 to 127 that a payload type can hold.
const Case kCases[] = {
    {"OpusFirst",
     "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:111 OPUS/48000/2\r\n"
     "a=rtpmap:0 PCMU/8000\r\n",
     kBoth, AudioCodec::Opus, 111},
    {"PcmuFirstWins", "m=audio 9 UDP/TLS/RTP/SAVPF 0 111\r\na=rtpmap:111 opus/48000/2\r\n", kBoth,
     AudioCodec::PCMU, 0},
    {"StaticPcmuWithoutRtpmap", "m=audio 9 RTP/AVP 0\r\n", kBoth, AudioCodec::PCMU, 0},
    {"OpusOnOtherPayloadType", "m=audio 9 RTP/AVP 109\na=rtpmap:109 opus/48000/2\n", kBoth,
     AudioCodec::Opus, 109},
    {"OnlyPcmuOfOurs",
     "m=audio 9 RTP/AVP 111 0\r\na=rtpmap:111 OPUS/48000/2\r\na=rtpmap:0 PCMU/8000\r\n", kPcmuOnly,
     AudioCodec::PCMU, 0},
    {"UnknownCodecOnly", "m=audio 9 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", kBoth, std::nullopt, 0},
    {"VideoSectionIgnored",
     "m=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\nm=audio 9 RTP/AVP 0\r\n"
     "a=rtpmap:0 PCMU/8000\r\n",
     kBoth, AudioCodec::PCMU, 0},
    {"RtpmapOfAnotherSectionIgnored",
     "m=audio 9 RTP/AVP 96\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:96 OPUS/48000/2\r\n", kBoth,
     std::nullopt, 0},
    {"NoAudio", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", kBoth, std::nullopt, 0},
    {"GarbledFormats", "m=audio 9 RTP/AVP x 999 -1\r\n", kBoth, std::nullopt, 0},
};

class NegotiatedCodec : public ::testing::TestWithParam<Case> {};

TEST_P(NegotiatedCodec, TakesTheFirstFormatThatIsOurs) {
  const Case& c = GetParam();
  const auto got = NegotiatedAudioCodec(c.sdp, c.ours);
  // Compares presence first, so the values are read only when both sides have one; payloadType
  // goes unchecked where no codec is expected.
  ASSERT_EQ(got.has_value(), c.codec.has_value());
  if (!got) return;
  EXPECT_EQ(got->codec, *c.codec);
  EXPECT_EQ(got->payloadType, c.payloadType);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Answers, NegotiatedCodec, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An offer numbers its formats as it likes; a codec listed twice keeps its first number.
TEST(AudioFormatsOfOurs, KeepsThePeersPayloadTypesInItsOrder) {
  const auto formats = AudioFormatsOfOurs(
      "m=audio 9 UDP/TLS/RTP/SAVPF 8 96 0 97\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:96 opus/48000/2\r\na=rtpmap:97 OPUS/48000/2\r\n",
      kBoth);
  // Of the formats 8, 96, 0 and 97, 8 is PCMA and not ours, and 97 repeats Opus, which leaves 96
  // and 0.
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].codec, AudioCodec::Opus);
  EXPECT_EQ(formats[0].payloadType, 96);
  EXPECT_EQ(formats[1].codec, AudioCodec::PCMU);
  EXPECT_EQ(formats[1].payloadType, 0);
}

}  // namespace
