/*
 * Creates a throwaway PostgreSQL cluster with initdb and pg_ctl and runs SQL on it through libpq.
 * The constructor hands the folder to the postgres user, initialises the cluster, starts it and
 * creates the database, in that order, as each step needs the one before. SQL goes through run(),
 * which opens a superuser connection over the Unix socket for a single call, so session settings
 * do not last from one call to the next.
 */
#include "support/postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace kelpwarden::testing {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultCloser {
  void operator()(PGresult* result) const { PQclear(result); }
};

// initdb and pg_ctl refuse to run as root, so the command is wrapped in runuser, which itself
// needs the tests to run as root.
std::vector<std::string> as_postgres(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return argv;
}

std::unique_ptr<PGconn, ConnectionCloser> superuser(const std::string& socket_dir, int port,
                                                    const char* dbname) {
  const std::string port_text = std::to_string(port);
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* values[] = {socket_dir.c_str(), port_text.c_str(), dbname, "postgres", nullptr};
  std::unique_ptr<PGconn, ConnectionCloser> connection(PQconnectdbParams(keys, values, 0));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("cannot connect as postgres: ") +
                             PQerrorMessage(connection.get()));
  }
  return connection;
}

// The result stays valid after the connection closes at the end of this call. With several
// statements in sql, PQexec returns the last one's result, or the error of the first that fails.
std::unique_ptr<PGresult, ResultCloser> run(const std::string& socket_dir, int port,
                                            const char* dbname, const std::string& sql) {
  auto connection = superuser(socket_dir, port, dbname);
  std::unique_ptr<PGresult, ResultCloser> result(PQexec(connection.get(), sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("SQL failed: " + sql + ": " + PQresultErrorMessage(result.get()));
  }
  return result;
}

}  // namespace

PostgresServer::PostgresServer() : port_(free_loopback_port()) {
  const passwd* postgres = ::getpwnam("postgres");
  if (postgres == nullptr) throw std::runtime_error("there is no user postgres");
  // mkdtemp makes the folder with mode 0700 for the test's own user, so without the change of
  // owner initdb could not create its data folder inside.
  if (::chown(dir_.path().c_str(), postgres->pw_uid, postgres->pw_gid) != 0) {
    throw std::runtime_error("cannot give the cluster's folder to postgres");
  }
  SpawnOptions quiet;
  quiet.stdout_path = dir_.file("initdb.log");
  quiet.stderr_path = dir_.file("initdb.log");
  if (run_command(as_postgres({std::string(kBin) + "initdb", "-D", dir_.file("data"), "-U",
                               "postgres", "--auth-local=trust", "--auth-host=scram-sha-256", "-E",
                               "UTF8", "--locale=C", "--no-sync"}),
                  quiet) != 0) {
    throw std::runtime_error("initdb failed: " + read_file(dir_.file("initdb.log")));
  }
  // With -w, pg_ctl returns only once the server accepts connections, so the CREATE DATABASE below
  // needs no retry loop.
  if (run_command(as_postgres({std::string(kBin) + "pg_ctl", "-D", dir_.file("data"), "-l",
                               dir_.file("postgres.log"), "-w", "-o",
                               "-k " + dir_.path() + " -p " + std::to_string(port_) +
                                   " -h 127.0.0.1 -F -c max_connections=20"
                                   " -c shared_buffers=16MB",
                               "start"}),
                  quiet) != 0) {
    throw std::runtime_error("pg_ctl start failed: " + read_file(dir_.file("postgres.log")));
  }
  run(dir_.path(), port_, "postgres", "CREATE DATABASE kelpwarden");
}

PostgresServer::~PostgresServer() {
  run_command(as_postgres(
      {std::string(kBin) + "pg_ctl", "-D", dir_.file("data"), "-m", "immediate", "-w", "stop"}));
}

void PostgresServer::execute(const std::string& sql) const {
  run(dir_.path(), port_, "kelpwarden", sql);
}

std::string PostgresServer::scalar(const std::string& sql) const {
  const auto result = run(dir_.path(), port_, "kelpwarden", sql);
  // Only a missing row or column throws; a NULL cell comes back from PQgetvalue as an empty
  // string.
  if (PQntuples(result.get()) < 1 || PQnfields(result.get()) < 1) {
    throw std::runtime_error("no value from: " + sql);
  }
  return PQgetvalue(result.get(), 0, 0);
}

}  // namespace kelpwarden::testing
