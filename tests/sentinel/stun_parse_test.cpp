/*
 * Feeds hand-built STUN messages to the parser and compares the endpoint text it returns, where an
 * empty string means that no usable IPv4 mapping was found. The helpers work in layers: attr()
 * builds one attribute, message() puts a header in front of a list of them, and header() and
 * withTrailing() cut or extend the bytes to make damaged input. They write the lengths they are
 * given without checking them, which lets a case declare more than it holds.
 */
#include "sentinel/stun_parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace velto::sentinel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A STUN header (given type and cookie, fixed transaction ID) followed by raw attribute bytes;
// the length field is what the attributes add up to, as a server would write it.
Bytes message(std::initializer_list<Bytes> attributes, std::uint16_t type = 0x0101,
              std::uint32_t cookie = 0x2112A442) {
  // Collected first because the header needs its size. Multi-byte fields are written most
  // significant byte first, as STUN requires.
  Bytes body;
  for (const Bytes& a : attributes) body.insert(body.end(), a.begin(), a.end());
  Bytes out = {static_cast<std::uint8_t>(type >> 8),        static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size()),
               static_cast<std::uint8_t>(cookie >> 24),     static_cast<std::uint8_t>(cookie >> 16),
               static_cast<std::uint8_t>(cookie >> 8),      static_cast<std::uint8_t>(cookie)};
  // Bytes 0xB0 to 0xBB complete the 20-byte header.
  for (int i = 0; i < 12; ++i) out.push_back(static_cast<std::uint8_t>(0xB0 + i));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One attribute: type, declared length, then exactly the value bytes given (no padding).
Bytes attr(std::uint16_t type, std::uint16_t length, const Bytes& value) {
  // Sized by the value and not by the declared length, so the two can disagree: length 8 with six
  // bytes makes an attribute that claims more than the message contains.
  Bytes out(4 + value.size());
  out[0] = static_cast<std::uint8_t>(type >> 8);
  out[1] = static_cast<std::uint8_t>(type);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  std::copy(value.begin(), value.end(), out.begin() + 4);
  return out;
}

// The published vector: XOR-MAPPED-ADDRESS for 192.0.2.1:32853.
const Bytes kXorValue = {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
// MAPPED-ADDRESS for 203.0.113.7:8080, not XOR-ed.
const Bytes kMappedValue = {0x00, 0x01, 0x1F, 0x90, 203, 0, 113, 7};
// Family 0x02 and 20 bytes: four for the reserved byte, family and port, sixteen for the address.
const Bytes kIPv6Value = {0x00, 0x02, 0xA1, 0x47, 0x20, 0x01, 0x0d, 0xb8, 0, 0,
                          0,    0,    0,    0,    0,    0,    0,    0,    0, 1};

// message({}) is exactly 20 bytes, so 19 cuts off the last transaction ID byte and 20 leaves a
// complete header without attributes.
Bytes header(std::size_t size) {
  Bytes m = message({});
  m.resize(size);
  return m;
}

// Takes its bytes by value, so the shared constants stay unchanged. Used on a whole message, it
// leaves the header's length field as it was.
Bytes withTrailing(Bytes m, std::initializer_list<std::uint8_t> extra) {
  m.insert(m.end(), extra);
  return m;
}

struct ParseCase {
  const char* name;
  Bytes reply;
  std::string expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

// Empty because the cases carry all the data; it only gives TEST_P a suite to attach to.
class ParseSTUNMappedAddress : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSTUNMappedAddress, GivesTheMappedEndpointOrNothing) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parseSTUNMappedAddress(c.reply), c.expected);
}

// In the XOR cases the port is 0xA147 ^ 0x2112 = 0x8055 = 32853 and the address is E1 12 A6 43 ^
// 21 12 A4 42 = 192.0.2.1. The first usable attribute wins, whichever type it has; IPv6, unknown
// families and values too short for IPv4 are passed over and the walk goes on. In PaddingPastEnd
// the attribute occupies 4 + 5 = 9 bytes, but the padded step is 12, so the next position lies
// beyond the end.
INSTANTIATE_TEST_SUITE_P(
    Sentinel, ParseSTUNMappedAddress,
    ::testing::Values(
        ParseCase{"XorMappedVector", message({attr(0x0020, 8, kXorValue)}), "192.0.2.1:32853"},
        ParseCase{"MappedAddressIsNotXored", message({attr(0x0001, 8, kMappedValue)}),
                  "203.0.113.7:8080"},
        ParseCase{"LongerValueStillParsed",
                  message({attr(0x0020, 12, withTrailing(kXorValue, {0, 0, 0, 0}))}),
                  "192.0.2.1:32853"},
        // XOR uses the fixed cookie, not whatever the header carries.
        ParseCase{"XorIgnoresHeaderCookie", message({attr(0x0020, 8, kXorValue)}, 0x0101, 0),
                  "192.0.2.1:32853"},
        ParseCase{"MessageTypeNotChecked", message({attr(0x0020, 8, kXorValue)}, 0x0111),
                  "192.0.2.1:32853"},
        ParseCase{"MappedFirstDecides",
                  message({attr(0x0001, 8, kMappedValue), attr(0x0020, 8, kXorValue)}),
                  "203.0.113.7:8080"},
        ParseCase{"XorFirstDecides",
                  message({attr(0x0020, 8, kXorValue), attr(0x0001, 8, kMappedValue)}),
                  "192.0.2.1:32853"},
        // Length 5 pads to 8: the walk skips 12 bytes. Unpadded, it would land inside the pad.
        ParseCase{"UnknownAttributePaddedToFour",
                  message({attr(0x8022, 5, {'v', 'e', 'l', 't', 'o', 0, 0, 0}),
                           attr(0x0020, 8, kXorValue)}),
                  "192.0.2.1:32853"},
        ParseCase{"IPv6Skipped", message({attr(0x0020, 20, kIPv6Value)}), ""},
        ParseCase{"IPv6SkippedThenIPv4Found",
                  message({attr(0x0020, 20, kIPv6Value), attr(0x0001, 8, kMappedValue)}),
                  "203.0.113.7:8080"},
        ParseCase{"OtherAttributeTypesIgnored", message({attr(0x8020, 8, kXorValue)}), ""},
        ParseCase{"ShortIPv4ValueSkipped", message({attr(0x0020, 4, {0x00, 0x01, 0xA1, 0x47})}),
                  ""},
        ParseCase{"UnknownFamilySkipped",
                  message({attr(0x0001, 8, {0x00, 0x00, 0x1F, 0x90, 1, 2, 3, 4})}), ""},
        ParseCase{"NoMappedAddress", message({attr(0x8022, 4, {'a', 'b', 'c', 'd'})}), ""},
        ParseCase{"Empty", {}, ""}, ParseCase{"TruncatedHeader", header(19), ""},
        ParseCase{"HeaderOnly", header(20), ""},
        ParseCase{"TruncatedAttributeHeader", withTrailing(header(20), {0x00, 0x20, 0x00}), ""},
        ParseCase{"ValueOverflowsMessage",
                  message({attr(0x0020, 8, {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12})}), ""},
        ParseCase{"MaximalLengthOverflows", message({attr(0x0020, 0xFFFF, kXorValue)}), ""},
        // The last attribute's padding runs past the end: the walk stops cleanly.
        ParseCase{"PaddingPastEnd", message({attr(0x8022, 5, {1, 2, 3, 4, 5})}), ""},
        ParseCase{"LargestValues",
                  message({attr(0x0001, 8, {0x00, 0x01, 0xFF, 0xFF, 255, 255, 255, 255})}),
                  "255.255.255.255:65535"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::sentinel
