// wss with a self-signed certificate made for the test.
#include <gtest/gtest.h>

#include "self_signed_cert.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

// Both tests share one certificate. The server's flags and the client's caFile have to name the
// same one, or the trusted sign-in could not succeed.
const velto::test::SelfSignedCert& Cert() {
  static const velto::test::SelfSignedCert cert("localhost", "DNS:localhost");
  return cert;
}

class ServerTls : public VuruzTest {
  void SetUp() override {
    // GTEST_FAIL returns from SetUp, so no server is started without its certificate.
    if (!Cert().ok()) GTEST_FAIL() << "openssl could not make a certificate";
    VuruzTest::SetUp();
  }
  std::vector<std::string> ExtraArgs() const override {
    return {"--tls-cert", Cert().cert().string(), "--tls-key", Cert().key().string()};
  }
};

TEST_F(ServerTls, SignsInOverWssWithTheCertificateTrusted) {
  EXPECT_TRUE(server().WaitForLog("(wss, paths /ws and /cable)", 5s));
  ConnectOptions tls;
  tls.tls = true;
  // Being self-signed, the certificate serves as its own CA file. The name checked is the default
  // sniHost, "localhost", although the client dials 127.0.0.1.
  tls.caFile = Cert().cert().string();
  WsTestClient plain;
  EXPECT_NE(plain.Connect(server().Port()), "") << "a TLS server does not speak plain ws";
  auto c = Connect(tls);
  VuruzMessage m = Envelope("register", "ann", "", "password-1");
  m.Email = "ann@example.test";
  c->Send(m);
  auto reply = c->Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, "pending_verification");
}

TEST_F(ServerTls, AClientThatDoesNotTrustTheCertificateIsNotConnected) {
  ConnectOptions tls;
  tls.tls = true;  // no CA: the self-signed certificate does not verify
  // A bare client, because the fixture's Connect would count the expected refusal as a test
  // failure.
  WsTestClient c;
  EXPECT_NE(c.Connect(server().Port(), tls), "");
}

}  // namespace
}  // namespace velto::testing
