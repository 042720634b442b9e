#include "http/tls_library.hpp"

#include <openssl/crypto.h>

namespace tamrinet::http {

void setUpTlsLibrary() {
  // Marks the configuration as loaded without reading any: later initialisations, the
  // OPENSSL_CONF variable included, load none.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace tamrinet::http
