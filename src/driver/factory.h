// Creates drivers by the DriverType of a device's configuration.
#pragma once

#include <string>

#include "driver/driver.h"
#include "log/logger.h"

namespace loadwarden::driver {

// A new, uninitialised driver. The type name is matched exactly; an unknown
// one (the empty name included) fails with "invalid driver name".
Result<DriverPtr> MakeDriver(const std::string& deviceId, const std::string& driverType,
                             const log::LoggerPtr& logger);

}  // namespace loadwarden::driver
