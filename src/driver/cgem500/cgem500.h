// A Carlo Gavazzi EM530 or EM540 three-phase energy meter (driver type
// "CG_EM500") over Modbus RTU: voltages, currents, powers and energy
// counters, plus the model and firmware version. Read-only.
#pragma once

#include <memory>

#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/driver.h"

namespace loadwarden::driver::cgem500 {

using Params = modbus::ConnectionOnly;

class CgEm500 final : public LoopDriver {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return false; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return false; }

 private:
  std::unique_ptr<modbus::Client> client_;  // set by Init; guards itself
};

}  // namespace loadwarden::driver::cgem500
