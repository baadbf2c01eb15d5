// One connector of an Alpitronic hypercharger (driver type
// "ALPITRONIC_HYPERCHARGER") over Modbus TCP: the connector's DC voltage,
// current and power and the vehicle's request in, a requested power out.
// The connector number selects a block of 100 registers.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/common/demandscaler/demandscaler.h"
#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/driver.h"

namespace loadwarden::driver::hypercharger {

struct Params {
  int64_t ConnectorNumber = 0;
  modbus::Params Modbus;
};

template <class V>
void describe(V& v, Params& r) {
  v.field("ConnectorNumber", r.ConnectorNumber);
  v.field("Modbus", r.Modbus);
}

class HyperCharger final : public LoopDriver {
 public:
  explicit HyperCharger(std::shared_ptr<demandscaler::DemandScaler> adjuster) : adjuster_(std::move(adjuster)) {}

  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return true; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return true; }
  Result<void> ReportsPhaseCurrents() const override { return fail("a DC charger reports its direct current only"); }

 private:
  // Set by Init and only read afterwards; the client guards itself.
  uint16_t base_ = 0;  // the connector's first register
  std::unique_ptr<modbus::Client> client_;
  std::shared_ptr<demandscaler::DemandScaler> adjuster_;
};

}  // namespace loadwarden::driver::hypercharger
