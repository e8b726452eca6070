#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "daemon/store_reload.h"
#include "http/http_endpoint.h"
#include "store/redis_store.h"

namespace kelpwarden {

// The replies of the daemon's HTTP endpoint: liveness (/-/healthy), readiness (/-/ready), the
// figures for Prometheus (/metrics) and the status page (/). Called on several of the endpoint's
// threads at once: health, readiness and metrics read only the shared figures of `config`, never a
// store, so nothing that the page does can hold them up. The page reads a bounded number of
// tracked states (`states_read`), never the whole keyspace, and says when there are more; one page
// is made at a time, through connections to both stores that it owns.
class StatusViews {
 public:
  static constexpr std::size_t kStatesRead = 5000;
  StatusViews(Config& config, std::string host_name, std::size_t states_read = kStatesRead);

  HttpReply respond(const std::string& path);

  HttpReply healthy(double steady_now) const;
  HttpReply ready() const;
  std::string metrics_text();
  std::string status_page(double wall_now);
  // The Content-Security-Policy of the page: its own inline style and nothing else.
  static const std::string& page_policy();

 private:
  std::string objects_section(double wall_now);

  Config& config_;
  const std::string host_name_;
  const std::size_t states_read_;
  std::timed_mutex page_mutex_;  // guards what follows: one page at a time
  std::unique_ptr<RedisStore> state_store_;
  std::unique_ptr<RedisStore> check_store_;
  StoreReloads store_reloads_;  // a reload that moves a store connects it anew
};

}  // namespace kelpwarden
