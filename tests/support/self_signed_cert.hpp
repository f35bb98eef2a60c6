#pragma once
// A throw-away self-signed certificate made with openssl, removed with its directory when the
// holder goes (tests keep one in a function-local static, so at process exit).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace velto::test {

class SelfSignedCert {
 public:
  // subjectAltName is openssl's form, e.g. "DNS:localhost" or "IP:127.0.0.1".
  SelfSignedCert(const std::string& commonName, const std::string& subjectAltName) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + commonName +
                      " -addext subjectAltName=" + subjectAltName + " -keyout " + key().string() +
                      " -out " + cert().string() + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }

  bool ok() const { return ok_; }
  std::filesystem::path cert() const { return dir_.path() / "cert.pem"; }
  std::filesystem::path key() const { return dir_.path() / "key.pem"; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace velto::test
