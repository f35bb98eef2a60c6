#pragma once
// A throw-away CA and a server certificate it signed, for TLS tests on loopback.
#include <memory>
#include <string>
#include <vector>

namespace velto::net::nettest {

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
};

class TestPki {
 public:
  // subjectAltNames like "DNS:localhost" or "IP:127.0.0.1" go into the server certificate.
  explicit TestPki(const std::string& subjectAltNames);
  ~TestPki();

  const std::string& caFile() const { return caFile_; }  // PEM of the CA, for the client
  const TlsIdentity& server() const { return server_; }

 private:
  std::string dir_;
  std::string caFile_;
  TlsIdentity server_;
};

}  // namespace velto::net::nettest
