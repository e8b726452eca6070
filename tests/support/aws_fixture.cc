/*
 * Gives tests two local servers to call in place of real services. TimestreamStandin runs a Python
 * script as a child process and trades files with it in one directory: the reply script is written
 * before launch, and recorded requests are read back as JSON lines. HttpStub serves canned replies
 * from a thread inside the test process, with a mutex guarding the request list that this thread
 * fills and the test reads. Both stop their server in the destructor.
 */
#include "support/aws_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace kelpwarden::testing {

TimestreamStandin::TimestreamStandin(const nlohmann::json& script, bool demo)
    : port_(free_loopback_port()) {
  write_file(dir_.file("script.json"), script.dump());
  std::vector<std::string> argv{
      "/usr/bin/python3", KELPWARDEN_SOURCE_DIR "/tests/fixtures/timestream_standin.py",
      "--port",           std::to_string(port_),
      "--script",         dir_.file("script.json"),
      "--record",         dir_.file("requests.jsonl")};
  if (demo) argv.push_back("--demo");
  SpawnOptions options;
  options.stderr_path = dir_.file("stderr");
  process_ = std::make_unique<ChildProcess>(argv, options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!is_listening(port_)) {
    // The zero wait only polls the child, so an early exit fails at once with its stderr instead
    // of using up the 20 seconds.
    if (std::chrono::steady_clock::now() > deadline ||
        process_->wait_for(std::chrono::milliseconds(0))) {
      throw std::runtime_error("the Timestream stand-in did not start: " +
                               read_file(dir_.file("stderr")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TimestreamStandin::~TimestreamStandin() {
  process_->kill_and_wait();
}

std::vector<nlohmann::json> TimestreamStandin::requests() const {
  std::vector<nlohmann::json> requests;
  std::istringstream lines(read_file(dir_.file("requests.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    // Parsing an empty string would throw, so blank lines are skipped.
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  }
  return requests;
}

nlohmann::json standin_page(const std::vector<std::string>& columns,
                            const std::vector<std::vector<std::string>>& rows,
                            const std::string& next_token) {
  nlohmann::json page{{"QueryId", "q1"},
                      {"ColumnInfo", nlohmann::json::array()},
                      {"Rows", nlohmann::json::array()}};
  for (const auto& name : columns) {
    page["ColumnInfo"].push_back({{"Name", name}, {"Type", {{"ScalarType", "VARCHAR"}}}});
  }
  // A row {"a", "b"} becomes {"Data": [{"ScalarValue": "a"}, {"ScalarValue": "b"}]}. Row widths
  // are not checked against the columns.
  for (const auto& row : rows) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& cell : row) data.push_back({{"ScalarValue", cell}});
    page["Rows"].push_back({{"Data", data}});
  }
  if (!next_token.empty()) page["NextToken"] = next_token;
  return page;
}

HttpStub::HttpStub(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
  // The socket must exist before the thread starts, because serve() reads listener_ without a
  // lock.
  listener_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  // The flag is set first so that serve() leaves its loop after a request in progress; the
  // shutdown wakes a blocked accept. Closing waits for the join, so the thread never uses a closed
  // descriptor.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::vector<HttpStub::Request> HttpStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpStub::serve() {
  while (!stopping_) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    while (true) {
      pollfd fd{client, POLLIN, 0};
      // Five seconds of silence ends the read, and whatever has arrived is still recorded and
      // answered.
      if (::poll(&fd, 1, 5000) <= 0) break;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        // Searching all the data so far finds a terminator split across two reads.
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string lower = data.substr(0, header_end);
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const auto at = lower.find("content-length:");
          if (at != std::string::npos) content_length = std::stoul(lower.substr(at + 15));
        }
      }
      // With headers ending at offset 35 and Content-Length 5, reading stops at 35 + 4 + 5 = 44
      // bytes. Without that header the length stays 0.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    }
    Request request;
    std::istringstream head(data.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> request.method >> request.path;
    while (std::getline(head, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // getline leaves the carriage return, so " text/plain\r" ends up as "text/plain". For a
      // blank value, npos + 1 wraps to 0 and everything is erased.
      value.erase(value.find_last_not_of("\r ") + 1);
      request.headers[name] = value;
    }
    if (header_end != std::string::npos) request.body = data.substr(header_end + 4);
    Reply reply{404, "not found"};
    // Keys look like "GET /path" and must match exactly, query string included.
    if (auto found = replies_.find(request.method + " " + request.path); found != replies_.end()) {
      reply = found->second;
    }
    {
      std::lock_guard lock(mutex_);
      // Recording comes before the send, so a client holding its reply can already find its
      // request in requests().
      requests_.push_back(std::move(request));
    }
    const std::string response = "HTTP/1.1 " + std::to_string(reply.status) +
                                 " Stub\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + reply.body;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

}  // namespace kelpwarden::testing
