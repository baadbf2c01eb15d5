// The devices of a virtual site as they answer over Modbus: register images
// computed from the site's model when they are read, and writes that set
// the model's limits. The model is shared with the simulation, which moves
// time on; every access holds the site's lock.
#pragma once

#include <mutex>
#include <string>

#include "tools/sitesim/modbusfarm.h"
#include "tools/sitesim/model.h"

namespace loadwarden::sitesim {

// The site, its time and the lock that every thread takes to use them.
struct SharedSite {
  std::mutex mu;
  Site site;
  double t = 0;  // seconds since the start of the run
};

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
