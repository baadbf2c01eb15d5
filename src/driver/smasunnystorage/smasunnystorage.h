// The SMA Sunny Storage battery system (driver type "SMA_SUNNY_STORAGE"),
// read over SunSpec: identity from the common model, power from the single
// phase inverter model 101 and the state of charge from the basic storage
// controls (model 124). It counts as controllable and takes part in the
// distribution, but target states are not written to it.
#pragma once

#include <memory>

#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/common/sunspec/models.h"
#include "driver/driver.h"

namespace loadwarden::driver::smasunnystorage {

struct Params {
  modbus::Params Modbus;  // always used as TCP, big-endian, high word first
};

template <class V>
void describe(V& v, Params& r) {
  v.field("Modbus", r.Modbus);
}

// Everything is set by Init and only read afterwards; the client guards itself.
class SmaSunnyStorage final : public LoopDriver {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return true; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return true; }
  Result<void> ReportsPhaseCurrents() const override {
    return fail("an SMA Sunny Storage is read on phase L1 only");
  }

 private:
  std::unique_ptr<modbus::Client> client_;
  Params params_;
  sunspec::InformationModel commonModel_;
  sunspec::InformationModel storageModel_;
  sunspec::InformationModel inverterModel_;
};

}  // namespace loadwarden::driver::smasunnystorage
