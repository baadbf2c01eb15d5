/*
 * Hands the command line to runProbe and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "mbprobe/probe.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return loadwarden::mbprobe::runProbe(args, std::cout, std::cerr);
}
