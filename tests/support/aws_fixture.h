#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace kelpwarden::testing {

// The Timestream stand-in (tests/fixtures/timestream_standin.py) on a free loopback port, running
// a script of answers; it checks every request's signature with botocore and records it.
class TimestreamStandin {
 public:
  explicit TimestreamStandin(const nlohmann::json& script, bool demo = false);
  ~TimestreamStandin();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Every request received so far: target, body, signature_ok, security_token, host.
  std::vector<nlohmann::json> requests() const;

 private:
  int port_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// A page of the service's Query answer with one text column per name.
nlohmann::json standin_page(const std::vector<std::string>& columns,
                            const std::vector<std::vector<std::string>>& rows,
                            const std::string& next_token = "");

// A minimal HTTP/1.1 server on loopback for the credential sources' endpoints (instance metadata,
// container credentials, STS). Answers by "METHOD path" from a table; records every request.
class HttpStub {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  explicit HttpStub(std::map<std::string, Reply> replies);
  ~HttpStub();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const;

 private:
  void serve();
  std::map<std::string, Reply> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace kelpwarden::testing
