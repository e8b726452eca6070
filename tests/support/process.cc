/*
 * Gives the tests child processes, loopback ports, temporary folders, small file helpers and
 * scoped environment variables. ChildProcess forks and executes a program, then tracks it by PID;
 * once wait_for() has reaped it, the stored status answers later calls and no further signal goes
 * to that PID. run_command() builds on this for programs that end by themselves.
 * free_loopback_port() lets go of the port it has tested, while listen_loopback() hands its caller
 * an open socket to close.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelpwarden::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives the name A and the
    // value "b=c".
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Removal comes before addition, so a name in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) environment.erase(name);
  for (const auto& [name, value] : options.env) environment[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers are taken only after env_texts is complete, since its growth could move the
  // strings.
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  const int in = ::open(options.stdin_path.c_str(), O_RDWR);
  // O_APPEND lets stdout and stderr name the same file without one overwriting the other, and
  // keeps what an earlier run logged there.
  const int out = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int err = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open the files of a child");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test process that dies unexpectedly takes its servers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Blocked and ignored signals are inherited through fork and exec, so a test that blocks or
    // ignores them would otherwise pass that on to the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_wait();
}

void ChildProcess::send_signal(int signal) const {
  // After the child is reaped the kernel may give its PID to another process, so no signal is sent
  // then.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // The deadline is checked after waitpid, so a timeout of zero still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill_and_wait() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  wait_for(std::chrono::seconds(10));
}

int run_command(const std::vector<std::string>& argv, const SpawnOptions& options) {
  ChildProcess child(argv, options);
  const auto status = child.wait_for(std::chrono::minutes(2));
  // The destructor of child kills the command as this exception leaves the function.
  if (!status) throw std::runtime_error("command did not end: " + argv.front());
  return *status;
}

namespace {

// The lower end of the kernel's range for outgoing connections' source ports.
int ephemeral_range_start() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  range >> low;
  return low;
}

bool port_is_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int free_loopback_port(int also_free_above) {
  // Chosen below the ephemeral range: a port the kernel hands out itself can be taken as the
  // source port of any outgoing connection (another test's client) before the server binds it.
  // The same holds for a second port `also_free_above` higher (a cluster node's bus).
  thread_local std::mt19937 pick(static_cast<unsigned>(::getpid()) ^
                                 static_cast<unsigned>(std::random_device{}()));
  // With a range start of 32768 and a distance of 10000, high is 22768: ports run from 10000 to
  // 22767 and the second one reaches 32767 at most, still below the range. The floor of 12000
  // keeps the interval from being empty.
  const int high = std::max(ephemeral_range_start() - also_free_above, 12000);
  std::uniform_int_distribution<int> ports(10000, high - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(pick);
    if (port_is_free(port) && (also_free_above == 0 || port_is_free(port + also_free_above))) {
      return port;
    }
  }
  throw std::runtime_error("cannot find a free port");
}

int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  // When the caller passed 0, the kernel chose the port at bind, and getsockname has just filled
  // it in.
  port = ntohs(address.sin_port);
  return fd;
}

bool is_listening(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    if (local_address == local && state == "0A") return true;
  }
  return false;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string of our own.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kelpwarden-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty string, not an error, so messages that quote a log
// still work when there is none.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // The old value is copied at once, because setenv and unsetenv may invalidate the pointer from
  // getenv. name_ keeps only the pointer, so the name must outlive this object.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace kelpwarden::testing
