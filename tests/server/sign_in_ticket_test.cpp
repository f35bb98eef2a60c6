// Sign-in tickets: the answer to a sign-in carries one, and with it the next sign-in (after a
// restart too) needs no password check; a ticket that does not hold leaves the password to
// decide.
#include <gtest/gtest.h>

#include <thread>

#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

class SignInTicket : public VuruzTest {
 protected:
  // The ticket of a fresh sign-in of `name`.
  std::string TicketOf(const std::string& name) {
    auto c = Connect();
    auto r = Auth(*c, name, PasswordOf(name));
    EXPECT_TRUE(r && r->Status == "ok");
    return r ? r->Token : std::string();
  }
  std::optional<VuruzMessage> AuthWith(const std::string& name, const std::string& password,
                                       const std::string& ticket) {
    auto c = Connect();
    auto m = Envelope("auth", name, "", password);
    m.Token = ticket;
    c->Send(m);
    return c->Expect("auth_result");
  }
};

TEST_F(SignInTicket, ATicketSignsInWithoutThePasswordAlsoAfterARestart) {
  CreateAccount("ann");
  std::string ticket = TicketOf("ann");
  ASSERT_FALSE(ticket.empty());
  // The password is not what lets it in: a wrong one goes along unchecked.
  auto r = AuthWith("ann", "not-the-password", ticket);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "ok");
  EXPECT_FALSE(r->Token.empty()) << "each sign-in brings a fresh ticket";
  Restart();
  r = AuthWith("ann", "not-the-password", ticket);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "ok") << "the ticket key outlives the process";
}

TEST_F(SignInTicket, ATicketThatDoesNotHoldLeavesThePasswordToDecide) {
  CreateAccount("ann");
  CreateAccount("bob");
  std::string ticket = TicketOf("ann");
  ASSERT_GT(ticket.size(), 10u);
  std::string altered = ticket;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  std::string later = "9" + ticket;  // a later expiry the MAC does not cover
  struct Case {
    const char* what;
    std::string name, ticket;
  };
  for (const Case& c : {Case{"altered", "ann", altered}, Case{"expiry changed", "ann", later},
                        Case{"another user's", "bob", ticket}, Case{"not a ticket", "ann", "x.y"},
                        Case{"oversized", "ann", std::string(4096, 'a')}}) {
    auto wrong = AuthWith(c.name, "not-the-password", c.ticket);
    ASSERT_TRUE(wrong) << c.what;
    EXPECT_EQ(wrong->Status, "error") << c.what;
    EXPECT_EQ(wrong->Error, "invalid username or password") << c.what;
    auto right = AuthWith(c.name, PasswordOf(c.name), c.ticket);
    ASSERT_TRUE(right) << c.what;
    EXPECT_EQ(right->Status, "ok") << c.what;
  }
}

class SignInTicketExpiry : public SignInTicket {
  std::vector<std::string> ExtraArgs() const override { return {"--ticket-lifetime", "1"}; }
};

TEST_F(SignInTicketExpiry, AnExpiredTicketIsNotTaken) {
  CreateAccount("ann");
  std::string ticket = TicketOf("ann");
  std::this_thread::sleep_for(2100ms);
  auto r = AuthWith("ann", "not-the-password", ticket);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "error");
}

}  // namespace
}  // namespace velto::testing
