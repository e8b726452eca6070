#include <csignal>
#include <iostream>

#include "ctl/kelpctl.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe fails the write; the command reports it
  return kelpwarden::run_kelpctl(std::vector<std::string>(argv + 1, argv + argc),
                                 {std::cin, std::cout, std::cerr});
}
