#pragma once

#include <memory>
#include <optional>
#include <string>

#include "alerting/velmora_client.h"
#include "core/config.h"

namespace kelpwarden {

inline constexpr int ALERTING_PORT = 5011;

// The alert dispatcher's life: turns each (work item, alert result) of alert_queue into an event
// and sends it through its own VelmoraClient, strictly in order. When the client cannot be made
// from the `alerting` section it says so on standard error and from then on drains the queue,
// dropping and counting the alerts, so that the queue cannot grow without end.
class AlertDispatcher {
 public:
  // `port` and `cacert` exist for tests; the daemon uses 5011 and the system trust store.
  explicit AlertDispatcher(Config& config, int port = ALERTING_PORT,
                           std::optional<std::string> cacert = std::nullopt);

  // Until the exit flag is seen.
  void run();
  bool has_client() const { return client_ != nullptr; }

 private:
  void send(const AlertPair& pair);
  void drop(const AlertPair& pair);
  void report_dropped();

  Config& config_;
  std::unique_ptr<VelmoraClient> client_;  // absent when it could not be made
  long long dropped_ = 0;                  // alerts dropped since the last report
};

}  // namespace kelpwarden
