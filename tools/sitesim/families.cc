#include "tools/sitesim/families.h"

#include "tools/sitesim/chargers.h"

namespace loadwarden::sitesim {

Result<Transport> TransportOf(Role role, const std::string& driver) {
  switch (role) {
    case Role::Charger:
      if (ChargerDriverParams(driver, "127.0.0.1", 1)) return Transport::ModbusTcp;
      return fail("driver \"" + driver + "\" is no charger the virtual site serves");
    case Role::Meter:
      return fail("driver \"" + driver + "\" is no meter the virtual site serves");
    case Role::PvInverter:
      return fail("driver \"" + driver + "\" is no PV inverter the virtual site serves");
  }
  return fail("unknown role");
}

std::optional<uint16_t> FixedPortOf(const std::string& driver) { return ChargerFixedPort(driver); }

Result<std::string> DriverParamsOf(Role role, const std::string& driver, const std::string& host, uint16_t port) {
  auto transport = TransportOf(role, driver);
  if (!transport) return fail(transport.error());
  return ChargerDriverParams(driver, host, port);
}

bool TakesLimits(const std::string& driver) { return driver != "CHARGE_POST"; }

Result<std::shared_ptr<RegisterDevice>> MakeModbusDevice(Role role, const std::string& driver,
                                                         std::shared_ptr<SharedSite> shared, const std::string& id) {
  if (role == Role::Charger) return MakeSimulatedCharger(driver, std::move(shared), id);
  return fail("driver \"" + driver + "\" is served by no Modbus device of the virtual site");
}

}  // namespace loadwarden::sitesim
