#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/http_client.h"

#include "support/process.h"

namespace kelpwarden::testing {

// How the test server is reached: with `admin_password`, authentication is on and the user
// "admin" has every right; with a certificate and key it speaks HTTPS only (`ca_file` trusts it).
struct InfluxServerOptions {
  std::optional<std::string> admin_password;
  std::optional<std::string> https_cert;
  std::optional<std::string> https_key;
  std::optional<std::string> ca_file;
};

// A real InfluxDB 1.x server (influxd) on free loopback ports, with its data in a folder of its own
// and the database "kelpwarden" created. Stopped by PID.
class InfluxServer {
 public:
  explicit InfluxServer(InfluxServerOptions options = {});
  ~InfluxServer();
  int port() const { return port_; }
  // Runs a query through the HTTP API (microsecond epochs) and returns the JSON reply's text.
  std::string query(const std::string& q) const;
  // Sends an InfluxQL statement (POST /query) as the admin; the HTTP status.
  long execute(const std::string& statement) const;
  // Writes line-protocol lines (times in seconds) into "kelpwarden" as the admin; the HTTP status.
  long write(const std::string& lines) const;
  std::string url() const { return base_url(); }

  // Outages: SIGSTOP and SIGCONT (a server that accepts and never answers), and a stop and a
  // start on the same port with the same data.
  void freeze();
  void thaw();
  void stop();
  void start();

 private:
  std::string base_url() const;
  std::string login() const;  // "&u=admin&p=..." when authentication is on
  HttpRequest request() const;

  InfluxServerOptions options_;
  int port_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  bool frozen_ = false;
};

}  // namespace kelpwarden::testing
