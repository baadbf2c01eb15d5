// A Huawei SmartLogger, the data logger of a PV installation (driver type
// "HUAWEI"), over Modbus TCP. A configured device reads one of the logger's
// views, chosen by its mode: PV production ("SOLAR"), the inverters' output
// ("INVERTER") or the grid connection as its power meter sees it ("GRID").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/driver.h"

namespace loadwarden::driver::huawei {

struct Params {
  modbus::Params Modbus;
  std::string Mode;  // "SOLAR", "INVERTER" or "GRID"
};

template <class V>
void describe(V& v, Params& r) {
  v.field("Modbus", r.Modbus);
  v.field("Mode", r.Mode);
}

class HuaweiSmartLogger final : public LoopDriver {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return false; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return false; }
  Result<void> ReportsPhaseCurrents() const override;

 private:
  // Set by Init and only read afterwards; the client guards itself.
  Params params_;
  std::unique_ptr<modbus::Client> client_;
  uint16_t powerRegisterOffset_ = 0;
  uint16_t currentRegisterOffset_ = 0;  // 0: the mode has no phase currents
  bool production_ = false;             // the logger counts production positive
};

}  // namespace loadwarden::driver::huawei
