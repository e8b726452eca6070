#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <ostream>

#include "ctl/ctl_commands.h"
#include "ctl/event_sink.h"
#include "ctl/event_text.h"

namespace kelpwarden {
namespace {

std::atomic<bool> stop_requested{false};  // set by the signal handler; lock-free
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void request_stop(int) {
  stop_requested.store(true);
}

}  // namespace

// Runs an event sink until SIGINT or SIGTERM: each event is one JSON line on the output stream,
// connections and refusals are told on the error stream.
int sink_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(0, 0);
  EventSinkOptions options;
  options.host = args.option("host").value_or(options.host);
  options.port = port_number(args.option("port").value_or("5011"));
  for (const char* required : {"cert", "key", "ca"}) {
    if (!args.option(required)) throw UsageError(fmt::format("--{} is required", required));
  }
  options.cert = *args.option("cert");
  options.key = *args.option("key");
  options.ca = *args.option("ca");
  EventSink sink(options);

  stop_requested.store(false);
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  io.err << fmt::format("kelpctl sink: listening on {}:{}", options.host, sink.port()) << std::endl;
  sink.serve(
      stop_requested,
      [&](const VelmoraEvent& event) { io.out << event_json_line(event) << std::endl; },
      [&](const std::string& notice) { io.err << "kelpctl sink: " << notice << std::endl; });
  return 0;
}

}  // namespace kelpwarden
