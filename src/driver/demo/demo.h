// A synthetic three-phase consumer, for demonstrations without hardware.
#pragma once

#include <mutex>
#include <random>

#include "driver/driver.h"

namespace loadwarden::driver::demo {

class DemoDriver final : public InstantDriver {
 public:
  DemoDriver();

  // Accepts any target and does nothing with it.
  Result<void> ApplyTargetState(const Context& ctx, const TargetDeviceState& target) override;
  bool DistributeCurrent() const override { return false; }
  Result<DeviceMetadata> GetDeviceMetadata(const Context& ctx) override;
  // Random phase currents in [0, 16) A at 230 V / 400 V, stamped with Now().
  Result<DeviceState> GetDeviceState(const Context& ctx) override;
  Result<void> Init(const Context& ctx, const RawJson& params) override;
  bool IsControllable() const override { return false; }

 private:
  std::mutex mu_;
  std::mt19937_64 random_;
};

}  // namespace loadwarden::driver::demo
