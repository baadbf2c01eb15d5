#include "driver/bender/bender.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/chargelimit/chargelimit.h"
#include "driver/common/registers/registers.h"

namespace loadwarden::driver::bender {
namespace {

using modbus::Table;

// All holding registers.
constexpr uint16_t kFirmware = 100;
constexpr size_t kFirmwareLength = 2;
constexpr uint16_t kOcppStatus = 104;
constexpr uint16_t kProtocolVersion = 120;
constexpr size_t kProtocolVersionLength = 2;
constexpr uint16_t kOperatorLimit = 134;  // A; 0xFFFF: not available
constexpr uint16_t kModel = 142;
constexpr size_t kModelLength = 10;
constexpr uint16_t kMeter = 200;  // read as one block
constexpr size_t kMeterLength = 22;
constexpr uint16_t kPhaseLimits = 610;   // A, B, C
constexpr uint16_t kPhaseTargets = 613;  // A, B, C, one register each
constexpr uint16_t kVehicleMaxCurrent = 715;  // A; 0xFFFF: not available
constexpr uint16_t kRfid = 720;
constexpr size_t kRfidLength = 10;

// Offsets in the meter block of its unsigned 32-bit values, high word first.
constexpr size_t kPowerL1 = 6;
constexpr size_t kPowerL2 = 8;
constexpr size_t kPowerL3 = 10;
constexpr size_t kCurrentL1 = 12;  // mA
constexpr size_t kCurrentL2 = 14;
constexpr size_t kCurrentL3 = 16;
constexpr size_t kPowerTotal = 20;
constexpr double kMilli = 1000;

// When neither the vehicle's nor the operator's limit can be read, a charging
// vehicle still asks for what a Type 2 connection is built for, 32 A on each
// phase: the strategies hold it to the device's configured maxima anyway.
constexpr uint16_t kUnknownLimit = 32;

constexpr const char* kPhaseNames[3] = {"A", "B", "C"};

// The controller's OCPP states in which a vehicle asks for current.
bool vehicleWantsCurrent(uint16_t status) { return status == 1 || status == 5 || status == 6 || status == 7; }

std::optional<double> meterValue(std::span<const uint16_t> block, size_t offset, double divisor = 1) {
  auto value = registers::AvailableUint32(block[offset], block[offset + 1]);
  if (!value) return std::nullopt;
  return *value / divisor;
}

// The smaller of the two limits that can be read.
uint16_t requestPerPhase(std::optional<uint16_t> vehicle, std::optional<uint16_t> operatorLimit) {
  if (vehicle && operatorLimit) return std::min(*vehicle, *operatorLimit);
  return vehicle.value_or(operatorLimit.value_or(kUnknownLimit));
}

}  // namespace

Task<Result<DeviceMetadata>> GetDeviceMetadata(Context ctx, modbus::Client& client) {
  auto session = co_await client.open(ctx);
  if (!session) co_return fail("open client", session.error());
  auto firmware = co_await session->readRegisters(kFirmware, kFirmwareLength, Table::Holding);
  if (!firmware) co_return fail("reading firmware version", firmware.error());
  auto model = co_await session->readRegisters(kModel, kModelLength, Table::Holding);
  if (!model) co_return fail("reading chargepoint model", model.error());
  auto protocol = co_await session->readRegisters(kProtocolVersion, kProtocolVersionLength, Table::Holding);
  if (!protocol) co_return fail("reading protocol version", protocol.error());
  co_return DeviceMetadata{
      .Model = registers::Text(*model),
      .FirmwareVersion = registers::Text(*firmware),
      .Additional = AdditionalValues{{"ProtocolVersion", registers::Text(*protocol)}},
  };
}

Task<Result<DeviceState>> GetDeviceState(Context ctx, modbus::Client& client) {
  auto session = co_await client.open(ctx);
  if (!session) co_return fail("open client", session.error());
  auto meter = co_await session->readRegisters(kMeter, kMeterLength, Table::Holding);
  if (!meter) co_return fail("reading meter values", meter.error());
  auto status = co_await session->readRegister(kOcppStatus, Table::Holding);
  if (!status) co_return fail("reading ocpp status", status.error());
  // The tag is a courtesy: a controller without one still charges.
  auto rfid = co_await session->readRegisters(kRfid, kRfidLength, Table::Holding);
  const std::string tag = rfid ? registers::Text(*rfid) : std::string();

  double requested = 0;
  if (vehicleWantsCurrent(*status)) {
    auto vehicle = co_await session->readRegister(kVehicleMaxCurrent, Table::Holding);
    if (!vehicle) co_return fail("reading max current ev", vehicle.error());
    auto operatorLimit = co_await session->readRegister(kOperatorLimit, Table::Holding);
    if (!operatorLimit) co_return fail("reading operator current limit status", operatorLimit.error());
    requested = 3.0 * requestPerPhase(registers::AvailableUint16(*vehicle), registers::AvailableUint16(*operatorLimit));
  }

  const std::span<const uint16_t> m(*meter);
  ThreePhasePowerReading ac;
  ac.Power = {meterValue(m, kPowerL1), meterValue(m, kPowerL2), meterValue(m, kPowerL3), meterValue(m, kPowerTotal)};
  ac.Current = {meterValue(m, kCurrentL1, kMilli), meterValue(m, kCurrentL2, kMilli),
                meterValue(m, kCurrentL3, kMilli)};
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  state.RequestedCurrent = requested;
  state.Additional = AdditionalValues{{"IdTag", tag}};
  co_return state;
}

Task<Result<void>> ApplyDlmState(Context ctx, modbus::Client& client, TargetDeviceState target) {
  auto session = co_await client.open(ctx);
  if (!session) co_return fail("open client", session.error());
  auto limits = co_await session->readRegisters(kPhaseLimits, 3, Table::Holding);
  if (!limits) co_return fail("reading current limit", limits.error());
  const std::optional<double> targets[3] = {target.CurrentPhase1, target.CurrentPhase2, target.CurrentPhase3};
  for (const auto& phase : targets) {
    if (!phase) co_return Result<void>{};
  }
  // Each phase its own target in whole amperes, rounded down, and within the
  // controller's own limit of that phase; what a car cannot charge with,
  // before or after that limit, is 0.
  const std::array<double, 3> perPhase = chargelimit::PerPhase(target);
  std::array<uint16_t, 3> values{};
  for (size_t i = 0; i < 3; ++i) {
    values[i] = registers::Saturated<uint16_t>(registers::StepsNotAbove(perPhase[i], 1));
    const uint16_t limit = (*limits)[i];
    if (limit != 0 && limit < values[i]) values[i] = limit;
    values[i] = static_cast<uint16_t>(chargelimit::Usable(values[i]));
  }
  for (size_t i = 0; i < 3; ++i) {
    if (auto r = co_await session->writeRegister(static_cast<uint16_t>(kPhaseTargets + i), values[i]); !r) {
      co_return fail(std::string("applying target state for phase ") + kPhaseNames[i], r.error());
    }
  }
  co_return Result<void>{};
}

Task<Result<void>> Controller::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("JSON unmarshal params", params.error());
  // Only the host and port are the site's to choose.
  modbus::ForceTcpDefaultEncoding(params->Modbus);
  params->Modbus.DeviceId = 1;
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  client_ = std::move(*client);
  co_return Result<void>{};
}

Task<Result<void>> Bender::ApplyTargetStateAsync(Context ctx, TargetDeviceState t) {
  return ApplyDlmState(std::move(ctx), *client_, std::move(t));
}
Task<Result<DeviceMetadata>> Bender::GetDeviceMetadataAsync(Context ctx) {
  return bender::GetDeviceMetadata(std::move(ctx), *client_);
}
Task<Result<DeviceState>> Bender::GetDeviceStateAsync(Context ctx) {
  return bender::GetDeviceState(std::move(ctx), *client_);
}

Task<Result<void>> BenderMaster::ApplyTargetStateAsync(Context ctx, TargetDeviceState t) {
  return ApplyDlmState(std::move(ctx), *client_, std::move(t));
}
Task<Result<DeviceMetadata>> BenderMaster::GetDeviceMetadataAsync(Context) {
  co_return DeviceMetadata{.Model = "Bender DLM Master"};
}
Task<Result<DeviceState>> BenderMaster::GetDeviceStateAsync(Context) { co_return DeviceState{}; }

Task<Result<void>> BenderSlave::ApplyTargetStateAsync(Context, TargetDeviceState) { co_return Result<void>{}; }
Task<Result<DeviceMetadata>> BenderSlave::GetDeviceMetadataAsync(Context ctx) {
  return bender::GetDeviceMetadata(std::move(ctx), *client_);
}
Task<Result<DeviceState>> BenderSlave::GetDeviceStateAsync(Context ctx) {
  return bender::GetDeviceState(std::move(ctx), *client_);
}

}  // namespace loadwarden::driver::bender
