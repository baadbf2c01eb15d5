// A Plexlog gateway (driver type "PLEXLOG") over Modbus TCP. The gateway
// offers three sets of registers; a configured device reads the one its mode
// names: solar production ("SOLAR"), usage ("USAGE") or the meter (any other).
#pragma once

#include <memory>
#include <string>

#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/driver.h"

namespace loadwarden::driver::plexlog {

struct Params {
  std::string Mode;
  modbus::Params Modbus;
};

template <class V>
void describe(V& v, Params& r) {
  v.field("Mode", r.Mode);
  v.field("Modbus", r.Modbus);
}

class Plexlog final : public LoopDriver {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return false; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return false; }
  Result<void> ReportsPhaseCurrents() const override {
    return fail("a Plexlog gateway reports its total power only");
  }

 private:
  // Set by Init and only read afterwards; the client guards itself.
  Params params_;
  std::unique_ptr<modbus::Client> client_;
};

}  // namespace loadwarden::driver::plexlog
