/*
 * Answers metadata and state requests with empty records and refuses every target with an error,
 * without any I/O.
 */
#include "driver/breaker/breaker.h"

namespace loadwarden::driver::breaker {

Result<void> BreakerDriver::ApplyTargetState(const Context&, const TargetDeviceState&) {
  return fail("breaker driver is read-only");
}

Result<DeviceMetadata> BreakerDriver::GetDeviceMetadata(const Context&) { return DeviceMetadata{}; }

Result<DeviceState> BreakerDriver::GetDeviceState(const Context&) { return DeviceState{}; }

// The parameters are never decoded, so malformed ones succeed too.
Result<void> BreakerDriver::Init(const Context&, const RawJson&) { return {}; }

}  // namespace loadwarden::driver::breaker
