// Friend requests, answers, and the checks on who may answer what.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

// Each test signs users in through the fixture, lets one client send a step of the friend
// handshake, and judges the server by what the other clients receive or by its log. That something
// is not sent can only be shown by waiting, so those checks pass a short timeout of their own.
class ServerFriends : public VuruzTest {};

TEST_F(ServerFriends, ARequestIsStoredOnceAndShownWhenTheUserComesBack) {
  auto ann = NewUser("ann");
  CreateAccount("bob");
  // The two requests differ only in the case of the name. The single entry expected below shows
  // that "BOB" and "bob" lead to the same account and the same stored request.
  ann->Send(Envelope("friend_request", "ann", "BOB"));
  ann->Send(Envelope("friend_request", "ann", "bob"));
  ASSERT_TRUE(server().WaitForLog("ann asked bob", 2s));
  auto bob = SignIn("bob");
  auto p = bob->Expect("pending_requests");
  ASSERT_TRUE(p && p->Results);
  EXPECT_EQ(*p->Results, std::vector<std::string>{"ann"});
}

TEST_F(ServerFriends, AcceptMakesFriendsAndTellsAnOfflineRequesterLater) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  ann->Send(Envelope("friend_request", "ann", "bob"));
  auto req = bob->Expect("friend_request");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Sender, "ann");
  ann->Close();
  // The accept must not overtake ann's sign-out. If the server still held her connection, bob
  // could be told she is online and friend_accepted could go to the closing socket instead of
  // waiting for her.
  ASSERT_TRUE(server().WaitForLog("[Vuruz] ann signed out", 5s));

  // In an answer the sender field names the user who asked, not the one who answers. The server
  // knows the latter from the connection.
  bob->Send(Envelope("friend_accept", "ann"));
  auto p = bob->Expect("presence");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Sender, "ann");
  EXPECT_EQ(p->Status, "Offline");
  EXPECT_EQ(p->PublicKey.size(), 32u);

  auto again = SignIn("ann", false);
  auto accepted = again->Expect("friend_accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->Sender, "bob");
  EXPECT_FALSE(again->Expect("pending_requests", 200ms));
  // Friends now: presence flows.
  bob->Send(Envelope("status_update", "bob", "", "Away"));
  EXPECT_TRUE(again->Expect("friend_status"));
}

TEST_F(ServerFriends, RejectDeletesTheRequest) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  ann->Send(Envelope("friend_request", "ann", "bob"));
  ASSERT_TRUE(bob->Expect("friend_request"));
  bob->Send(Envelope("friend_reject", "ann"));
  ASSERT_TRUE(server().WaitForLog("bob declined ann", 2s));
  // Accepting afterwards does nothing: there is no request left.
  bob->Send(Envelope("friend_accept", "ann"));
  EXPECT_FALSE(ann->Expect("friend_accepted", 300ms));
  bob->Close();
  // A new sign-in would list a request that is still stored, as in the first test, so silence here
  // shows that the rejection reached the storage.
  auto again = SignIn("bob", false);
  EXPECT_FALSE(again->Expect("pending_requests", 300ms));
}

TEST_F(ServerFriends, RequestsThatMakeNoSenseAreDropped) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  MakeFriends("ann", *ann, "bob", *bob);
  // In turn: ann herself, an existing friend, an account that does not exist, and no recipient.
  for (std::string to : {"ann", "bob", "ghost_user", ""}) {
    ann->Send(Envelope("friend_request", "ann", to));
  }
  EXPECT_FALSE(bob->Expect("friend_request", 300ms)) << "already friends";
  EXPECT_FALSE(ann->Expect("friend_request", 100ms)) << "not to oneself";
  EXPECT_TRUE(server().WaitForLog("dropped a request from ann to unknown user ghost_user", 5s));
}

TEST_F(ServerFriends, NobodyCanAcceptARequestMadeToSomeoneElse) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  auto eve = NewUser("eve");
  ann->Send(Envelope("friend_request", "ann", "bob"));
  ASSERT_TRUE(bob->Expect("friend_request"));
  // The envelope is the same one bob would send. Only the connection it arrives on differs, and
  // the server has to look for a request from ann to eve.
  eve->Send(Envelope("friend_accept", "ann"));
  EXPECT_FALSE(ann->Expect("friend_accepted", 300ms));
  EXPECT_TRUE(server().WaitForLog("dropped an accept from eve: no request from ann", 5s));
  // eve gets no presence of ann out of it either.
  EXPECT_FALSE(eve->Expect("presence", 100ms));
}

TEST_F(ServerFriends, SignInResultCarriesTheFriendList) {
  auto ann = NewUser("ann");
  auto bob = NewUser("bob");
  auto cara = NewUser("cara");
  CreateAccount("dave");
  MakeFriends("ann", *ann, "bob", *bob);
  // ann comes second here and first in the line above, so her list has to include friendships made
  // from either side.
  MakeFriends("cara", *cara, "ann", *ann);
  // A request still open is no friendship.
  ann->Send(Envelope("friend_request", "ann", "dave"));
  ASSERT_TRUE(server().WaitForLog("ann asked dave", 2s));
  ann->Close();
  ASSERT_TRUE(server().WaitForLog("[Vuruz] ann signed out", 5s));

  struct Case {
    std::string user;
    std::vector<std::string> friends;
  };
  for (const Case& c : std::vector<Case>{{"ann", {"bob", "cara"}}, {"dave", {}}}) {
    SCOPED_TRACE(c.user);
    auto client = Connect();
    auto r = Auth(*client, c.user, PasswordOf(c.user));
    ASSERT_TRUE(r && r->Status == "ok");
    // Present even when empty: an empty list says the account has no friends.
    ASSERT_TRUE(r->Results.has_value());
    auto got = *r->Results;
    // The order of the list is not part of what is checked; the expected names are written in
    // sorted order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.friends);
  }
  // A refused sign-in tells nothing about anyone's friends.
  auto stranger = Connect();
  auto refused = Auth(*stranger, "ann", "not the password");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, "error");
  EXPECT_FALSE(refused->Results.has_value());
}

}  // namespace
}  // namespace velto::testing
