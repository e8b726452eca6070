#pragma once

#include <string>

#include "core/output_feed.h"

namespace kelpwarden {

// The JSON document a webhook receives for one packet's occasion: rule, rule_name, host, object,
// rc, state, text, value, warning, critical, since, time, reason and instance (the daemon that
// sent it). Texts that are not UTF-8 are mended with U+FFFD.
std::string webhook_body(const OutputNotice& notice, const std::string& instance);

// The X-Kelpwarden-Signature header's value: "sha256=" and the lower-case hex HMAC-SHA256 of the
// body under the secret.
std::string webhook_signature(const std::string& secret, const std::string& body);

}  // namespace kelpwarden
