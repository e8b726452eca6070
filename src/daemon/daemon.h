#pragma once

namespace kelpwarden {

// The whole life of the daemon process: command line, configuration, threads, the scheduler until
// SIGINT, and the orderly shutdown. Returns the process's exit status.
int run_daemon(int argc, char** argv);

}  // namespace kelpwarden
