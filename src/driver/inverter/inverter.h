// A SunSpec inverter (driver type "INVERTER"): identity from the common
// model, one reading from the first integer inverter model found (101, 102
// or 103). Read-only, and neither controllable nor given current.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/common/sunspec/models.h"
#include "driver/driver.h"

namespace loadwarden::driver::inverter {

struct Params {
  bool InvertPower = false;     // negates the power (production becomes negative), every model
  uint16_t RegisterOffset = 0;  // where the SunSpec marker is; no default beyond 0
  modbus::Params Modbus;
};

template <class V>
void describe(V& v, Params& r) {
  v.field("InvertPower", r.InvertPower);
  v.field("RegisterOffset", r.RegisterOffset);
  v.field("Modbus", r.Modbus);
}

// Everything is set by Init and only read afterwards; the client guards itself.
class Inverter final : public LoopDriver {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return false; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return false; }

 private:
  std::unique_ptr<modbus::Client> client_;
  Params params_;
  sunspec::InformationModel commonModel_;
  sunspec::InformationModel inverterModel_;
};

}  // namespace loadwarden::driver::inverter
