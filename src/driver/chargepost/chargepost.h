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

class ChargePost final : public Driver {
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

}  // namespace loadwarden::driver::chargepost
