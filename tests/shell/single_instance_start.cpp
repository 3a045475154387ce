// One start's single-instance step in a process of its own, for the tests that race several starts:
// prints "primary <pid>" and stays until it is killed, or "handed" and ends with status 0; a
// failure is printed and ends with status 1. Arguments: the identifier, and the hand-over's
// time-out in milliseconds.

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "shell/single_instance.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::chrono::milliseconds time_out(std::stoi(argv[2]));
  auto paths = jorv::shell::single_instance_socket_paths(argv[1]);
  if (!paths) {
    std::cout << "failed: " << paths.error() << std::endl;
    return 1;
  }
  auto outcome = jorv::shell::acquire_single_instance(*paths, {{"start"}, "/"}, nullptr, time_out);
  if (!outcome) {
    std::cout << "failed: " << outcome.error() << std::endl;
    return 1;
  }
  if (outcome->handed_over) {
    std::cout << "handed" << std::endl;
    return 0;
  }
  std::cout << "primary " << ::getpid() << std::endl;
  for (;;) ::pause();
}
