/*
 * Hands the command line to run_daemon and returns its exit status.
 */
#include "daemon/daemon.h"

int main(int argc, char** argv) {
  return kelpwarden::run_daemon(argc, argv);
}
