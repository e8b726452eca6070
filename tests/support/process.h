#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelpwarden::testing {

struct SpawnOptions {
  std::string stdin_path = "/dev/null";  // opened read-write, so a FIFO stays open
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
  std::string working_directory;           // empty: the test's own
  std::map<std::string, std::string> env;  // set in the child, added to the test's own
  std::vector<std::string> unset_env;      // removed in the child
};

// A child process started by a test. The destructor kills it (SIGKILL, by its PID) if it still
// runs, and reaps it.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signal) const;
  // The exit status (128 + signal number when killed), or nothing if it still runs at the deadline.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void kill_and_wait();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end and returns its exit status.
int run_command(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking, below the kernel's
// range for outgoing connections; with `also_free_above`, the port that much higher is free too.
int free_loopback_port(int also_free_above = 0);
// A listening TCP socket on 127.0.0.1 at `port`, or at a free port when it is 0; returns the
// socket and sets `port`.
int listen_loopback(int& port);

// True when a socket listens on 127.0.0.1:port (read from /proc, without connecting).
bool is_listening(int port);

// A new empty directory under the system's temporary directory; removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Sets (or, with nullopt, removes) an environment variable of the test process until the end of
// its scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kelpwarden::testing
