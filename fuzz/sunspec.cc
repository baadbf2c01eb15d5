// The SunSpec model walk and model decoders over any register image, as a
// device (or anything that answers on its address) presents it. A Modbus
// server on 127.0.0.1 serves the image; the first input byte chooses who
// reads it: mbprobe (walk, identity, inverter and meter sections), or the
// METER, INVERTER or SMA_SUNNY_STORAGE driver (Init walks the chain and picks
// the models, then metadata and state are read). The remaining bytes are the
// holding registers from 40000 on, two bytes each, high byte first; registers
// past them do not exist. Whatever the drivers read must be a state and an
// identity we can publish, with no phase current below zero.
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "core/context.h"
#include "driver/factory.h"
#include "mbprobe/probe.h"
#include "support/modbusserver.h"

namespace lw = loadwarden;
using lw::fuzz::fault;

namespace {

constexpr uint16_t kStart = 40000;
constexpr uint8_t kUnit = 1;

lw::testing::ModbusServer& server() {
  static lw::testing::ModbusServer s;
  return s;
}

std::string connection() {
  return R"({"ConnectionType":"TCP","DeviceId":1,"Tcp":{"Host":"127.0.0.1","Port":)" +
         std::to_string(server().port()) + "}}";
}

void runProbe() {
  std::ostringstream out, err;
  const int status = lw::mbprobe::runProbe({"mbprobe", "-host", "127.0.0.1", "-port", std::to_string(server().port()),
                                            "-device", std::to_string(kUnit), "-offset", std::to_string(kStart)},
                                           out, err);
  if (status != 0) fault("the probe failed on a device's answers", err.str());
}

void runDriver(const std::string& type, const std::string& params) {
  const lw::Context ctx = lw::Context::background();
  auto driver = lw::driver::MakeDriver("device", type, lw::fuzz::discardLogger());
  if (!driver) fault("the factory does not know a family", type);
  if (!(*driver)->Init(ctx, lw::RawJson{params})) return;
  if (auto metadata = (*driver)->GetDeviceMetadata(ctx)) lw::fuzz::checkStable(*metadata, type + " metadata");
  if (auto state = (*driver)->GetDeviceState(ctx)) {
    lw::fuzz::checkStable(*state, type + " state");
    lw::fuzz::checkMagnitudes(*state, type + " state");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint16_t> image;
  const size_t registers = std::min<size_t>((size - 1) / 2, size_t{65536} - kStart);
  image.reserve(registers);
  for (size_t i = 0; i < registers; ++i) {
    image.push_back(static_cast<uint16_t>((data[1 + 2 * i] << 8) | data[2 + 2 * i]));
  }
  server().clearRegisters();
  server().clearLog();
  server().setHolding(kUnit, kStart, image);

  switch (data[0] % 4) {
    case 0: runProbe(); break;
    case 1: runDriver("METER", R"({"RegisterOffset":40000,"Modbus":)" + connection() + "}"); break;
    case 2: runDriver("INVERTER", R"({"RegisterOffset":40000,"Modbus":)" + connection() + "}"); break;
    case 3: runDriver("SMA_SUNNY_STORAGE", R"({"Modbus":)" + connection() + "}"); break;
  }
  return 0;
}
