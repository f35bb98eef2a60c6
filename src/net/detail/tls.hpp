#pragma once
// Client-side TLS set-up shared by the WebSocket and HTTP transports: peer verification
// against the system CAs (plus an optional extra CA file) and the host name or IP checked.
#include <memory>
#include <string>

#include "asio/asio.hpp"

namespace velto::net::detail {

// A client context that verifies peers. error receives why the extra CA file was unusable.
std::shared_ptr<asio::ssl::context> MakeClientTlsContext(const std::string& extraCaFile,
                                                         std::string& error);

// Sets SNI and the name (or address) the certificate must carry on one connection.
std::string PrepareTlsClient(SSL* ssl, const std::string& host, bool isIpLiteral);

// A readable reason for a failed TLS handshake, with OpenSSL's verification detail.
std::string DescribeTlsFailure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace velto::net::detail
