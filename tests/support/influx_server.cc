#include "support/influx_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/http_client.h"

namespace kelpwarden::testing {
namespace {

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

InfluxServer::InfluxServer() : port_(free_loopback_port()) {
  const int rpc_port = free_loopback_port();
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
                 std::to_string(port_) +
                 "\"\n  log-enabled = false\n"
                 "[logging]\n  level = \"warn\"\n");
  SpawnOptions options;
  options.stderr_path = dir_.file("influxd.log");
  options.stdout_path = dir_.file("influxd.log");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"influxd", "run", "-config", dir_.file("influxdb.conf")}, options);
  auto http = make_curl_http_client();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    try {
      HttpRequest ping;
      ping.url = "http://127.0.0.1:" + std::to_string(port_) + "/ping";
      if (http->send(ping).status == 204) break;
    } catch (const HttpTransportError&) {
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("influxd did not start: " + read_file(dir_.file("influxd.log")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  HttpRequest create;
  create.method = "POST";
  create.url = "http://127.0.0.1:" + std::to_string(port_) + "/query";
  create.headers = {"Content-Type: application/x-www-form-urlencoded"};
  create.body = "q=CREATE+DATABASE+kelpwarden";
  if (http->send(create).status != 200) throw std::runtime_error("CREATE DATABASE failed");
}

InfluxServer::~InfluxServer() {
  process_->kill_and_wait();
}

std::string InfluxServer::query(const std::string& q) const {
  HttpRequest request;
  request.url =
      "http://127.0.0.1:" + std::to_string(port_) + "/query?db=kelpwarden&epoch=u&q=" + form(q);
  return make_curl_http_client()->send(request).body;
}

}  // namespace kelpwarden::testing
