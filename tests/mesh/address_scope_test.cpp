// Which of our addresses a peer may learn, by where the peer stands.
#include <gtest/gtest.h>

#include "mesh/address_scope.hpp"

namespace velto::p2p {
namespace {

// A helper that returns a value can't use ASSERT, so a bad text is reported as a failure and an
// empty address goes on into the caller's check.
Multiaddr M(const char* text) {
  auto addr = Multiaddr::Parse(text);
  EXPECT_TRUE(addr) << text;
  return addr.value_or(Multiaddr());
}

TEST(AddressScope, EachAddressHasTheScopeOfItsLeadingIp) {
  struct Case {
    const char* addr;
    AddrScope scope;
  };
  // Appended to a relay's address below. The scope then follows the relay's IP at the front, not
  // the peer behind it.
  const char* relay = "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/p2p-circuit";
  const std::string viaPublic = std::string("/ip4/198.51.100.9/tcp/4001") + relay;
  const std::string viaPrivate = std::string("/ip4/192.168.0.9/tcp/4001") + relay;
  for (const Case c : {
           Case{"/ip4/127.0.0.1/tcp/1", AddrScope::kLoopback},
           Case{"/ip4/127.9.9.9/tcp/1", AddrScope::kLoopback},
           Case{"/ip4/0.0.0.0/tcp/1", AddrScope::kLoopback},
           Case{"/ip6/::1/tcp/1", AddrScope::kLoopback},
           Case{"/ip6/::/tcp/1", AddrScope::kLoopback},
           Case{"/ip4/10.1.2.3/tcp/1", AddrScope::kPrivate},
           Case{"/ip4/172.16.0.1/tcp/1", AddrScope::kPrivate},
           Case{"/ip4/172.31.255.1/tcp/1", AddrScope::kPrivate},
           Case{"/ip4/192.168.1.2/tcp/1", AddrScope::kPrivate},
           Case{"/ip4/100.64.0.1/tcp/1", AddrScope::kPrivate},
           Case{"/ip4/100.127.255.254/tcp/1", AddrScope::kPrivate},
           Case{"/ip4/169.254.7.7/tcp/1", AddrScope::kPrivate},
           Case{"/ip6/fd12:3456::1/tcp/1", AddrScope::kPrivate},
           Case{"/ip6/fe80::1/tcp/1", AddrScope::kPrivate},
           Case{"/ip6/::ffff:10.0.0.1/tcp/1", AddrScope::kPrivate},
           Case{"/ip4/172.32.0.1/tcp/1", AddrScope::kPublic},
           Case{"/ip4/100.128.0.1/tcp/1", AddrScope::kPublic},
           Case{"/ip4/100.63.255.255/tcp/1", AddrScope::kPublic},
           Case{"/ip4/203.0.113.7/tcp/1", AddrScope::kPublic},
           Case{"/ip6/2001:db8::1/tcp/1", AddrScope::kPublic},
           Case{"/ip6/::ffff:8.8.8.8/tcp/1", AddrScope::kPublic},
           Case{"/dns4/example.com/tcp/443", AddrScope::kPublic},
           Case{viaPublic.c_str(), AddrScope::kPublic},
           Case{viaPrivate.c_str(), AddrScope::kPrivate},
       }) {
    EXPECT_EQ(ScopeOf(M(c.addr)), c.scope) << c.addr;
  }
  // A peer that came to us through a relay may be anywhere.
  EXPECT_EQ(RemoteScopeOf(M(viaPrivate.c_str())), AddrScope::kPublic);
  // Without a relay in the address, the remote's scope is simply that of its IP.
  EXPECT_EQ(RemoteScopeOf(M("/ip4/10.0.0.2/tcp/5")), AddrScope::kPrivate);
}

TEST(AddressScope, APeerLearnsOnlyWhatItsOwnPlaceAllows) {
  const std::string relayed =
      "/ip4/198.51.100.9/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/"
      "p2p-circuit";
  // The order matters, as the cases below pick by index: 0 is loopback, 1 to 3 are private, 4 is
  // public and 5 goes through a relay with a public IP.
  const std::vector<Multiaddr> own{M("/ip4/127.0.0.1/tcp/1"),   M("/ip4/192.168.1.2/tcp/1"),
                                   M("/ip4/100.64.3.3/tcp/1"),  M("/ip6/fd00::5/tcp/1"),
                                   M("/ip4/203.0.113.7/tcp/1"), M(relayed.c_str())};
  struct Case {
    AddrScope remote;
    std::vector<Multiaddr> told;
  };
  // Each narrower place learns all that the wider one does and more: two addresses for public,
  // five for private and all six for loopback.
  for (const auto& c : {
           Case{AddrScope::kPublic, {own[4], own[5]}},
           Case{AddrScope::kPrivate, {own[1], own[2], own[3], own[4], own[5]}},
           Case{AddrScope::kLoopback, own},
       }) {
    SCOPED_TRACE(static_cast<int>(c.remote));
    // Comparing vectors also checks that the addresses keep their original order.
    EXPECT_EQ(AddrsFor(own, c.remote), c.told);
  }
}

}  // namespace
}  // namespace velto::p2p
