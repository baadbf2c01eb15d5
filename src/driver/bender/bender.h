// Bender charge controllers over Modbus TCP, as three driver types that share
// one set of operations: "BENDER" (read and written), "BENDER_MASTER" (the
// dynamic load management master: written, never read) and "BENDER_SLAVE"
// (read, but given no share and no limit of its own).
#pragma once

#include <memory>
#include <optional>

#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/driver.h"

namespace loadwarden::driver::bender {

using Params = modbus::ConnectionOnly;

// The operations the three types share; each opens and closes the client,
// which must outlive the task.
Task<Result<DeviceMetadata>> GetDeviceMetadata(Context ctx, modbus::Client& client);
Task<Result<DeviceState>> GetDeviceState(Context ctx, modbus::Client& client);
// Writes the three phase targets in whole amperes, rounded down, each held to
// the controller's own limit of that phase; 0 on a phase the controller is not
// wired to and where less than a car charges with remains. Writes nothing when
// a phase has no target. The total is not used.
Task<Result<void>> ApplyDlmState(Context ctx, modbus::Client& client, TargetDeviceState target);

// What the three types have in common: parameters and a client made by Init.
class Controller : public LoopDriver {
 public:
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return true; }

 protected:
  std::unique_ptr<modbus::Client> client_;  // set by Init; guards itself
};

class Bender final : public Controller {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return true; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
};

class BenderMaster final : public Controller {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return true; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Result<void> ReportsPhaseCurrents() const override { return fail("a Bender DLM master reads nothing"); }
};

class BenderSlave final : public Controller {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return false; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
};

}  // namespace loadwarden::driver::bender
