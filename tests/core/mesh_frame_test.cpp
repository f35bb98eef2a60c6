// The mesh frame's codec, the replay window and the card text on their own: what a damaged or
// hostile payload does to the parsers, and the bounds.
#include "core/mesh_frame.hpp"

#include <gtest/gtest.h>

#include "core/mesh_contacts.hpp"
#include "core/mesh_replay_window.hpp"

namespace velto::app {
namespace {

// Exercises the frame codec, the replay window and the card parser with values built in memory,
// without a database or server. Each test first shows that good input is taken, then changes one
// thing at a time, such as length, id, time or a line of text, and expects a refusal. Sealing
// refuses with an empty string, opening and parsing with an empty result, and the window with
// false.
TEST(MeshFrame, EveryTruncationAndAnOversizedFrameAreRefused) {
  const auto ann = e2ee::GenerateKeyPair().pair;
  const auto bob = e2ee::GenerateKeyPair().pair;
  protocol::VuruzMessage m;
  m.Type = "call_offer";
  m.Sender = "ann";
  m.Recipient = "bob";
  m.SDP = std::string(2000, 'v');
  const std::string frame = SealMeshFrame(m, NewMeshId(), 5, bob.Public, ann.Private);
  ASSERT_FALSE(frame.empty());
  EXPECT_LT(frame.size(), m.SDP.size() + 128) << "compact: no hex, no JSON";
  auto opened = OpenMeshFrame(frame, ann.Public, bob.Private);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->message.SDP, m.SDP);
  EXPECT_EQ(opened->header.timeMs, 5);
  // Cut lengths run 0, 97, 194 and so on, so the empty frame is tried too.
  for (std::size_t n = 0; n < frame.size(); n += 97)
    EXPECT_FALSE(OpenMeshFrame(frame.substr(0, n), ann.Public, bob.Private)) << n;

  // What a full Vuruz frame carries fits; more than the frame limit is never sealed.
  m.SDP.assign(protocol::kMaxFrameBytes, 'x');
  EXPECT_LE(SealMeshFrame(m, NewMeshId(), 5, bob.Public, ann.Private).size(), kMeshFrameLimit);
  // The SDP alone now fills the limit, so the other fields must push the frame over it.
  m.SDP.assign(kMeshFrameLimit, 'x');
  EXPECT_TRUE(SealMeshFrame(m, NewMeshId(), 5, bob.Public, ann.Private).empty());
}

TEST(MeshReplayWindow, AForgottenIdCannotComeBack) {
  // Room for three ids, and ten minutes of tolerance. Bob's a, b and c fill it, and d pushes out
  // a, sent at now - 4; from then on that time is too old for bob, which is how a repeat is caught
  // without its id.
  MeshReplayWindow window(std::chrono::minutes(10), 3);
  const std::int64_t now = 1'000'000'000;
  EXPECT_TRUE(window.accept("bob", "a", now - 4, now));
  EXPECT_FALSE(window.accept("bob", "a", now - 4, now));
  EXPECT_TRUE(window.accept("carol", "a", now - 4, now)) << "per sender";
  EXPECT_TRUE(window.accept("bob", "b", now - 3, now));
  EXPECT_TRUE(window.accept("bob", "c", now - 2, now));
  EXPECT_TRUE(window.accept("bob", "d", now - 1, now));  // "a" is forgotten here
  EXPECT_FALSE(window.accept("bob", "a", now - 4, now)) << "older than what was forgotten";
  EXPECT_TRUE(window.accept("bob", "e", now, now));
  EXPECT_FALSE(window.accept("bob", "f", now - 10 * 60'000 - 1, now));
  // A new id with a newer time, so only the distance refuses it: 600,001 ms ahead, one past the
  // ten minutes.
  EXPECT_FALSE(window.accept("bob", "g", now + 10 * 60'000 + 1, now));
}

TEST(MeshCard, OnlyAWholeCardParses) {
  MeshCard card{"ann", "bob", 42, {}, "12D3KooWAnnNodeAnnNodeAnnNode"};
  card.secret.fill(9);
  const std::string text = MeshCardText(card);
  auto parsed = ParseMeshCard(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->peerId, card.peerId);
  EXPECT_EQ(parsed->secret, card.secret);
  EXPECT_EQ(parsed->issuedMs, 42);
  // In turn: a wrong last character, an extra line, the last line missing, a negative time, and no
  // text at all.
  for (const std::string& bad :
       {text.substr(0, text.size() - 1) + "!", text + "\nmore", text.substr(0, text.rfind('\n')),
        std::string("velto-mesh-card 1\nann\nbob\n-1\n") + std::string(64, '0') + "\nabc",
        std::string()})
    EXPECT_FALSE(ParseMeshCard(bad)) << bad;
}

}  // namespace
}  // namespace velto::app
