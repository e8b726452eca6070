/*
 * Picks the source of trusted CAs and loads it into a TLS context. system_trust_location only
 * decides, from two environment variables and a look at file names; use_system_trust_store acts on
 * the answer. A file named in the environment wins without being checked, so one that cannot be
 * loaded makes the setup fail rather than fall back to a directory.
 */
#include "core/system_trust.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelpwarden {
namespace {

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A name such as 9d66eef0.0, as `openssl rehash` and update-ca-certificates make them.
bool is_hashed_name(std::string_view name) {
  const auto dot = name.find('.');
  // Without a dot, find returns npos, which is not 8 either; `9d66eef0.` fails for want of a
  // number.
  if (dot != 8 || name.size() == dot + 1) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i < dot ? !hex : (i > dot && !(c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool has_hashed_certificates(const std::string& directories) {
  std::size_t from = 0;
  while (from <= directories.size()) {
    const std::size_t end = std::min(directories.find(':', from), directories.size());
    std::error_code error;
    // With the error_code overloads a missing or unreadable directory ends its own loop without
    // throwing, and the next in the list is tried.
    for (std::filesystem::directory_iterator entry(directories.substr(from, end - from), error),
         last;
         !error && entry != last; entry.increment(error)) {
      if (is_hashed_name(entry->path().filename().native())) return true;
    }
    from = end + 1;
  }
  return false;
}

}  // namespace

SystemTrust system_trust_location() {
  SystemTrust trust;
  if (const char* file = environment(X509_get_default_cert_file_env())) {
    trust.file = file;
    return trust;
  }
  const char* listed = environment(X509_get_default_cert_dir_env());
  const std::string directories = listed != nullptr ? listed : X509_get_default_cert_dir();
  // One hashed name anywhere is enough, and the whole colon-separated list is kept, not just the
  // directory that had it.
  if (has_hashed_certificates(directories)) trust.hashed_folder = directories;
  return trust;
}

bool use_system_trust_store(SSL_CTX* context) {
  const SystemTrust trust = system_trust_location();
  if (trust.file) return SSL_CTX_load_verify_file(context, trust.file->c_str()) == 1;
  if (trust.hashed_folder) {
    return SSL_CTX_load_verify_dir(context, trust.hashed_folder->c_str()) == 1;
  }
  return SSL_CTX_set_default_verify_paths(context) == 1;
}

}  // namespace kelpwarden
