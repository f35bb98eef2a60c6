/*
 * Pins the byte format of data-channel messages from both directions. Encoder output is compared
 * with literal strings, and a table of handwritten messages goes through ClassifyMessage, which
 * returns a variant with one alternative per kind. The last tests check the reason given for a bad
 * header and send awkward file names through encoder and classifier together.
 */
#include "media/webrtc/data_channel_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace velto::webrtc {
namespace {

// Copies by range, so zero bytes and bytes that are not valid text survive and can be compared
// with string literals.
std::string text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(DataChannelFraming, EncodesEachKindByteForByte) {
  // The 0x0A in the middle is a line feed inside the image. It goes out unescaped, and size counts
  // only these five bytes, not the prefix or the JSON.
  const Bytes jpeg = {0xFF, 0xD8, 0x0A, 0xFF, 0xD9};
  EXPECT_EQ(text(EncodeVideoFrame(jpeg)), std::string("VID{\"size\":5}\n\xFF\xD8\n\xFF\xD9"));
  EXPECT_EQ(text(EncodeFileHeader("a.txt", 16385)), "HDR{\"name\":\"a.txt\",\"size\":16385}\n");
  EXPECT_EQ(text(EncodeFileHeader("", 0)), "HDR{\"name\":\"\",\"size\":0}\n");
  // Quotes, backslashes and controls are escaped so the header stays one JSON line.
  EXPECT_EQ(text(EncodeFileHeader("q\"b\\\n.txt", 1)),
            "HDR{\"name\":\"q\\\"b\\\\\\n.txt\",\"size\":1}\n");
  EXPECT_EQ(text(EncodeFileHeader("r\xC3\xA9sum\xC3\xA9.pdf", 2)),
            "HDR{\"name\":\"r\xC3\xA9sum\xC3\xA9.pdf\",\"size\":2}\n");
  EXPECT_EQ(text(EncodeFileChunk(AsBytes("xyz"))), "Dxyz");
  EXPECT_EQ(text(EncodeFileEnd()), "END");
  // The overhead grows with the digits of the size: 14 bytes for 5, and 18 for 65000.
  EXPECT_EQ(VideoFrameOverhead(5), std::string("VID{\"size\":5}\n").size());
  EXPECT_EQ(VideoFrameOverhead(65000), std::string("VID{\"size\":65000}\n").size());
}

// The order must follow the alternatives of DataChannelMessage, because kindOf casts the variant's
// index straight to this type. Reordering either one alone makes the table compare the wrong
// kinds.
enum class Kind { Ignored, Video, Header, BadHeader, Chunk, End };

Kind kindOf(const DataChannelMessage& m) {
  return static_cast<Kind>(m.index());
}

// One row of the table. For Ignored, BadHeader and End the payload is not compared, and size is
// compared only for a Header.
struct ClassifyCase {
  const char* what;
  std::string message;
  Kind kind;
  std::string payload;  // JPEG bytes, chunk data, or the header's name
  std::int64_t size = 0;
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, TellsTheKindInOrder) {
  const ClassifyCase& c = GetParam();
  const DataChannelMessage m = ClassifyMessage(AsBytes(c.message));
  // Stops here on a wrong kind, since the blocks below are skipped silently when their alternative
  // is absent and would hide the mistake.
  ASSERT_EQ(kindOf(m), c.kind) << c.what;
  if (const auto* v = std::get_if<VideoFrameMessage>(&m)) {
    EXPECT_EQ(std::string(v->jpeg.begin(), v->jpeg.end()), c.payload);
  }
  if (const auto* d = std::get_if<FileChunkMessage>(&m)) {
    EXPECT_EQ(std::string(d->data.begin(), d->data.end()), c.payload);
  }
  if (const auto* h = std::get_if<FileHeaderMessage>(&m)) {
    EXPECT_EQ(h->name, c.payload);
    // A negative size is passed on as sent: the row with -5 expects a Header holding -5, not a
    // BadHeader.
    EXPECT_EQ(h->size, c.size);
  }
}

// The rows fix where a message turns from ignored to bad. A header without its line feed is
// Ignored, but once the line feed is there, unreadable JSON or a wrongly typed value gives
// BadHeader. Missing and null values both read as an empty name and size 0. The size
// 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
INSTANTIATE_TEST_SUITE_P(
    Messages, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"empty", "", Kind::Ignored, ""},
        ClassifyCase{"two bytes of VID", "VI", Kind::Ignored, ""},
        ClassifyCase{"two bytes of HDR", "HD", Kind::Ignored, ""},
        ClassifyCase{"two bytes of END", "EN", Kind::Ignored, ""},
        ClassifyCase{"video", std::string("VID{\"size\":3}\nabc"), Kind::Video, "abc"},
        // The JSON before the line feed is not read; the first line feed ends it.
        ClassifyCase{"video with junk size", "VIDjunk\na\nb", Kind::Video, "a\nb"},
        ClassifyCase{"video without line feed", "VID{\"size\":3}abc", Kind::Ignored, ""},
        ClassifyCase{"video with nothing after", "VID\n", Kind::Video, ""},
        ClassifyCase{"header", "HDR{\"name\":\"a.bin\",\"size\":12}\n", Kind::Header, "a.bin", 12},
        ClassifyCase{"header keys swapped", "HDR{\"size\":7,\"name\":\"b\"}\n", Kind::Header, "b",
                     7},
        ClassifyCase{"header with blanks and extra key",
                     "HDR { \"x\" : [1,{\"y\":null}], \"name\" : \"c\" , \"size\" : 0 }\n",
                     Kind::Header, "c", 0},
        ClassifyCase{"header missing keys", "HDR{}\n", Kind::Header, "", 0},
        ClassifyCase{"header with null values", "HDR{\"name\":null,\"size\":null}\n", Kind::Header,
                     "", 0},
        ClassifyCase{"header bytes after the line feed ignored",
                     "HDR{\"name\":\"d\",\"size\":1}\nmore", Kind::Header, "d", 1},
        ClassifyCase{"header escapes", "HDR{\"name\":\"\\u00e9\\/x\",\"size\":-5}\n", Kind::Header,
                     "\xC3\xA9/x", -5},
        ClassifyCase{"header without line feed", "HDR{\"name\":\"a\",\"size\":1}", Kind::Ignored,
                     ""},
        ClassifyCase{"header not JSON", "HDRnope\n", Kind::BadHeader, ""},
        ClassifyCase{"header is an array", "HDR[1]\n", Kind::BadHeader, ""},
        ClassifyCase{"header name a number", "HDR{\"name\":5}\n", Kind::BadHeader, ""},
        ClassifyCase{"header size a string", "HDR{\"size\":\"5\"}\n", Kind::BadHeader, ""},
        ClassifyCase{"header size a fraction", "HDR{\"size\":1.5}\n", Kind::BadHeader, ""},
        ClassifyCase{"header size too large", "HDR{\"size\":9223372036854775808}\n",
                     Kind::BadHeader, ""},
        ClassifyCase{"header unterminated", "HDR{\"name\":\"a\"\n", Kind::BadHeader, ""},
        ClassifyCase{"header trailing data", "HDR{} {}\n", Kind::BadHeader, ""},
        ClassifyCase{"chunk", "Dhello", Kind::Chunk, "hello"},
        ClassifyCase{"chunk mark only", "D", Kind::Chunk, ""},
        // "DATA" is a chunk too: only the first byte counts.
        ClassifyCase{"chunk that looks like a word", "DATA", Kind::Chunk, "ATA"},
        ClassifyCase{"end", "END", Kind::End, ""},
        ClassifyCase{"end with more bytes", "ENDX", Kind::End, ""},
        ClassifyCase{"lower case", "vid\nx", Kind::Ignored, ""},
        ClassifyCase{"unknown", "XYZ123", Kind::Ignored, ""}),
    [](const ::testing::TestParamInfo<ClassifyCase>& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "chunk mark only" becomes
      // chunk_mark_only. Names must also be unique, so two descriptions must not differ in
      // punctuation alone.
      std::string name = info.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(DataChannelFraming, BadHeaderCarriesTheReason) {
  // The value is valid JSON of the wrong type, so the error has to come from the check of the
  // field and can name it.
  const auto m = ClassifyMessage(AsBytes("HDR{\"size\":\"5\"}\n"));
  const auto* bad = std::get_if<BadFileHeader>(&m);
  ASSERT_NE(bad, nullptr);
  EXPECT_NE(bad->error.find("size"), std::string::npos) << bad->error;
}

TEST(DataChannelFraming, EncodedHeaderReadsBack) {
  // Each name must come back unchanged, path parts included. The explicit length 8 keeps the zero
  // byte and what follows it; a plain literal would be cut to "nul".
  const std::vector<std::string> names = {"plain.txt",    "../../etc/passwd",          "tab\there",
                                          "\xE2\x80\xA8", std::string("nul\0byte", 8), "<&>"};
  for (const std::string& name : names) {
    // This size does not fit in 32 bits, so a narrower integer on either side would show up as a
    // mismatch.
    const Bytes header = EncodeFileHeader(name, 1234567890123);
    const auto m = ClassifyMessage(header);
    const auto* h = std::get_if<FileHeaderMessage>(&m);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(h->name, name);
    EXPECT_EQ(h->size, 1234567890123);
  }
}

}  // namespace
}  // namespace velto::webrtc
