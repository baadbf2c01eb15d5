// The meters and PV inverters of a virtual site as they answer over Modbus,
// one register layout per meter family the daemon reads: each read is
// computed from the site's model at the site's time, at 230 V and 50 Hz.
// Currents are sent as magnitudes and the direction rides on the power, as
// the daemon's drivers expect: a meter's power is positive while the site
// draws from the grid behind it, an inverter's feed reads as production.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "tools/sitesim/devices.h"
#include "tools/sitesim/modbusfarm.h"

namespace loadwarden::sitesim {

// Serves the site's meter `meter` as a meter of the daemon's driver type:
// "METER" (SunSpec), "CG_EM500", "HUAWEI" (the SmartLogger's grid meter),
// "PLEXLOG" (the gateway's meter set) or "GENERIC" (read by the template of
// MeterDriverParams). Fails for another type or a meter the site lacks.
Result<std::shared_ptr<RegisterDevice>> MakeSimulatedMeter(const std::string& driverType,
                                                           std::shared_ptr<SharedSite> shared,
                                                           const std::string& meter);

// Serves the site's PV inverter `pv` as an inverter of the daemon's driver
// type: "INVERTER" (SunSpec). Fails for another type or a PV inverter the
// site lacks.
Result<std::shared_ptr<RegisterDevice>> MakeSimulatedPvInverter(const std::string& driverType,
                                                                std::shared_ptr<SharedSite> shared,
                                                                const std::string& pv);

// The DriverParams (a JSON object) with which the daemon's driver of the type
// reaches a simulated meter or inverter served at host:port. Fails for a type
// whose driver reads over a serial line (see MeterOnSerialLine).
Result<std::string> MeterDriverParams(const std::string& driverType, const std::string& host, uint16_t port);

// The port the type must be served on when its driver takes no port; none:
// any port.
std::optional<uint16_t> MeterFixedPort(const std::string& driverType);

// Whether the type's driver reads its meter in Modbus RTU over a serial line
// only: such a meter is served on a SerialLine (serialline.h), unit 1.
bool MeterOnSerialLine(const std::string& driverType);

// The DriverParams with which the daemon's driver of such a type reads the
// meter answering as unit 1 on the serial port `serialPort`.
Result<std::string> MeterSerialDriverParams(const std::string& driverType, const std::string& serialPort);

}  // namespace loadwarden::sitesim
