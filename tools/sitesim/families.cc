/*
 * Maps a role and a driver name to the way the simulated device is served, and builds its driver
 * parameters or register device through the charger and meter modules. DriverParamsOf asks
 * TransportOf first, so an unsupported pair fails before any parameters are built. Nothing here
 * keeps state.
 */
#include "tools/sitesim/families.h"

#include "tools/sitesim/chargers.h"
#include "tools/sitesim/empro.h"
#include "tools/sitesim/meters.h"
#include "tools/sitesim/smameter.h"

namespace loadwarden::sitesim {

Result<Transport> TransportOf(Role role, const std::string& driver) {
  switch (role) {
    case Role::Charger:
      // Only whether parameters come back matters; the address is a dummy, and the port is the
      // driver's fixed one or else 1.
      if (ChargerDriverParams(driver, "127.0.0.1", ChargerFixedPort(driver).value_or(1))) return Transport::ModbusTcp;
      return fail("driver \"" + driver + "\" is no charger the virtual site serves");
    case Role::Meter:
      // The two meters not served over Modbus are picked by name before the Modbus families are
      // tried.
      if (driver == "SMA_ENERGY_METER") return Transport::Multicast;
      if (driver == "PHOENIX_EMPRO") return Transport::Http;
      if (MeterDriverParams(driver, "127.0.0.1", 1)) return Transport::ModbusTcp;
      return fail("driver \"" + driver + "\" is no meter the virtual site serves");
    case Role::PvInverter:
      if (driver == "INVERTER") return Transport::ModbusTcp;  // SunSpec, as the meters
      return fail("driver \"" + driver + "\" is no PV inverter the virtual site serves");
  }
  return fail("unknown role");
}

std::optional<uint16_t> FixedPortOf(const std::string& driver) {
  // Chargers are looked up first; a driver with no fixed port in either module gives none.
  if (auto port = ChargerFixedPort(driver)) return port;
  return MeterFixedPort(driver);
}

Result<std::string> DriverParamsOf(Role role, const std::string& driver, const std::string& host, uint16_t port,
                                   const std::string& mode) {
  auto transport = TransportOf(role, driver);
  if (!transport) return fail(transport.error());
  switch (*transport) {
    case Transport::Multicast:
      return SmaMeterDriverParams(host);  // the meter's datagrams come from its own address
    case Transport::Http:
      return EmProDriverParams(host, port);
    case Transport::ModbusTcp:
      break;
  }
  // Only Modbus is left here. PV inverters share the meters' parameters, and mode matters to
  // chargers alone.
  if (role == Role::Charger) return ChargerDriverParams(driver, host, port, mode);
  return MeterDriverParams(driver, host, port);
}

// True for every other name, so the caller must pass a charger's driver.
bool TakesLimits(const std::string& driver) { return driver != "CHARGE_POST"; }

Result<std::shared_ptr<RegisterDevice>> MakeModbusDevice(Role role, const std::string& driver,
                                                         std::shared_ptr<SharedSite> shared, const std::string& id) {
  switch (role) {
    case Role::Charger:
      return MakeSimulatedCharger(driver, std::move(shared), id);
    case Role::Meter:
      return MakeSimulatedMeter(driver, std::move(shared), id);
    case Role::PvInverter:
      return MakeSimulatedPvInverter(driver, std::move(shared), id);
  }
  return fail("driver \"" + driver + "\" is served by no Modbus device of the virtual site");
}

}  // namespace loadwarden::sitesim
