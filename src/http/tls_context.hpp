// The server's TLS configuration from PEM files: the certificate chain (leaf first) and its
// private key. TLS 1.2 and later. ALPN offers "h2" and "http/1.1" and picks h2 when the client
// offers both; a client without ALPN, or offering neither, speaks HTTP/1.1.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tamrinet::http {

// Fails with "open <file>: <reason>" or "read <file>: <reason>" when a file cannot be read, or with a "tls: ..." text when
// its contents do not load, the key does not match the certificate, or OpenSSL cannot make a
// context at all (its configuration names a provider that does not load).
common::result<std::unique_ptr<boost::asio::ssl::context>> loadTlsContext(
    const std::string& certFile, const std::string& keyFile);

}  // namespace tamrinet::http
