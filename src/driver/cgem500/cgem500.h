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

class CgEm500 final : public Driver {
 public:
  Result<void> ApplyTargetState(const Context& ctx, const TargetDeviceState& target) override;
  bool DistributeCurrent() const override { return false; }
  Result<DeviceMetadata> GetDeviceMetadata(const Context& ctx) override;
  Result<DeviceState> GetDeviceState(const Context& ctx) override;
  Result<void> Init(const Context& ctx, const RawJson& params) override;
  bool IsControllable() const override { return false; }

 private:
  std::unique_ptr<modbus::Client> client_;  // set by Init; guards itself
};

}  // namespace loadwarden::driver::cgem500
