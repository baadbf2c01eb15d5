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

class AmperfiedConnect final : public Driver {
 public:
  explicit AmperfiedConnect(std::shared_ptr<demandscaler::DemandScaler> adjuster) : adjuster_(std::move(adjuster)) {}

  Result<void> ApplyTargetState(const Context& ctx, const TargetDeviceState& target) override;
  bool DistributeCurrent() const override { return true; }
  Result<DeviceMetadata> GetDeviceMetadata(const Context& ctx) override;
  Result<DeviceState> GetDeviceState(const Context& ctx) override;
  Result<void> Init(const Context& ctx, const RawJson& params) override;
  bool IsControllable() const override { return true; }

 private:
  // What the charger said it is, read again by every metadata request.
  struct Identity {
    std::string model;
    uint16_t layoutVersion = 0;
  };

  Result<void> readModel(modbus::Session& session);
  Result<void> readLayoutVersion(modbus::Session& session);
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
