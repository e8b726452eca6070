#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace kelpwarden::testing {

// A real InfluxDB 1.x server (influxd) on free loopback ports, with its data in a folder of its own
// and the database "kelpwarden" created. Stopped by PID.
class InfluxServer {
 public:
  InfluxServer();
  ~InfluxServer();
  int port() const { return port_; }
  // Runs a query through the HTTP API (microsecond epochs) and returns the JSON reply's text.
  std::string query(const std::string& q) const;

 private:
  int port_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kelpwarden::testing
