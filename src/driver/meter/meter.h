// A SunSpec meter (driver type "METER"): identity from the common model, one
// reading from the first meter model found, the integer ones (201 to 204)
// before the float ones (211 to 214). Phase currents are reported as
// magnitudes, a single- or split-phase meter reads 0 A and 0 W on the phases
// it does not have. Read-only, and neither controllable nor given current.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/common/sunspec/models.h"
#include "driver/driver.h"

namespace loadwarden::driver::meter {

struct Params {
  uint16_t RegisterOffset = 0;  // where the SunSpec marker is; no default beyond 0
  modbus::Params Modbus;
};

template <class V>
void describe(V& v, Params& r) {
  v.field("RegisterOffset", r.RegisterOffset);
  v.field("Modbus", r.Modbus);
}

// Everything is set by Init and only read afterwards; the client guards itself.
class Meter final : public LoopDriver {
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
  sunspec::InformationModel meterModel_;
};

}  // namespace loadwarden::driver::meter
