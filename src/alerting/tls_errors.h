#pragma once

#include <string>

namespace kelpwarden {

// Takes every error queued by OpenSSL on this thread and joins their texts with "; ".
std::string openssl_error_text();

}  // namespace kelpwarden
