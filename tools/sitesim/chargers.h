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
// type `driverType`: "COMPLEO", "ALFEN", "AMPERFIED_CONNECT", "BENDER",
// "CHARGE_POST" or "ALPITRONIC_HYPERCHARGER"; fails for a type that is no simulated
// Modbus charger.
Result<std::shared_ptr<RegisterDevice>> MakeSimulatedCharger(const std::string& driverType,
                                                             std::shared_ptr<SharedSite> shared,
                                                             const std::string& charger);

// The DriverParams (a JSON object) with which the daemon's driver of that
// type reaches a simulated charger served at host:port, in the charger's
// mode where it has modes (an Alfen: "SOCKET", the default, or
// "SCN_MASTER"); fails for a port the type cannot be reached on or a mode it
// does not have.
Result<std::string> ChargerDriverParams(const std::string& driverType, const std::string& host, uint16_t port,
                                        const std::string& mode = "");

// The port a charger of the type must be served on, when its driver takes no
// port (none: any port).
std::optional<uint16_t> ChargerFixedPort(const std::string& driverType);

// The maximum current per phase that the Alfen's parameters give its driver:
// a connected vehicle asks for three times this.
inline constexpr int kAlfenMaxCurrent = 32;

// The connector of a hypercharger that a simulated one serves.
inline constexpr int kHyperchargerConnector = 1;

// What a charger's meter has counted, in Wh on each of the charger's phases:
// what the car drew as last seen, over the model time since. A charger sees
// the draw change at every read and write it answers.
struct EnergyCounter {
  Phases WattHours{};
  std::optional<double> LastSeconds;
  Phases LastDraw{};

  // Counts up to time t and remembers what the charger draws now.
  void Update(const Charger& charger, double t);
  double Total() const { return WattHours[0] + WattHours[1] + WattHours[2]; }
};

// What every simulated charger holds: the site, and the id of its charger
// there. Each Read and Write holds the site's lock while it uses the model,
// and so does every access to a family's own state.
class SimulatedCharger : public RegisterDevice {
 public:
  SimulatedCharger(std::shared_ptr<SharedSite> shared, std::string charger);

 protected:
  // Writes the charger's limits now, its car following them as cars do;
  // with the site's lock held.
  void limit(Charger& charger, const Phases& limits, bool onePhase = false) {
    shared_->site.SetLimit(charger, limits, shared_->t, onePhase);
  }

  std::shared_ptr<SharedSite> shared_;
  const std::string charger_;
};

// A Compleo eBOX wall charger (driver type "COMPLEO"): its charging state,
// its three currents and its per-phase limits.
class CompleoCharger final : public SimulatedCharger {
 public:
  using SimulatedCharger::SimulatedCharger;
  std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t count) override;
  WriteAnswer Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) override;
};

// An Alfen charger (driver type "ALFEN"): its identity at unit 200, its
// meter and its charging state. As a socket (mode "SOCKET") it takes one
// limit for all phases together with the number of phases to charge on; as
// the master of a smart charging network (mode "SCN_MASTER") a limit per
// phase. Whichever was written last holds.
class AlfenCharger final : public SimulatedCharger {
 public:
  using SimulatedCharger::SimulatedCharger;
  std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t count) override;
  WriteAnswer Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) override;

 private:
  EnergyCounter energy_;
  double current_ = 0;  // per phase, as last written
  uint16_t phases_ = 3;
};

// An Amperfied connect.home (driver type "AMPERFIED_CONNECT"): whole
// amperes and volts in input registers, a limit per phase in 0.1 A that is
// 0 or at least 6 A; a value between is refused and the old limit holds.
class AmperfiedCharger final : public SimulatedCharger {
 public:
  using SimulatedCharger::SimulatedCharger;
  std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t count) override;
  WriteAnswer Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) override;

 private:
  EnergyCounter energy_;
};

// A Bender charge controller (driver type "BENDER"): its OCPP status, its
// meter, the vehicle's maximum current and a limit per phase, all in
// holding registers.
class BenderCharger final : public SimulatedCharger {
 public:
  using SimulatedCharger::SimulatedCharger;
  std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t count) override;
  WriteAnswer Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) override;
};

// A ChargePost station (driver type "CHARGE_POST"): read only, on port 1502;
// its power is signed as delivered, and it tells the vehicle's request and
// state of charge. It cannot be limited: its car draws what it wants, up to
// the station's own maximum, which the site file gives the model.
class ChargePostCharger final : public SimulatedCharger {
 public:
  using SimulatedCharger::SimulatedCharger;
  std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t count) override;
  WriteAnswer Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) override;

 private:
  EnergyCounter energy_;
};

// One connector of an Alpitronic hypercharger (driver type
// "ALPITRONIC_HYPERCHARGER"): a DC reading, the vehicle's request in W and
// a power limit in W.
class HyperchargerCharger final : public SimulatedCharger {
 public:
  using SimulatedCharger::SimulatedCharger;
  std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t count) override;
  WriteAnswer Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) override;
};

}  // namespace loadwarden::sitesim
