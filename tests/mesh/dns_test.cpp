// The DNS message format as mDNS uses it.
#include <gtest/gtest.h>

#include "mesh/dns_message.hpp"

namespace velto::p2p {
namespace {

TEST(DnsMessageTest, ResponseRoundTrips) {
  DnsMessage m;
  m.flags = kDnsResponseFlags;
  // After the TTL come target, TXT strings, address and port; a record fills only what its type
  // carries.
  m.answers.push_back({"_p2p._udp.local", dns_type::kPtr, 120, "abc._p2p._udp.local", {}, {}, 0});
  m.answers.push_back(
      {"abc._p2p._udp.local", dns_type::kTxt, 120, "", {"dnsaddr=/ip4/1.2.3.4"}, {}, 0});
  m.additionals.push_back({"abc._p2p._udp.local", dns_type::kSrv, 120, "abc.local", {}, {}, 4001});
  m.additionals.push_back({"abc.local", dns_type::kA, 120, "", {}, {127, 0, 0, 1}, 0});
  auto back = DnsMessage::Decode(m.Encode());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsResponse());
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_EQ(back->answers[0].target, "abc._p2p._udp.local");
  EXPECT_EQ(back->answers[1].txt, std::vector<std::string>{"dnsaddr=/ip4/1.2.3.4"});
  ASSERT_EQ(back->additionals.size(), 2u);
  EXPECT_EQ(back->additionals[0].port, 4001);
  EXPECT_EQ(back->additionals[0].target, "abc.local");
  EXPECT_EQ(back->additionals[1].address, (Bytes{127, 0, 0, 1}));
}

TEST(DnsMessageTest, FollowsCompressionPointers) {
  // A query for "_p2p._udp.local" PTR, then an answer whose name points back at it.
  Bytes packet = FromHex(
      "000084000001000100000000"
      "045f703270045f756470056c6f63616c00000c0001"
      "c00c000c000100000078000603616263c00c");
  // The header takes 12 bytes, so c00c points at offset 12, where the question's name starts. The
  // PTR data is the label abc followed by that same pointer, so the target expands to
  // abc._p2p._udp.local.
  auto m = DnsMessage::Decode(packet);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->questions.at(0).name, "_p2p._udp.local");
  EXPECT_EQ(m->answers.at(0).name, "_p2p._udp.local");
  EXPECT_EQ(m->answers.at(0).target, "abc._p2p._udp.local");
}

TEST(DnsMessageTest, RefusesLoopsTruncationAndOversizedNames) {
  // Malformed input must give an empty result, not an exception. The first name starts at offset
  // 12 and points to 12 again, so following it blindly would never end.
  for (const char* hex : {
           "000000000001000000000000c00c000c0001",  // name pointing at itself
           "00000000000100000000000003616263",      // name without its end
           "000000000000000100000000"
           "00000c00010000007800ff",  // rdata past the end
           "0000000000010000",        // header cut short
       })
    EXPECT_FALSE(DnsMessage::Decode(FromHex(hex))) << hex;
  DnsMessage m;
  // A DNS label holds at most 63 bytes, so 64 is the shortest length to refuse.
  m.questions.push_back({std::string(64, 'a') + ".local", dns_type::kPtr});
  EXPECT_THROW(m.Encode(), P2PError);
  DnsMessage txt;
  // One length byte precedes a TXT string, so 255 bytes fit and 256 do not.
  txt.answers.push_back({"a.local", dns_type::kTxt, 120, "", {std::string(256, 'x')}, {}, 0});
  EXPECT_THROW(txt.Encode(), P2PError);
}

}  // namespace
}  // namespace velto::p2p
