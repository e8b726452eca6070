#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/url.h"

namespace kelpwarden {

// HMAC-SHA256 of `data` under `key`: the 32 bytes of the digest.
std::string hmac_sha256(const std::string& key, const std::string& data);

// Signs a request with AWS Signature Version 4: appends "X-Amz-Date" and "Authorization" to
// `headers` ("Name: value" each). Every header given, the host and the date are signed; the
// region and service come from `keys.provider` ("aws:amz:<region>:<service>"). `now` is the
// signing time (UTC seconds). Throws std::invalid_argument for a provider without both.
void sign_sigv4(const std::string& method, const Url& url, std::vector<std::string>& headers,
                const std::string& body, const AwsSigningKeys& keys, std::time_t now);

}  // namespace kelpwarden
