#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "daemon/store_reload.h"
#include "http/http_endpoint.h"
#include "store/redis_store.h"

namespace kelpwarden {

// The replies of the daemon's HTTP endpoint: liveness (/-/healthy), readiness (/-/ready), the
// figures for Prometheus (/metrics) and the status page (/). Reads the shared figures of `config`;
// owns connections to both stores for the status page's objects, used by the endpoint's thread
// alone.
class StatusViews {
 public:
  StatusViews(Config& config, std::string host_name);

  HttpReply respond(const std::string& path);

  HttpReply healthy(double steady_now) const;
  HttpReply ready() const;
  std::string metrics_text();
  std::string status_page(double wall_now);

 private:
  Config& config_;
  const std::string host_name_;
  std::unique_ptr<RedisStore> state_store_;
  std::unique_ptr<RedisStore> check_store_;
  StoreReloads store_reloads_;  // a reload that moves a store connects it anew
};

}  // namespace kelpwarden
