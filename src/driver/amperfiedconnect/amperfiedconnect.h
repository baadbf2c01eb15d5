// An Amperfied charger of the connect series (driver type
// "AMPERFIED_CONNECT") over Modbus TCP. Init arms the charger's own
// fail-safe, so a charger that loses us falls back to a safe current, and
// learns its model and register layout; a layout older than the one known
// for the model is neither read nor written. The limit is one current for all
// phases, or, on a "connect.solar", a power for the phases the car was last
// seen charging on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "driver/common/demandscaler/demandscaler.h"
#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/driver.h"

namespace loadwarden::driver::amperfiedconnect {

using Params = modbus::ConnectionOnly;

class AmperfiedConnect final : public LoopDriver {
 public:
  explicit AmperfiedConnect(std::shared_ptr<demandscaler::DemandScaler> adjuster) : adjuster_(std::move(adjuster)) {}

  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return true; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return true; }

 private:
  Task<Result<void>> init(Context ctx, RawJson raw);
  Task<Result<DeviceMetadata>> readMetadata(Context ctx);
  Task<Result<DeviceState>> readState(Context ctx);
  Task<Result<void>> writeTarget(Context ctx, TargetDeviceState target);
  // What the charger said it is, read again by every metadata request.
  struct Identity {
    std::string model;
    uint16_t layoutVersion = 0;
  };

  // The caller's session, awaited at once.
  Task<Result<void>> readModel(modbus::Session& session);
  Task<Result<void>> readLayoutVersion(modbus::Session& session);
  Result<void> checkVersion() const;
  Identity identity() const;

  Params params_;  // set by Init, only read afterwards
  std::unique_ptr<modbus::Client> client_;
  std::shared_ptr<demandscaler::DemandScaler> adjuster_;
  mutable std::mutex mu_;
  Identity identity_;  // guarded by mu_
  // The phases the car drew on at the last poll (at least 1 A each).
  int phasesDrawing_ = 0;  // guarded by mu_
};

}  // namespace loadwarden::driver::amperfiedconnect
