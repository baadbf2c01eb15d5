// A Compleo eBOX wall charger (driver type "COMPLEO") over Modbus TCP: phase
// currents and the IEC 61851 charging state in, per-phase limits out. The
// charger needs a quarter of a second between connections.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "driver/common/demandscaler/demandscaler.h"
#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/driver.h"

namespace loadwarden::driver::compleo {

using Params = modbus::ConnectionOnly;

class Compleo final : public LoopDriver {
 public:
  explicit Compleo(std::shared_ptr<demandscaler::DemandScaler> adjuster) : adjuster_(std::move(adjuster)) {}

  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return true; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return true; }

 private:
  Task<Result<DeviceMetadata>> readMetadata(Context ctx);
  Task<Result<DeviceState>> readState(Context ctx);
  Task<Result<void>> writeTarget(Context ctx, TargetDeviceState target);
  std::unique_ptr<modbus::Client> client_;  // set by Init; guards itself
  std::shared_ptr<demandscaler::DemandScaler> adjuster_;
  std::mutex mu_;
  std::optional<DeviceMetadata> metadata_;  // guarded by mu_; read once, kept for life
};

}  // namespace loadwarden::driver::compleo
