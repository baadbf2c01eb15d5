// A circuit breaker without a data connection: a node of the tree whose
// maxima limit what its children may draw together.
#pragma once

#include "driver/driver.h"

namespace loadwarden::driver::breaker {

class BreakerDriver final : public InstantDriver {
 public:
  Result<void> ApplyTargetState(const Context& ctx, const TargetDeviceState& target) override;
  bool DistributeCurrent() const override { return false; }
  Result<DeviceMetadata> GetDeviceMetadata(const Context& ctx) override;
  Result<DeviceState> GetDeviceState(const Context& ctx) override;
  Result<void> Init(const Context& ctx, const RawJson& params) override;
  bool IsControllable() const override { return false; }
  Result<void> ReportsPhaseCurrents() const override { return fail("a breaker placeholder reads nothing"); }
};

}  // namespace loadwarden::driver::breaker
