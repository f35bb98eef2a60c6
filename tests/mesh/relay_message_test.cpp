// Circuit relay v2 messages against bytes js-libp2p encodes for the same values, and what a
// relay or peer may send that must be refused.
#include <gtest/gtest.h>

#include "mesh/multiaddr.hpp"
#include "mesh/relay_message.hpp"

namespace velto::p2p {
namespace {

// Peer ID of the key in the peer-ID vector, as a multihash.
constexpr char kPeerMultihash[] =
    "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(RelayMessage, EncodesLikeJsLibp2p) {
  HopMessage reserve;
  reserve.type = HopMessage::Type::kReserve;
  // RESERVE is 0, and still written: the field is required in practice.
  EXPECT_EQ(ToHex(reserve.Encode()), "0800");

  HopMessage status;
  status.type = HopMessage::Type::kStatus;
  status.status = RelayStatus::kOk;
  status.reservation =
      RelayReservation{1700000000, {Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001")->ToBytes()}, {}};
  status.limit = RelayLimit{120, 131072};
  constexpr char kStatusHex[] = "08021a100880e2cfaa061208047f000001060fa122060878108080082864";
  EXPECT_EQ(ToHex(status.Encode()), kStatusHex);
  EXPECT_EQ(HopMessage::Decode(FromHex(kStatusHex)), status);

  HopMessage connect;
  connect.type = HopMessage::Type::kConnect;
  connect.peer = RelayPeer{FromHex(kPeerMultihash), {}};
  EXPECT_EQ(ToHex(connect.Encode()), std::string("080112280a26") + kPeerMultihash);

  StopMessage stop;
  stop.type = StopMessage::Type::kStatus;
  stop.status = RelayStatus::kNoReservation;
  EXPECT_EQ(ToHex(stop.Encode()), "080120cc01");
  EXPECT_EQ(StopMessage::Decode(FromHex("080120cc01")), stop);
}

TEST(RelayMessage, RoundTripsEveryField) {
  HopMessage hop;
  hop.type = HopMessage::Type::kStatus;
  hop.peer = RelayPeer{FromHex(kPeerMultihash), {Bytes{1, 2}, Bytes{3}}};
  hop.reservation = RelayReservation{UINT64_MAX, {Bytes{4}}, Bytes{5, 6, 7}};
  hop.limit = RelayLimit{std::nullopt, 7};
  hop.status = static_cast<RelayStatus>(999);  // unknown codes are kept, for the error text
  EXPECT_EQ(HopMessage::Decode(hop.Encode()), hop);

  StopMessage stop;
  stop.type = StopMessage::Type::kConnect;
  stop.peer = RelayPeer{FromHex(kPeerMultihash), {}};
  stop.limit = RelayLimit{120, std::nullopt};
  EXPECT_EQ(StopMessage::Decode(stop.Encode()), stop);
}

TEST(RelayMessage, SkipsUnknownFields) {
  // RESERVE, then field 9 (varint) and field 10 (bytes) a newer peer might add.
  auto m = HopMessage::Decode(FromHex("08004801520201ff"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, HopMessage::Type::kReserve);
}

TEST(RelayMessage, RefusesMalformedInput) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case hopCases[] = {
      {"empty (no type)", ""},
      {"peer without type", "12020a00"},
      {"unknown type", "0803"},
      {"type as bytes", "0a0100"},
      {"truncated varint", "08"},
      {"length past the end", "08021a05"},
      {"peer without id", "08011200"},
      {"peer id as varint", "0801120208 01"},
      {"reservation expire as bytes", "08021a030a0100"},
      {"limit duration above 32 bits", "0802220608ffffffff1f"},
      {"status as bytes", "08022a0164"},
      {"status above 32 bits", "080228ffffffff1f"},
      {"wire type 3", "08000b"},
      {"field number 0", "0800 0000"},
  };
  for (const auto& c : hopCases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    EXPECT_FALSE(HopMessage::Decode(FromHex(hex))) << c.name;
  }
  const Case stopCases[] = {
      {"empty", ""},
      {"hop's STATUS type", "0802"},
      {"peer id missing", "08001200"},
      {"limit truncated", "08001a0208"},
  };
  for (const auto& c : stopCases) EXPECT_FALSE(StopMessage::Decode(FromHex(c.hex))) << c.name;
}

TEST(RelayMessage, RefusesMoreThan4096Bytes) {
  // RESERVE and an unknown bytes field (10) of `padding` bytes: 5 bytes of framing around it.
  auto withPadding = [](std::size_t padding) {
    Bytes m = FromHex("0800520000");
    m[3] = static_cast<std::uint8_t>(0x80 | (padding & 0x7f));
    m[4] = static_cast<std::uint8_t>(padding >> 7);
    m.resize(m.size() + padding, 0);
    return m;
  };
  EXPECT_EQ(withPadding(kRelayMaxMessage - 5).size(), kRelayMaxMessage);
  EXPECT_TRUE(HopMessage::Decode(withPadding(kRelayMaxMessage - 5)));
  EXPECT_FALSE(HopMessage::Decode(withPadding(kRelayMaxMessage - 4)));
  EXPECT_FALSE(StopMessage::Decode(withPadding(kRelayMaxMessage - 4)));
}

TEST(RelayMessage, NamesStatusCodes) {
  EXPECT_EQ(RelayStatusName(RelayStatus::kOk), "OK");
  EXPECT_EQ(RelayStatusName(RelayStatus::kReservationRefused), "RESERVATION_REFUSED");
  EXPECT_EQ(RelayStatusName(RelayStatus::kNoReservation), "NO_RESERVATION");
  EXPECT_EQ(RelayStatusName(static_cast<RelayStatus>(999)), "status 999");
}

}  // namespace
}  // namespace velto::p2p
