#pragma once

#include <string>

#include "support/process.h"

namespace kelpwarden::testing {

// A real PostgreSQL 15 cluster made with initdb in a folder of its own, owned by the postgres
// user, listening on a free loopback port (password logins, scram-sha-256) and on a Unix socket
// in that folder (the superuser "postgres" without a password). The database "kelpwarden"
// exists. Stopped with an immediate shutdown.
class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  // Runs SQL (one or several statements) in "kelpwarden" as the superuser; throws with the
  // server's text when it fails.
  void execute(const std::string& sql) const;
  // The first cell of the first row of a query run as the superuser.
  std::string scalar(const std::string& sql) const;

 private:
  int port_;
  TempDir dir_;
};

}  // namespace kelpwarden::testing
