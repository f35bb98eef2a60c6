/*
 * Prepares OpenSSL for client connections in two stages. A context first fixes the protocol
 * versions, the trusted CAs and the demand for a verified peer; then each connection made from it
 * gets the name or address its certificate must match, which has to happen before the handshake.
 * Failures come back as text, and the last function adds the certificate check's verdict.
 */
#include "net/detail/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velto::net::detail {

std::shared_ptr<asio::ssl::context> MakeClientTlsContext(const std::string& extraCaFile,
                                                         std::string& error) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  // Missing system CA paths are not fatal: an extra CA file may still make the peer trusted.
  ctx->set_default_verify_paths(ec);
  if (!extraCaFile.empty()) {
    ctx->load_verify_file(extraCaFile, ec);
    if (ec) {
      error = "cannot load CA file " + extraCaFile + ": " + ec.message();
      return nullptr;
    }
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

std::string PrepareTlsClient(SSL* ssl, const std::string& host, bool isIpLiteral) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isIpLiteral) {
    // An address is matched against the certificate's IP entries, and no SNI goes out because SNI
    // carries only DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return "TLS: bad IP address " + host;
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return "TLS: cannot set host name " + host;
  }
  return {};
}

std::string DescribeTlsFailure(SSL* ssl, const boost::system::error_code& ec) {
  std::string text = "TLS handshake failed: " + ec.message();
  // Stays X509_V_OK when the handshake broke for another reason, such as a reset before any
  // certificate came, and then nothing is appended.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  }
  return text;
}

}  // namespace velto::net::detail
