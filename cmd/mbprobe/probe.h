// mbprobe: points at a Modbus TCP device, walks its SunSpec model chain and
// prints the identity, the models found and the readings of the inverter and
// meter models. The program's whole behaviour lives here so that it can be
// run against test devices; main() only hands over the process's streams.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/common/modbus/params.h"

namespace loadwarden::mbprobe {

struct Options {
  std::string host = "127.0.0.1";
  int64_t port = 5002;  // not the usual Modbus port 502
  uint64_t device = 126;
  uint64_t offset = 40000;
  bool verbose = true;
};

struct ParsedOptions {
  std::optional<Options> options;  // empty when the program is to end
  int exitStatus = 0;              // then: 0 after -h, 2 after a bad option
};

// Parses the options the way Go's flag package does: one or two dashes,
// "-name value" or "-name=value" (booleans only the latter), "--" or the
// first word that is not an option ends them. argv[0] is the program name.
// Errors and the usage listing go to err.
ParsedOptions parseOptions(const std::vector<std::string>& argv, std::ostream& err);

// The connection the probe uses: TCP, unit = the low 8 bits of the device,
// the default SunSpec encoding.
driver::modbus::Params connectionOf(const Options& options);

// The whole program; returns its exit status. Failures after the options are
// printed as lines on out and still end with status 0.
int runProbe(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace loadwarden::mbprobe
