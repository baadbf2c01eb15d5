// What the simulated meters and inverters have in common: a reading of the
// site's model taken under the site's lock when the device is read, the
// energy counters that run with it, and the register devices of each family.
#pragma once

#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "tools/sitesim/devices.h"
#include "tools/sitesim/modbusfarm.h"

namespace loadwarden::sitesim {

inline constexpr double kHertz = 50;
// Where the simulated SunSpec devices start their map, as SunSpec devices
// customarily do.
inline constexpr uint16_t kSunSpecMapStart = 40000;
// Between two phases of the 230 V supply.
inline constexpr double kLineVolts = kVolts * std::numbers::sqrt3;

// Watt-hours drawn from and fed into the grid on each phase of a device. They
// run by what the device measures when it is read: a device that nobody reads
// counts the time since the last reading at the currents of the next one.
class EnergyCounters {
 public:
  // Counts the currents `amperes` (positive drawn, negative fed) since the
  // last call; the first call only starts the clock.
  void Run(const Phases& amperes, double t);
  const Phases& Imported() const { return imported_; }
  const Phases& Exported() const { return exported_; }

 private:
  std::optional<double> last_;
  Phases imported_{};
  Phases exported_{};
};

// One reading of a device: its currents on its own phases, positive when
// drawn from the grid and negative when fed into it, and its counters.
struct Reading {
  Phases Amperes{};
  const EnergyCounters& Energy;

  double Watts(size_t phase) const { return kVolts * Amperes[phase]; }
  double TotalWatts() const { return Watts(0) + Watts(1) + Watts(2); }
};

// A device of the site as one family of meters lays it out in registers. Each
// read takes the site's lock, reads the model at the site's time, runs the
// counters (guarded by the same lock) and answers from the family's layout.
class SiteDevice : public RegisterDevice {
 public:
  SiteDevice(std::shared_ptr<SharedSite> shared, std::string id);

  std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t count) final;
  // Meters and inverters take no writes.
  WriteAnswer Write(uint8_t, uint16_t, std::span<const uint16_t>) override { return WriteAnswer::kNoSuchRegister; }

 protected:
  // The site's part this device stands for.
  const std::string& id() const { return id_; }
  // The device's currents at time t, signed as a reading's.
  virtual Result<Phases> currents(const Site& site, const std::string& id, double t) const;
  // The registers of a read, or none when the family has none there.
  virtual std::optional<std::vector<uint16_t>> registers(const Reading& reading, uint8_t unit, uint8_t function,
                                                         uint16_t address, uint16_t count) const = 0;

 private:
  std::shared_ptr<SharedSite> shared_;
  const std::string id_;
  EnergyCounters energy_;  // under shared_->mu
};

// The value nearest to v, as the bits of a signed 16-bit register (saturated).
uint16_t Int16Register(double v);
// Signed and unsigned 32-bit values, high word first.
void PutInt32(std::vector<uint16_t>& out, double v);
void PutUint32(std::vector<uint16_t>& out, double v);

// The register devices by family; `id` is a meter of the site, or for the
// inverter a PV inverter.
std::shared_ptr<RegisterDevice> MakeSunSpecMeter(std::shared_ptr<SharedSite> shared, std::string id);
std::shared_ptr<RegisterDevice> MakeSunSpecInverter(std::shared_ptr<SharedSite> shared, std::string id);
std::shared_ptr<RegisterDevice> MakeCgEm500(std::shared_ptr<SharedSite> shared, std::string id);
std::shared_ptr<RegisterDevice> MakeHuaweiGridMeter(std::shared_ptr<SharedSite> shared, std::string id);
std::shared_ptr<RegisterDevice> MakePlexlogMeter(std::shared_ptr<SharedSite> shared, std::string id);
std::shared_ptr<RegisterDevice> MakeTemplateMeter(std::shared_ptr<SharedSite> shared, std::string id);

// The template (a JSON object) with which the generic template meter reads
// MakeTemplateMeter's registers.
std::string TemplateMeterTemplate();

}  // namespace loadwarden::sitesim
