/*
 * Drains OpenSSL's per-thread error queue oldest first, cutting each text to its buffer, so no
 * stale entry misleads a later call.
 */
#include "alerting/tls_errors.h"

#include <openssl/err.h>

namespace kelpwarden {

std::string openssl_error_text() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS error" : text;
}

}  // namespace kelpwarden
