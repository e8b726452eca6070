#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

namespace kelpwarden {

// Where the system's trusted CAs are: SSL_CERT_FILE when set, else a hashed certificate directory
// (SSL_CERT_DIR or OpenSSL's default) when it holds hashed names; neither means OpenSSL's defaults.
struct SystemTrust {
  std::optional<std::string> file;
  std::optional<std::string> hashed_folder;
};
SystemTrust system_trust_location();

// Points a TLS context at the system's trusted CAs. SSL_CERT_FILE, when set, is loaded as it
// stands; otherwise a hashed certificate directory is used, whose certificates are read only when
// a peer's chain needs them, which keeps the whole bundle (about a megabyte of parsed certificates
// per context) out of memory. Without such a directory, OpenSSL's default file and directory.
// Returns false when OpenSSL refuses.
bool use_system_trust_store(SSL_CTX* context);

}  // namespace kelpwarden
