#include "driver/huawei/huawei.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/phases/phases.h"

namespace loadwarden::driver::huawei {
namespace {

using modbus::Table;

struct ModeRegisters {
  const char* mode;
  uint16_t power;    // signed 32-bit, W
  uint16_t current;  // 3 × 32-bit, of which the low 16 bits count, signed, in 0.1 A; 0: none
  bool production;
};

// The logger answers its own values (the PV plant, the inverters) at unit 0;
// its power meter's at the unit the site configures.
constexpr uint8_t kLoggerUnit = 0;
constexpr ModeRegisters kModes[] = {
    {"SOLAR", 40521, 0, true},
    {"INVERTER", 40525, 40572, true},
    {"GRID", 32278, 32272, false},
};

constexpr double kTenths = 10;

}  // namespace

Task<Result<void>> HuaweiSmartLogger::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("JSON unmarshal params", params.error());
  modbus::ForceTcpDefaultEncoding(params->Modbus);
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  for (const ModeRegisters& m : kModes) {
    if (params->Mode != m.mode) continue;
    powerRegisterOffset_ = m.power;
    currentRegisterOffset_ = m.current;
    production_ = m.production;
    if (m.production) {
      if (auto r = (*client)->setUnitId(kLoggerUnit); !r) co_return fail("set unit id", r.error());
    }
  }
  params_ = std::move(*params);
  client_ = std::move(*client);
  co_return Result<void>{};
}

Task<Result<DeviceMetadata>> HuaweiSmartLogger::GetDeviceMetadataAsync(Context) {
  co_return DeviceMetadata{.Model = "SmartLogger " + params_.Mode, .Additional = AdditionalValues{}};
}

Task<Result<DeviceState>> HuaweiSmartLogger::GetDeviceStateAsync(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  auto raw = co_await session->readUint32(powerRegisterOffset_, Table::Holding);
  if (!raw) co_return fail("reading active power", raw.error());
  double power = static_cast<int32_t>(*raw);
  // Production is negative everywhere else in the system.
  if (production_ && power != 0) power = -power;
  ThreePhasePowerReading ac;
  ac.Power.Total = power;
  if (currentRegisterOffset_ != 0) {
    auto currents = co_await session->readUint32s(currentRegisterOffset_, 3, Table::Holding);
    if (!currents) co_return fail("reading currents", currents.error());
    const auto amperes = [](uint32_t value) { return static_cast<int16_t>(value & 0xFFFF) / kTenths; };
    // The logger's meter signs its currents by direction; a fuse sees the magnitude.
    ac.Current = phases::Magnitudes({amperes((*currents)[0]), amperes((*currents)[1]), amperes((*currents)[2])});
  }
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  co_return state;
}

Task<Result<void>> HuaweiSmartLogger::ApplyTargetStateAsync(Context, TargetDeviceState) { co_return Result<void>{}; }

Result<void> HuaweiSmartLogger::ReportsPhaseCurrents() const {
  if (currentRegisterOffset_ != 0) return {};
  return fail("only the GRID and INVERTER views of a SmartLogger report phase currents");
}

}  // namespace loadwarden::driver::huawei
