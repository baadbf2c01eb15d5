// The chargers of a virtual site as they answer over Modbus TCP, one class
// per charger family the daemon drives: register images computed from the
// site's model when they are read, and writes that set the model's limits.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "tools/sitesim/devices.h"
#include "tools/sitesim/modbusfarm.h"

namespace loadwarden::sitesim {

// Serves the site's charger `charger` as a charger of the daemon's driver
// type `driverType` (e.g. "COMPLEO"); fails for a type that is no simulated
// Modbus charger.
Result<std::shared_ptr<RegisterDevice>> MakeSimulatedCharger(const std::string& driverType,
                                                             std::shared_ptr<SharedSite> shared,
                                                             const std::string& charger);

// The DriverParams (a JSON object) with which the daemon's driver of that
// type reaches a simulated charger served at host:port.
Result<std::string> ChargerDriverParams(const std::string& driverType, const std::string& host, uint16_t port);

// The port a charger of the type must be served on, when its driver takes no
// port (none: any port).
std::optional<uint16_t> ChargerFixedPort(const std::string& driverType);

// A Compleo eBOX wall charger (driver type "COMPLEO"): its charging state,
// its three currents and its per-phase limits.
class CompleoCharger final : public RegisterDevice {
 public:
  CompleoCharger(std::shared_ptr<SharedSite> shared, std::string charger);

  std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t count) override;
  bool Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) override;

 private:
  std::shared_ptr<SharedSite> shared_;
  const std::string charger_;
};

}  // namespace loadwarden::sitesim
