// A ChargePost charging station (driver type "CHARGE_POST") over Modbus TCP:
// power, voltages, currents, state of charge, the vehicle's requested
// current and the energy counters. The station takes no limit, so it is no
// controllable device and gets no share: the strategies reckon with what it
// draws like any load nobody controls. Targets are accepted and dropped.
#pragma once

#include <memory>

#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/driver.h"

namespace loadwarden::driver::chargepost {

using Params = modbus::ConnectionOnly;

class ChargePost final : public LoopDriver {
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

}  // namespace loadwarden::driver::chargepost
