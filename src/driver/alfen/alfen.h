// An Alfen charger (driver type "ALFEN") over Modbus TCP. A configured device
// is one charger socket ("SOCKET"), the master of an SCN group ("SCN_MASTER":
// written per phase, never read) or one member of such a group ("SCN_SLAVE":
// read, but given no share and no limit of its own).
//
// A socket takes one current and the number of phases to charge on. It is
// told one phase or three, whichever lets the car draw more within the
// targets of the phases it will draw on, and keeps the count it has unless
// the other one gives clearly more: every switch interrupts the car's charge.
// A change of the count is written so that no moment allows more than both
// the old and the new limits.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "driver/common/demandscaler/demandscaler.h"
#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/driver.h"

namespace loadwarden::driver::alfen {

inline constexpr const char* kSocket = "SOCKET";
inline constexpr const char* kScnMaster = "SCN_MASTER";
inline constexpr const char* kScnSlave = "SCN_SLAVE";

struct Params {
  int64_t MaxCurrent = 0;  // per phase; a connected vehicle asks for 3 × this
  std::string Mode;        // kSocket, kScnMaster or kScnSlave
  modbus::Params Modbus;
};

template <class V>
void describe(V& v, Params& r) {
  v.field("MaxCurrent", r.MaxCurrent);
  v.field("Mode", r.Mode);
  v.field("Modbus", r.Modbus);
}

class Alfen final : public LoopDriver {
 public:
  explicit Alfen(std::shared_ptr<demandscaler::DemandScaler> adjuster) : adjuster_(std::move(adjuster)) {}

  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return params_.Mode != kScnSlave; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return true; }
  Result<void> ReportsPhaseCurrents() const override {
    if (params_.Mode == kScnMaster) return fail("an Alfen SCN master reads nothing");
    return {};
  }

 private:
  Task<Result<DeviceMetadata>> collectMetadata(Context ctx);
  // The caller's session, awaited at once.
  Task<Result<void>> applyScnMaster(modbus::Session& session, TargetDeviceState target);
  Task<Result<void>> applySocket(modbus::Session& session, TargetDeviceState target);

  // Set by Init and only read afterwards; the client guards itself.
  Params params_;
  std::unique_ptr<modbus::Client> client_;
  uint8_t unitId_ = 1;  // the charger's own; the identity answers at another
  std::shared_ptr<demandscaler::DemandScaler> adjuster_;
  std::mutex mu_;
  std::optional<DeviceMetadata> metadata_;  // guarded by mu_; read once, kept for life
  // The phase count last written to a socket; none before the first write
  // and after a failed one, when the charger may or may not have taken it.
  // Guarded by mu_; a write's session keeps other writes out between the
  // choice and the memory of it.
  std::optional<uint16_t> phases_;
};

}  // namespace loadwarden::driver::alfen
