// wss with a self-signed certificate made for the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

std::filesystem::path CertDir() {
  static std::filesystem::path dir = [] {
    auto d = MakeTempDir("vuruz-cert");
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout " +
        (d / "key.pem").string() + " -out " + (d / "cert.pem").string() + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? d : std::filesystem::path();
  }();
  return dir;
}

class ServerTls : public VuruzTest {
  void SetUp() override {
    if (CertDir().empty()) GTEST_FAIL() << "openssl could not make a certificate";
    VuruzTest::SetUp();
  }
  std::vector<std::string> ExtraArgs() const override {
    return {"--tls-cert", (CertDir() / "cert.pem").string(), "--tls-key",
            (CertDir() / "key.pem").string()};
  }
};

TEST_F(ServerTls, SignsInOverWssWithTheCertificateTrusted) {
  EXPECT_TRUE(server().WaitForLog("(wss, paths /ws and /cable)", 5s));
  ConnectOptions tls;
  tls.tls = true;
  tls.caFile = (CertDir() / "cert.pem").string();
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
  WsTestClient c;
  EXPECT_NE(c.Connect(server().Port(), tls), "");
}

}  // namespace
}  // namespace velto::testing
