#include "driver/compleo/compleo.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/chargelimit/chargelimit.h"
#include "driver/common/registers/registers.h"

namespace loadwarden::driver::compleo {
namespace {

using modbus::Table;

constexpr std::chrono::milliseconds kPauseAfterClose{250};

// Input registers, float32 high word first.
constexpr uint16_t kSerialNumber = 25;
constexpr size_t kSerialNumberLength = 25;
constexpr uint16_t kFirmware = 200;
constexpr size_t kFirmwareLength = 25;
constexpr uint16_t kChargingState = 275;  // 2 registers of text: "A1", "B2", "C2", ...
constexpr size_t kChargingStateLength = 2;
constexpr uint16_t kCurrents = 1006;  // 3 float32, A
// Holding registers: the limits of phases 1 to 3, float32, written together.
constexpr uint16_t kPhaseLimits = 1012;

// A connected vehicle asks for the most the charger gives: 32 A on each phase.
constexpr double kVehicleDemand = 96;
constexpr double kMaxPhaseLimit = 32;
constexpr double kMinimumDemand = 18;
constexpr float kNominalVoltage = 230;

bool vehicleWantsCurrent(const std::string& state) {
  return state == "B1" || state == "B2" || state == "C1" || state == "C2";
}

}  // namespace

Task<Result<void>> Compleo::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  // Only the host and port are the site's to choose.
  modbus::ForceTcpDefaultEncoding(params->Modbus);
  params->Modbus.DeviceId = 1;
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  (*client)->setPauseAfterClose(kPauseAfterClose);
  client_ = std::move(*client);
  co_return Result<void>{};
}

// Each operation that reaches the charger ends with its rest after the close.
Task<Result<DeviceMetadata>> Compleo::GetDeviceMetadataAsync(Context ctx) {
  auto result = co_await readMetadata(ctx);
  if (client_) co_await client_->rest();
  co_return result;
}

Task<Result<DeviceState>> Compleo::GetDeviceStateAsync(Context ctx) {
  auto result = co_await readState(ctx);
  if (client_) co_await client_->rest();
  co_return result;
}

Task<Result<void>> Compleo::ApplyTargetStateAsync(Context ctx, TargetDeviceState target) {
  auto result = co_await writeTarget(ctx, std::move(target));
  if (client_) co_await client_->rest();
  co_return result;
}

Task<Result<DeviceMetadata>> Compleo::readMetadata(Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (metadata_) co_return *metadata_;
  }
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  // A charger that cannot tell its identity is still a charger: a failed read
  // leaves its text empty.
  auto firmware = co_await session->readRegisters(kFirmware, kFirmwareLength, Table::Input);
  auto serial = co_await session->readRegisters(kSerialNumber, kSerialNumberLength, Table::Input);
  session->close();
  DeviceMetadata metadata{
      .Model = "eBOX",
      .SerialNumber = serial ? registers::Text(*serial) : std::string(),
      .FirmwareVersion = firmware ? registers::Text(*firmware) : std::string(),
  };
  {
    std::lock_guard lock(mu_);
    metadata_ = metadata;
  }
  co_return metadata;
}

Task<Result<DeviceState>> Compleo::readState(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  auto currents = co_await session->readFloat32s(kCurrents, 3, Table::Input);
  if (!currents) co_return fail("read currents", currents.error());
  auto charging = co_await session->readRegisters(kChargingState, kChargingStateLength, Table::Input);
  if (!charging) co_return fail("read mode3 state", charging.error());

  const std::vector<float>& i = *currents;
  ThreePhasePowerReading ac;
  ac.Current = {registers::Measured(i[0]), registers::Measured(i[1]), registers::Measured(i[2])};
  ac.Power.Total = registers::Measured((i[0] + i[1] + i[2]) * kNominalVoltage);
  const double raw = vehicleWantsCurrent(registers::Text(*charging)) ? kVehicleDemand : 0;
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  // Still inside the session: overlapping polls of this charger adjust in turn.
  state.RequestedCurrent = adjuster_->GetAdjustedDemand(kMinimumDemand, raw);
  adjuster_->SetState(state);
  co_return state;
}

Task<Result<void>> Compleo::writeTarget(Context ctx, TargetDeviceState target) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  const std::optional<double> phases[3] = {target.CurrentPhase1, target.CurrentPhase2, target.CurrentPhase3};
  for (const auto& phase : phases) {
    // A target without all three phases is no limit the charger can take.
    if (!phase) co_return Result<void>{};
  }
  // Whole amperes, rounded down, each phase held to its own target; nothing
  // on an unwired phase or below what a car charges with.
  std::array<double, 3> allowed = chargelimit::PerPhase(target);
  std::array<float, 3> limits{};
  for (size_t p = 0; p < 3; ++p) {
    allowed[p] = std::min(std::floor(allowed[p]), kMaxPhaseLimit);
    limits[p] = static_cast<float>(allowed[p]);
  }
  adjuster_->SetTarget(chargelimit::Told(target, allowed));
  if (auto r = co_await session->writeFloat32s(kPhaseLimits, limits); !r) {
    co_return fail("applying target state for phases", r.error());
  }
  co_return Result<void>{};
}

}  // namespace loadwarden::driver::compleo
