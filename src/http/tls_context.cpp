#include "http/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include "common/file_content.hpp"

namespace tamrinet::http {

namespace {

// The most useful text for a failed load: PEM without any block is named as such.
std::string loadError(const boost::system::error_code& ec, const char* input) {
  ERR_clear_error();
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    auto code = static_cast<unsigned long>(ec.value());
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      return std::string("tls: failed to find any PEM data in ") + input + " input";
    }
    if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
      return "tls: private key does not match public key";
    }
  }
  return std::string("tls: failed to load ") + input + ": " + ec.message();
}

// Why OpenSSL made no context: the first reason it queued, in its own words.
std::string contextError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "tls: cannot create TLS context";
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return std::string("tls: cannot create TLS context: ") + reason;
}

// ALPN protocols in wire format, in the server's order of preference (RFC 7301 section 3.1).
constexpr unsigned char offeredProtocols[] = "\x02h2\x08http/1.1";

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned int inLength, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, offeredProtocols, sizeof offeredProtocols - 1, in,
                            inLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN, as HTTP/1.1
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

common::result<std::unique_ptr<boost::asio::ssl::context>> loadTlsContext(
    const std::string& certFile, const std::string& keyFile) {
  auto certText = common::readFileContent(certFile);
  if (!certText) return common::fail(certText.error());
  auto keyText = common::readFileContent(keyFile);
  if (!keyText) return common::fail(keyText.error());
  if (certText->find("-----BEGIN") == std::string::npos) {
    return common::fail("tls: failed to find any PEM data in certificate input");
  }
  if (keyText->find("-----BEGIN") == std::string::npos) {
    return common::fail("tls: failed to find any PEM data in key input");
  }
  // Files given the wrong way round are the usual mistake; say so.
  if (certText->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    if (certText->find("PRIVATE KEY-----") != std::string::npos) {
      return common::fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return common::fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  if (keyText->find("PRIVATE KEY-----") == std::string::npos &&
      keyText->find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    return common::fail("tls: found a certificate rather than a key in the PEM for the private key");
  }

  // Made here rather than by Asio's constructor, which throws when OpenSSL cannot make one (a
  // provider of OPENSSL_CONF that does not load, say): that is a start-up error like the others.
  ERR_clear_error();
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (native == nullptr) return common::fail(contextError());
  auto context = std::make_unique<boost::asio::ssl::context>(native);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  context->set_options(boost::asio::ssl::context::default_workarounds |
                       boost::asio::ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);  // also required by HTTP/2 (RFC 9113 9.2.1)
  SSL_CTX_set_alpn_select_cb(native, selectProtocol, nullptr);

  boost::system::error_code ec;
  ERR_clear_error();
  context->use_certificate_chain(boost::asio::buffer(*certText), ec);
  if (ec) return common::fail(loadError(ec, "certificate"));
  context->use_private_key(boost::asio::buffer(*keyText), boost::asio::ssl::context::pem, ec);
  if (ec) return common::fail(loadError(ec, "key"));
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return common::fail("tls: private key does not match public key");
  }
  return context;
}

}  // namespace tamrinet::http
