#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "http/http_endpoint.h"

namespace kelpwarden {

// The optional `http` section: `listen`, and optionally `tls_cert_file` with `tls_key_file`
// (HTTPS), `client_ca_file` (with TLS: clients must show a certificate of this CA) and
// `basic_auth_users` (an object of user names to bcrypt hashes). Nothing without the section;
// throws StartupError naming the key at fault. Files are not opened here.
std::optional<HttpSettings> http_settings(const nlohmann::json& daemon_config);

// True for 127.0.0.0/8 and ::1; an empty host (every address) is not loopback.
bool is_loopback_host(const std::string& host);

// The warning for an endpoint that other hosts can reach and that anyone may read: a `listen`
// address that is not loopback with neither TLS nor basic authentication. Nothing otherwise, and
// nothing when the section cannot be read (that is told as an error).
std::optional<std::string> http_exposure_warning(const nlohmann::json& daemon_config);

}  // namespace kelpwarden
