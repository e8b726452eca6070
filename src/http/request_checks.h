#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelpwarden {

// The request headers as received, in order, duplicates kept.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// Why a request to the read-only endpoint is refused with 400 before it is answered, or nothing.
// Framing that two parties could read two ways (both Content-Length and Transfer-Encoding, more
// than one Content-Length, white space between a header's name and its colon) is refused as the
// HTTP/1.1 rules ask, and so is any body (no request here carries one), and a request of
// `version` HTTP/1.1 without exactly one Host, or of any version with more than one.
std::optional<std::string> refused_request(const RequestHeaders& headers,
                                           const std::string& version = "HTTP/1.1");

}  // namespace kelpwarden
