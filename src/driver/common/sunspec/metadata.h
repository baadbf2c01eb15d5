// The device identity of every SunSpec driver, from the common model.
#pragma once

#include "core/error.h"
#include "core/records.h"
#include "driver/common/modbus/client.h"
#include "driver/common/sunspec/models.h"

namespace loadwarden::driver::sunspec {

// Model, serial number and firmware version, plus "Manufacturer" and
// "Options" as additional values. A failed read is returned unchanged.
Result<DeviceMetadata> ReadDeviceMetadata(modbus::Client& client, const InformationModel& common);

}  // namespace loadwarden::driver::sunspec
