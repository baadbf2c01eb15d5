// The DriverParams of every driver family, as a device's configuration hands
// them to the family's Init: through the factory and the real Init where that
// reaches no device, and through the family's own decoding and Modbus client
// set-up (the part of Init before the first request) where it would. Every
// family's parameter record must survive a round trip.
#include <string>

#include "common.h"
#include "core/context.h"
#include "driver/alfen/alfen.h"
#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/factory.h"
#include "driver/generic/generic.h"
#include "driver/huawei/huawei.h"
#include "driver/hypercharger/hypercharger.h"
#include "driver/inverter/inverter.h"
#include "driver/meter/meter.h"
#include "driver/phoenixempro/phoenixempro.h"
#include "driver/plexlog/plexlog.h"
#include "driver/smaenergymeter/smaenergymeter.h"
#include "driver/smasunnystorage/smasunnystorage.h"
#include "drivers.h"

namespace lw = loadwarden;
namespace driver = loadwarden::driver;
namespace modbus = loadwarden::driver::modbus;
using lw::fuzz::decodesStably;
using lw::fuzz::fault;

namespace {

// A client made from a connection block says where it goes in the same terms.
void checkClient(const modbus::Params& params) {
  auto client = modbus::NewModbusClient(params);
  if (!client) return;
  const bool rtu = params.ConnectionType == modbus::kRtu;
  if ((*client)->isRtu() != rtu) fault("a client of the wrong kind was made", params.ConnectionType);
  if (rtu != (*client)->serial().has_value()) fault("a client's serial settings do not match its kind");
  const uint8_t unit = params.DeviceId == 0 ? 1 : params.DeviceId;
  if ((*client)->unitId() != unit) fault("a client addresses another unit");
}

// What Init does before it first reaches the device, for the families whose
// Init reaches it: decode, apply what the family forces, make the client.
template <class Params>
void decodeWithoutDevice(std::string_view text, void (*force)(modbus::Params&)) {
  auto params = lw::json::decode<Params>(text);
  if (!params) return;
  if (force != nullptr) force(params->Modbus);
  checkClient(params->Modbus);
}

void forceAmperfied(modbus::Params& p) {
  p.ConnectionType = modbus::kTcp;
  p.ByteOrder = modbus::kBigEndian;
  p.WordOrder = modbus::kLowWordFirst;
  p.DeviceId = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = lw::fuzz::text(data, size);
  const lw::RawJson raw{std::string(input)};
  const lw::Context ctx = lw::Context::background();

  for (const lw::fuzz::Family& family : lw::fuzz::kFamilies) {
    if (family.initReachesDevice) continue;
    auto made = driver::MakeDriver("device", std::string(family.type), lw::fuzz::discardLogger());
    if (!made) fault("the factory does not know a family", family.type);
    (void)(*made)->Init(ctx, raw);
  }
  decodeWithoutDevice<modbus::ConnectionOnly>(input, forceAmperfied);
  decodeWithoutDevice<driver::inverter::Params>(input, nullptr);
  decodeWithoutDevice<driver::meter::Params>(input, nullptr);
  decodeWithoutDevice<driver::smasunnystorage::Params>(input, modbus::ForceTcpDefaultEncoding);
  decodeWithoutDevice<modbus::ConnectionOnly>(input, nullptr);

  decodesStably<modbus::ConnectionOnly>(input, "connection block");
  decodesStably<driver::alfen::Params>(input, "ALFEN parameters");
  decodesStably<driver::generic::Params>(input, "GENERIC parameters");
  decodesStably<driver::huawei::Params>(input, "HUAWEI parameters");
  decodesStably<driver::hypercharger::Params>(input, "ALPITRONIC_HYPERCHARGER parameters");
  decodesStably<driver::inverter::Params>(input, "INVERTER parameters");
  decodesStably<driver::meter::Params>(input, "METER parameters");
  decodesStably<driver::phoenixempro::Params>(input, "PHOENIX_EMPRO parameters");
  decodesStably<driver::plexlog::Params>(input, "PLEXLOG parameters");
  decodesStably<driver::smaenergymeter::Params>(input, "SMA_ENERGY_METER parameters");
  decodesStably<driver::smasunnystorage::Params>(input, "SMA_SUNNY_STORAGE parameters");
  return 0;
}
