// Wire formats against the values js-libp2p produces for the same input.
#include <gtest/gtest.h>

#include "mesh/identify_message.hpp"
#include "mesh/multibase.hpp"
#include "mesh/multistream_message.hpp"
#include "mesh/protobuf.hpp"
#include "mesh/varint.hpp"
#include "mesh/yamux_frame.hpp"

namespace velto::p2p {
namespace {

// A protobuf public key: 0801 is field 1 with key type 1, 1220 is field 2 with length 32, and the
// 32 raw key bytes follow.
constexpr char kVectorKey[] =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr char kVectorId[] = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

TEST(Uvarint, EncodesAndDecodesKnownValues) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  // Seven bits go in each byte, lowest group first, with the high bit set while more follow. 300
  // is 2 * 128 + 44, so 44 | 0x80 gives ac and then 02. The last case fills 63 bits, exactly nine
  // bytes.
  for (const auto& c :
       {Case{0, "00"}, Case{1, "01"}, Case{127, "7f"}, Case{128, "8001"}, Case{300, "ac02"},
        Case{421, "a503"}, Case{(1ull << 63) - 1, "ffffffffffffffff7f"}}) {
    Bytes out;
    AppendUvarint(out, c.value);
    EXPECT_EQ(ToHex(out), c.hex) << c.value;
    auto d = DecodeUvarint(FromHex(c.hex));
    EXPECT_EQ(d.status, VarintStatus::kOk);
    EXPECT_EQ(d.value, c.value);
  }
}

TEST(Uvarint, RefusesTruncatedOverlongAndPaddedInput) {
  struct Case {
    const char* hex;
    VarintStatus status;
  };
  // Input that ends on a continuation bit needs more, but only below nine bytes: nine ff bytes are
  // already invalid, without waiting for a tenth. 8100 is refused so that a value has a single
  // encoding.
  for (const auto& c :
       {Case{"", VarintStatus::kNeedMore}, Case{"80", VarintStatus::kNeedMore},
        Case{"8180", VarintStatus::kNeedMore}, Case{"8100", VarintStatus::kInvalid},  // 1, padded
        Case{"ffffffffffffffffff01", VarintStatus::kInvalid},
        Case{"ffffffffffffffffff", VarintStatus::kInvalid}}) {
    EXPECT_EQ(DecodeUvarint(FromHex(c.hex)).status, c.status) << c.hex;
  }
}

TEST(Multibase, Base58AndBase32RoundTripAndRefuseForeignCharacters) {
  Bytes data = FromHex("0000ff0102");
  // Each leading zero byte becomes one '1'; the remaining ff0102 is converted as one big number.
  EXPECT_EQ(Base58btcEncode(data), "112Uess");
  EXPECT_EQ(*Base58btcDecode("112Uess"), data);
  // These four look-alike characters are the ones missing from the base58 alphabet.
  EXPECT_FALSE(Base58btcDecode("0OIl"));
  EXPECT_EQ(Base32LowerEncode(AsBytes("foobar")), "mzxw6ytboi");
  // Six bytes are 48 bits and ten characters carry 50, which leaves two padding bits. The final
  // 'i' is 01000 and ends in 00; the 'p' refused below is 01111 and ends in 11.
  EXPECT_EQ(*Base32LowerDecode("mzxw6ytboi"),
            Bytes(AsBytes("foobar").begin(), AsBytes("foobar").end()));
  EXPECT_FALSE(Base32LowerDecode("MZXW"));        // upper case is another multibase
  EXPECT_FALSE(Base32LowerDecode("mzxw6ytbop"));  // non-zero padding bits
}

TEST(PeerIdTest, Ed25519KeyGivesTheJsPeerId) {
  auto key = PublicKey::Decode(FromHex(kVectorKey));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type, KeyType::kEd25519);
  EXPECT_EQ(ToHex(key->Encode()), kVectorKey);
  PeerId id = PeerId::FromPublicKey(*key);
  EXPECT_EQ(id.ToString(), kVectorId);
  // A short key is embedded, not hashed: 00 is the identity multihash and 24 its length, 36 bytes,
  // made of the 4 protobuf bytes and the 32 of the key.
  EXPECT_EQ(ToHex(id.bytes()), std::string("0024") + kVectorKey);
  EXPECT_EQ(ToHex(id.InlinePublicKey()->data), ToHex(key->data));
}

TEST(PeerIdTest, ParsesBase58AndCidFormsAlike) {
  auto id = PeerId::Parse(kVectorId);
  ASSERT_TRUE(id);
  std::string cid = id->ToCid();
  // 'b' is the multibase prefix for lower-case base32; Parse must lead both spellings to an equal
  // id.
  EXPECT_EQ(cid[0], 'b');
  EXPECT_EQ(PeerId::Parse(cid), id);
  // A long (RSA) key is hashed: "Qm…" form.
  auto qm = PeerId::Parse("QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN");
  ASSERT_TRUE(qm);
  // Two bytes of multihash code and length plus a 32-byte SHA-256 digest. The key can't be
  // recovered from a digest, hence no inline key.
  EXPECT_EQ(qm->bytes().size(), 34u);
  EXPECT_FALSE(qm->InlinePublicKey());
}

TEST(PeerIdTest, RefusesWhatIsNotAPeerId) {
  // Two of these are valid ids cut short. The bafkrei text is a well-formed CID, but its codec
  // marks raw content and not a libp2p key, so the codec has to be checked too.
  for (const char* text :
       {"", "12D3KooW", "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJ",
        "bafkreiav7ot6axac2k3yccbv6v7c72gukjyzuwsv2mzetddip5gpdmzkku", "not base58 at all!"})
    EXPECT_FALSE(PeerId::Parse(text)) << text;
  // An identity multihash whose content is no key.
  EXPECT_FALSE(PeerId::FromMultihash(FromHex("0003010203")));
}

TEST(MultiaddrTest, KnownBinaryForms) {
  struct Case {
    const char* text;
    const char* hex;
  };
  // Each part is a varint protocol code and then its value. Ports are two big-endian bytes (4001
  // is 0fa1), DNS names carry a length prefix (0b for 11 characters), and p2p-circuit has no
  // value: its code 290 is 2 * 128 + 34, giving a202.
  for (const auto& c : {Case{"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
                        Case{"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
                        Case{"/p2p-circuit", "a202"},
                        Case{"/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
                        Case{"/ip4/1.2.3.4/udp/4001/quic-v1", "040102030491020fa1cd03"}}) {
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(ToHex(m->ToBytes()), c.hex) << c.text;
    auto back = Multiaddr::FromBytes(FromHex(c.hex));
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(back->ToString(), c.text);
  }
}

TEST(MultiaddrTest, PeerPartAndIpfsAlias) {
  auto m = Multiaddr::Parse(std::string("/ip4/10.0.0.1/tcp/4001/ipfs/") + kVectorId);
  ASSERT_TRUE(m);
  // The older /ipfs/ spelling is accepted on input but printed as /p2p/.
  EXPECT_EQ(m->ToString(), std::string("/ip4/10.0.0.1/tcp/4001/p2p/") + kVectorId);
  EXPECT_EQ(m->Peer()->ToString(), kVectorId);
  EXPECT_EQ(m->WithoutPeer().ToString(), "/ip4/10.0.0.1/tcp/4001");
  // The ip4 part takes 5 bytes and the tcp part 3, so the peer part starts at hex digit 16.
  EXPECT_EQ(ToHex(m->ToBytes()).substr(16, 6), "a50326");  // p2p, length 38
  auto tcp = m->Tcp();
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->host, "10.0.0.1");
  EXPECT_EQ(tcp->port, 4001);
  EXPECT_TRUE(m->IsLoopbackOrPrivate());
  EXPECT_FALSE(Multiaddr::Parse("/ip4/8.8.8.8/tcp/1")->IsLoopbackOrPrivate());
  EXPECT_FALSE(Multiaddr::Parse("/ip4/1.2.3.4/udp/1/quic-v1")->Tcp());
}

TEST(MultiaddrTest, RefusesMalformedInput) {
  // 65536 is one past the largest port. The other cases lack a leading slash, an octet or a value,
  // or hold a name or value that doesn't parse.
  for (const char* text : {"", "ip4/1.2.3.4", "/ip4/1.2.3", "/ip4/1.2.3.4/tcp/65536", "/tcp/x",
                           "/unknown/1", "/ip4/1.2.3.4/tcp", "/dns4//tcp/1", "/p2p/notanid", "//"})
    EXPECT_FALSE(Multiaddr::Parse(text)) << text;
  // In order: no address, three of four address bytes, half a port, a name of 5 bytes with 3
  // present, an unfinished length varint, and a complete varint that is no known protocol code.
  for (const char* hex : {"04", "047f0000", "0601", "3605616263", "a503ff", "ffffffff0f"})
    EXPECT_FALSE(Multiaddr::FromBytes(FromHex(hex))) << hex;
}

// What a peer may make us hold in one address is bounded in parts and in bytes.
TEST(MultiaddrTest, CapsPartsAndLength) {
  const Bytes base = FromHex("047f000001060fa1");  // /ip4/127.0.0.1/tcp/4001
  auto withCircuits = [&](std::size_t n) {
    Bytes out = base;
    for (std::size_t i = 0; i < n; ++i) Append(out, FromHex("a202"));
    return out;
  };
  // The base address already counts as two parts, so adding the maximum minus 2 lands exactly on
  // the limit and one more goes over it.
  EXPECT_TRUE(Multiaddr::FromBytes(withCircuits(kMaxMultiaddrParts - 2)));
  EXPECT_FALSE(Multiaddr::FromBytes(withCircuits(kMaxMultiaddrParts - 1)));
  EXPECT_FALSE(Multiaddr::FromBytes(withCircuits(520000)));
  std::string text = "/ip4/127.0.0.1/tcp/4001";
  for (std::size_t i = 2; i < kMaxMultiaddrParts; ++i) text += "/p2p-circuit";
  EXPECT_TRUE(Multiaddr::Parse(text));
  EXPECT_FALSE(Multiaddr::Parse(text + "/p2p-circuit"));
  // Five DNS names of 250 characters: few parts, too many bytes.
  std::string longName = "/dns4/" + std::string(250, 'a') + "/tcp/1";
  Bytes longBytes;
  // Each address takes 256 bytes: 1 for the code, 2 for the length 250, 250 for the name and 3 for
  // tcp. Five make 1280.
  for (int i = 0; i < 5; ++i) Append(longBytes, Multiaddr::Parse(longName)->ToBytes());
  EXPECT_GT(longBytes.size(), kMaxMultiaddrBytes);
  EXPECT_FALSE(Multiaddr::FromBytes(longBytes));
}

TEST(Protobuf, SkipsUnknownFieldsAndRefusesTruncation) {
  ProtoWriter w;
  // A tag is the field number shifted left by 3, plus the wire type: field 1 as varint is 08,
  // field 2 as length-delimited is 12. The value 150 becomes 9601.
  w.Varint(1, 150);
  w.String(2, "testing");
  Bytes b = w.Take();
  EXPECT_EQ(ToHex(b), "089601120774657374696e67");
  // Unknown fixed32 and fixed64 fields in between are skipped.
  Bytes withUnknown = FromHex(
      "2d01020304"
      "3101020304050607080896011201ff");
  ProtoReader r(withUnknown);
  ProtoField f;
  std::vector<std::uint32_t> numbers;
  while (r.Next(f)) numbers.push_back(f.number);
  EXPECT_TRUE(r.ok());
  // Next also returns the unknown fields 5 and 6, so a caller ignores them by number; reaching 1
  // and 2 shows that their 4 and 8 bytes were stepped over correctly.
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{5, 6, 1, 2}));
  // A tag without its length, 2 bytes where 5 were announced, the group wire type 3, and a tag
  // without its value.
  for (const char* hex : {"12", "1205abcd", "0b", "08"}) {
    Bytes input = FromHex(hex);
    ProtoReader bad(input);
    // Next returns false at a clean end and on an error alike, so ok() has to be asked after the
    // loop.
    while (bad.Next(f)) {
    }
    EXPECT_FALSE(bad.ok()) << hex;
  }
}

TEST(MultistreamMessageTest, FramesAndRefusesBadMessages) {
  Bytes out;
  AppendMultistreamMessage(out, "na");
  // The length prefix counts the trailing newline: 3 for "na" and 0a.
  EXPECT_EQ(ToHex(out), "036e610a");
  out.clear();
  AppendMultistreamMessage(out, kMultistreamHeader);
  AppendMultistreamMessage(out, "/noise");
  auto first = DecodeMultistreamMessage(out);
  ASSERT_EQ(first.status, MultistreamStatus::kOk);
  EXPECT_EQ(first.text, "/multistream/1.0.0");
  // `used` covers the prefix as well as the text, so messages that arrive together can be decoded
  // one after another.
  auto second = DecodeMultistreamMessage(ByteView(out).subspan(first.used));
  EXPECT_EQ(second.text, "/noise");
  struct Case {
    const char* hex;
    MultistreamStatus status;
  };
  // 8210 is 2 + 16 * 128 = 2050; it is refused on the length alone, not reported as needing more.
  // A length of 0 leaves no room for the newline.
  for (const auto& c : {Case{"036e61", MultistreamStatus::kNeedMore},
                        Case{"036e6161", MultistreamStatus::kInvalid},  // no newline
                        Case{"00", MultistreamStatus::kInvalid},
                        Case{"8210", MultistreamStatus::kInvalid}})  // 2050 > 1024
    EXPECT_EQ(DecodeMultistreamMessage(FromHex(c.hex)).status, c.status) << c.hex;
}

TEST(YamuxFrameTest, HeaderLayoutIsBigEndian) {
  YamuxHeader h{YamuxType::kWindowUpdate, yamux_flag::kSyn | yamux_flag::kFin, 3, 0x40000};
  auto bytes = h.Encode();
  // One byte of version, one of type, two of flags (SYN 1 | FIN 4 = 5), then four each for stream
  // id and length.
  EXPECT_EQ(ToHex(bytes), "000100050000000300040000");
  auto back = YamuxHeader::Decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, YamuxType::kWindowUpdate);
  EXPECT_EQ(back->flags, 5);
  EXPECT_EQ(back->streamId, 3u);
  EXPECT_EQ(back->length, 0x40000u);
  EXPECT_FALSE(YamuxHeader::Decode(FromHex("010000000000000000000000")));  // version 1
  EXPECT_FALSE(YamuxHeader::Decode(FromHex("000400000000000000000000")));  // type 4
}

TEST(IdentifyMessageTest, RoundTripsAndSkipsBadAddresses) {
  IdentifyMessage m;
  m.publicKey = FromHex(kVectorKey);
  // The second entry is an unfinished varint. Decoding the message still succeeds and
  // ParsedListenAddrs drops the entry, so one bad address doesn't cost the usable ones.
  m.listenAddrs = {FromHex("047f000001060fa1"), FromHex("ff")};
  m.protocols = {"/ipfs/id/1.0.0", "/velto/signal/1.0.0"};
  m.observedAddr = FromHex("047f000001060fa1");
  m.protocolVersion = "ipfs/0.1.0";
  m.agentVersion = "velto-mesh/1.0.0";
  auto back = IdentifyMessage::Decode(m.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->protocols, m.protocols);
  EXPECT_EQ(back->agentVersion, m.agentVersion);
  ASSERT_EQ(back->ParsedListenAddrs().size(), 1u);
  EXPECT_EQ(back->ParsedListenAddrs()[0].ToString(), "/ip4/127.0.0.1/tcp/4001");
}

}  // namespace
}  // namespace velto::p2p
