// Which of the daemon's driver families a virtual site can serve, in which
// role, and what the daemon's driver needs to reach one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "tools/sitesim/devices.h"
#include "tools/sitesim/modbusfarm.h"

namespace loadwarden::sitesim {

enum class Role { Charger, Meter, PvInverter };

// How the simulated device of a family is served.
enum class Transport {
  ModbusTcp,  // on the Modbus farm
  Multicast,  // SMA energy meter datagrams on the loopback interface
  Http,       // the EM-PRO's HTTP interface
};

// The transport of the driver type in the role; fails for a type the
// virtual site does not serve in that role, naming the ones it does.
Result<Transport> TransportOf(Role role, const std::string& driver);

// The port a device of the type must answer on, when its driver takes none.
std::optional<uint16_t> FixedPortOf(const std::string& driver);

// The DriverParams (a JSON object's text) with which the daemon's driver
// reaches the simulated device at host:port; a charger in `mode` (see
// ChargerDriverParams).
Result<std::string> DriverParamsOf(Role role, const std::string& driver, const std::string& host, uint16_t port,
                                   const std::string& mode = "");

// Whether the daemon's driver of the charger type writes limits at all. A
// charger whose driver writes none lets its car draw up to the charger's
// own maximum.
bool TakesLimits(const std::string& driver);

// The register device that answers for the site's part `id` (a charger, a
// meter or a PV inverter of the model), for a type served over Modbus TCP.
Result<std::shared_ptr<RegisterDevice>> MakeModbusDevice(Role role, const std::string& driver,
                                                         std::shared_ptr<SharedSite> shared, const std::string& id);

}  // namespace loadwarden::sitesim
