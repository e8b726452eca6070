/*
 * Runs influxd as a child process and talks to it over its HTTP API. The constructor writes the
 * configuration, starts the server, then creates the admin user (if a password is set) and the
 * database through execute(), which works only after start() has seen a ping answered. The port,
 * options and data folder belong to the object rather than to the process, so stop() followed by
 * start() brings back the same server with its data.
 */
#include "support/influx_server.h"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "core/http_client.h"

namespace kelpwarden::testing {
namespace {

// Percent-encodes each byte that is not a letter or digit, so "a b&c" becomes "a%20b%26c" and a
// password or statement cannot end its parameter early. The unsigned char keeps bytes above 127
// within the range that isalnum accepts.
std::string form(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

InfluxServer::InfluxServer(InfluxServerOptions options)
    : options_(std::move(options)), port_(free_loopback_port()) {
  std::string http_extra;
  if (options_.admin_password) http_extra += "  auth-enabled = true\n";
  if (options_.https_cert) {
    http_extra += "  https-enabled = true\n  https-certificate = \"" + *options_.https_cert +
                  "\"\n  https-private-key = \"" + options_.https_key.value_or("") + "\"\n";
  }
  const int rpc_port = free_loopback_port();
  // influxd reads this file as it starts, so it has to be written before start(); a later restart
  // reuses it unchanged.
  write_file(dir_.file("influxdb.conf"),
             "reporting-disabled = true\n"
             "bind-address = \"127.0.0.1:" +
                 std::to_string(rpc_port) +
                 "\"\n"
                 "[meta]\n  dir = \"" +
                 dir_.file("meta") +
                 "\"\n"
                 "[data]\n  dir = \"" +
                 dir_.file("data") + "\"\n  wal-dir = \"" + dir_.file("wal") +
                 "\"\n  query-log-enabled = false\n"
                 "[monitor]\n  store-enabled = false\n"
                 "[http]\n  bind-address = \"127.0.0.1:" +
                 std::to_string(port_) + "\"\n  log-enabled = false\n" + http_extra +
                 "[logging]\n  level = \"warn\"\n");
  start();
  // With authentication on, the first user may be made without a login.
  if (options_.admin_password &&
      execute("CREATE USER admin WITH PASSWORD '" + *options_.admin_password +
              "' WITH ALL PRIVILEGES") != 200) {
    throw std::runtime_error("CREATE USER failed");
  }
  // This comes after the user because, with authentication on, login() sends that user's name and
  // password.
  if (execute("CREATE DATABASE kelpwarden") != 200) {
    throw std::runtime_error("CREATE DATABASE failed");
  }
}

void InfluxServer::start() {
  SpawnOptions spawn;
  spawn.stderr_path = dir_.file("influxd.log");
  spawn.stdout_path = dir_.file("influxd.log");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"influxd", "run", "-config", dir_.file("influxdb.conf")}, spawn);
  auto http = make_http_client();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    // Until the port is open the request fails with a transport error, which only means another
    // try 50 ms later; influxd answers /ping with 204 once it serves.
    try {
      HttpRequest ping = request();
      ping.url = base_url() + "/ping";
      if (http->send(ping).status == 204) break;
    } catch (const HttpTransportError&) {
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("influxd did not start: " + read_file(dir_.file("influxd.log")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void InfluxServer::freeze() {
  process_->send_signal(SIGSTOP);
  frozen_ = true;
}

void InfluxServer::thaw() {
  process_->send_signal(SIGCONT);
  frozen_ = false;
}

void InfluxServer::stop() {
  // Thawing also clears frozen_, so the flag does not carry over to the process of a later
  // start().
  if (frozen_) thaw();
  process_->kill_and_wait();
}

std::string InfluxServer::base_url() const {
  return std::string(options_.https_cert ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::string InfluxServer::login() const {
  return options_.admin_password ? "&u=admin&p=" + form(*options_.admin_password) : "";
}

HttpRequest InfluxServer::request() const {
  HttpRequest request;
  request.ca_file = options_.ca_file;
  return request;
}

long InfluxServer::execute(const std::string& statement) const {
  HttpRequest post = request();
  post.method = "POST";
  // login() begins with "&", so the URL needs a parameter before it; x=1 only fills that place.
  post.url = base_url() + "/query?x=1" + login();
  post.headers = {"Content-Type: application/x-www-form-urlencoded"};
  post.body = "q=" + form(statement);
  return make_http_client()->send(post).status;
}

long InfluxServer::write(const std::string& lines) const {
  HttpRequest post = request();
  post.method = "POST";
  post.url = base_url() + "/write?db=kelpwarden&precision=s" + login();
  post.body = lines;
  return make_http_client()->send(post).status;
}

InfluxServer::~InfluxServer() {
  if (frozen_) thaw();
  process_->kill_and_wait();
}

std::string InfluxServer::query(const std::string& q) const {
  HttpRequest get = request();
  get.url = base_url() + "/query?db=kelpwarden&epoch=u&q=" + form(q) + login();
  return make_http_client()->send(get).body;
}

}  // namespace kelpwarden::testing
