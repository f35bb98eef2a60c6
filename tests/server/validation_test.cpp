/*
 * Pins down, mostly with tables of accepted and refused input, the rules for user names and group
 * ids, the counting of UTF-8 text and the presence that friends are shown.
 */
#include "server/wire/validation.hpp"

#include <gtest/gtest.h>

namespace velto::server {
namespace {

// An empty result means the name is accepted. Lengths 3 and 32 pass, 2 and 33 do not. "Convo_12_x"
// has only permitted characters but the shape of a group id, case aside, while plain "convo"
// passes.
TEST(ServerValidation, UserNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"abc", true},
      {std::string(32, 'a'), true},
      {"A.b_c-9", true},
      {"ab", false},
      {std::string(33, 'a'), false},
      {"a b", false},
      {"ann\n", false},
      {"caf\xc3\xa9", false},
      {"Convo_12_x", false},
      {"convo", true},
      {"", false},
      {"a/../b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckUsername(c.name).empty(), c.ok) << c.name;
}

// The creator is all that follows the underscore after the digits, so "convo_1_ann_b" belongs to
// "ann_b", and case is ignored in the comparison. A 19-digit number passes, a 21-digit one does
// not.
TEST(ServerValidation, GroupIds) {
  struct Case {
    std::string id, creator;
    bool group, ofCreator;
  };
  const Case cases[] = {
      {"convo_1700000000123456789_ann", "ann", true, true},
      {"convo_1_ann_b", "ann_b", true, true},
      {"convo_1_ANN", "ann", true, true},
      {"convo_1_ann", "bob", true, false},
      {"convo__ann", "ann", false, false},
      {"convo_12", "", false, false},
      {"convo_12_", "", false, false},
      {"convo_x1_ann", "ann", false, false},
      {"convo_123456789012345678901_ann", "ann", false, false},
      {"ann", "ann", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsGroupId(c.id), c.group) << c.id;
    EXPECT_EQ(IsGroupIdOf(c.id, c.creator), c.ofCreator) << c.id;
  }
}

// The five bytes of the third text make 3 code points. Broken text gives -1, which keeps it apart
// from the empty text's 0.
TEST(ServerValidation, Utf8LengthCountsCodePointsAndRejectsBrokenText) {
  EXPECT_EQ(Utf8Length(""), 0);
  EXPECT_EQ(Utf8Length("abc"), 3);
  EXPECT_EQ(Utf8Length("\xc3\xa9t\xc3\xa9"), 3);
  EXPECT_EQ(Utf8Length("\xf0\x9f\x98\x80"), 1);
  EXPECT_EQ(Utf8Length("\xc3"), -1);
  EXPECT_EQ(Utf8Length("\x80"), -1);
}

// Matching is exact: lower-case "online" is shown as Offline, while an empty value counts as
// Online.
TEST(ServerValidation, PresenceShownToFriends) {
  EXPECT_EQ(ShownPresence("Away"), "Away");
  EXPECT_EQ(ShownPresence("Invisible"), "Offline");
  EXPECT_EQ(ShownPresence(""), "Online");
  EXPECT_EQ(ShownPresence("online"), "Offline");
}

}  // namespace
}  // namespace velto::server
