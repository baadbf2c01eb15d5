// What every SunSpec driver shares: finding its models, and the device
// identity from the common model.
#pragma once

#include <span>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/records.h"
#include "core/task.h"
#include "driver/common/modbus/client.h"
#include "driver/common/sunspec/models.h"

namespace loadwarden::driver::sunspec {

// The model chain read from `offset`, and its common model, which every
// SunSpec driver needs for its metadata. Fails with "browse SunSpec registers:
// <cause>" or "SunSpec common model not found".
struct Discovery {
  Device device;
  InformationModel common;
};
Task<Result<Discovery>> Discover(Context ctx, modbus::Client& client, uint16_t offset);

// The first of ids (in order of preference) the device has, or "SunSpec <what> model not found".
Result<InformationModel> FirstModel(const Device& device, std::span<const uint16_t> ids, std::string_view what);

// Model, serial number and firmware version, plus "Manufacturer" and
// "Options" as additional values. A failed read is returned unchanged.
Task<Result<DeviceMetadata>> ReadDeviceMetadata(Context ctx, modbus::Client& client, InformationModel common);

}  // namespace loadwarden::driver::sunspec
