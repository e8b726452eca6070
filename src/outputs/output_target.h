#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace kelpwarden {

// One place alerts go beside the packet server, as the configuration names it: one Alertmanager
// of the `alertmanager` section's urls, or one of the `webhooks`. Holds secrets read from their
// files; name() never shows them (nor the URL's path or query, which may carry a token).
struct OutputTarget {
  enum class Kind { alertmanager, webhook };
  Kind kind = Kind::webhook;
  std::string url;     // Alertmanager: its base URL; webhook: the URL posted to
  std::string origin;  // scheme://host:port of the URL, for the log
  std::map<std::string, std::string> labels;  // Alertmanager: static labels of every alert
  std::optional<std::string> secret;          // webhook: the key of the body's signature
  std::optional<std::string> authorization;   // the Authorization header's value
  std::optional<std::string> ca_file;         // the only CAs trusted when given
  std::size_t outbox_limit = 10'000;          // notices held while the peer fails
  std::chrono::milliseconds drain_time{10'000};
  std::chrono::milliseconds timeout{10'000};
  int ordinal = 0;  // 1, 2... among targets of the same kind and origin; 0 when alone

  std::string name() const {
    return (kind == Kind::alertmanager ? "alertmanager " : "webhook ") + origin +
           (ordinal > 0 ? " #" + std::to_string(ordinal) : std::string());
  }
};

}  // namespace kelpwarden
