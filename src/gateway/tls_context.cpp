/*
 * Builds the server's TLS context from a PEM certificate chain and private key, giving back either
 * a context ready for use or an error text. Both files are opened once beforehand, so that one
 * that cannot be opened is reported with its path and the system's reason instead of an OpenSSL
 * message. The OpenSSL error queue belongs to the thread, so it is emptied before loading and
 * again on the failure paths.
 */
#include "gateway/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <fstream>

#include "common/errno_text.hpp"

namespace tamrinet::gateway {

namespace {

common::result<void> checkReadable(const std::string& file) {
  // A failed stream need not set errno, so it is zeroed first; a failure that leaves it 0 is
  // reported as ENOENT.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    int code = errno != 0 ? errno : ENOENT;
    return common::fail("open " + file + ": " + common::errnoText(code));
  }
  return {};
}

// The most useful text for the OpenSSL error just raised: PEM without any block is named as such.
std::string loadError(const boost::system::error_code& ec, const char* input) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
    return std::string("tls: failed to find any PEM data in ") + input + " input";
  }
  return std::string("tls: failed to load ") + input + ": " + ec.message();
}

}  // namespace

common::result<std::unique_ptr<boost::asio::ssl::context>> loadTlsContext(
    const std::string& certFile, const std::string& keyFile) {
  if (auto r = checkReadable(certFile); !r) return common::fail(r.error());
  if (auto r = checkReadable(keyFile); !r) return common::fail(r.error());

  auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // Clients that offer nothing newer than TLS 1.1 fail the handshake.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  context->set_options(boost::asio::ssl::context::default_workarounds |
                       boost::asio::ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);

  boost::system::error_code ec;
  ERR_clear_error();
  context->use_certificate_chain_file(certFile, ec);
  if (ec) return common::fail(loadError(ec, "certificate"));
  context->use_private_key_file(keyFile, boost::asio::ssl::context::pem, ec);
  if (ec) {
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return common::fail("tls: private key does not match public key");
    }
    return common::fail(loadError(ec, "key"));
  }
  // Catches a certificate and key that each loaded but do not belong together, so the mismatch
  // surfaces here and not in later handshakes.
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return common::fail("tls: private key does not match public key");
  }
  return context;
}

}  // namespace tamrinet::gateway
