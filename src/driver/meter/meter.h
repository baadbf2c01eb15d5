// A SunSpec meter (driver type "METER"): identity from the common model, one
// reading from the first integer meter model found (201 to 204). Read-only,
// and neither controllable nor given current.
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
class Meter final : public Driver {
 public:
  Result<void> ApplyTargetState(const Context& ctx, const TargetDeviceState& target) override;
  bool DistributeCurrent() const override { return false; }
  Result<DeviceMetadata> GetDeviceMetadata(const Context& ctx) override;
  Result<DeviceState> GetDeviceState(const Context& ctx) override;
  Result<void> Init(const Context& ctx, const RawJson& params) override;
  bool IsControllable() const override { return false; }
  Result<void> ReportsPhaseCurrents() const override;

 private:
  std::unique_ptr<modbus::Client> client_;
  Params params_;
  sunspec::InformationModel commonModel_;
  sunspec::InformationModel meterModel_;
};

}  // namespace loadwarden::driver::meter
