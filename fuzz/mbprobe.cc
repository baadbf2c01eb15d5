// mbprobe's command line: the input is the arguments after the program name,
// separated by NUL bytes. Parsing either ends the program (status 0 after
// -h, 2 with a message after a bad option) or gives options; options give a
// connection the Modbus client takes, and their values written back as
// options parse to the same options.
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "driver/common/modbus/client.h"
#include "mbprobe/probe.h"

namespace lw = loadwarden;
namespace mbprobe = loadwarden::mbprobe;
using lw::fuzz::fault;

namespace {

bool same(const mbprobe::Options& a, const mbprobe::Options& b) {
  return a.host == b.host && a.port == b.port && a.device == b.device && a.offset == b.offset &&
         a.verbose == b.verbose;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv{"mbprobe"};
  std::string_view rest = lw::fuzz::text(data, size);
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  std::ostringstream err;
  const mbprobe::ParsedOptions parsed = mbprobe::parseOptions(argv, err);
  if (!parsed.options) {
    if (parsed.exitStatus != 0 && parsed.exitStatus != 2) fault("the probe ends with an unknown status");
    if (err.str().empty()) fault("the probe ends without a word");
    return 0;
  }
  if (parsed.exitStatus != 0) fault("options given with a failure status");
  if (!err.str().empty()) fault("options given with an error message", err.str());

  const mbprobe::Options& options = *parsed.options;
  const lw::driver::modbus::Params params = mbprobe::connectionOf(options);
  if (params.ConnectionType != lw::driver::modbus::kTcp || params.Tcp.Host != options.host ||
      params.Tcp.Port != options.port || params.DeviceId != static_cast<uint8_t>(options.device)) {
    fault("the connection does not follow the options");
  }
  (void)lw::driver::modbus::NewModbusClient(params);

  std::ostringstream err2;
  const auto again = mbprobe::parseOptions(
      {"mbprobe", "-host=" + options.host, "-port=" + std::to_string(options.port),
       "-device=" + std::to_string(options.device), "-offset=" + std::to_string(options.offset),
       std::string("-verbose=") + (options.verbose ? "true" : "false")},
      err2);
  if (!again.options || !same(*again.options, options)) fault("the options written back parse otherwise", err2.str());
  return 0;
}
