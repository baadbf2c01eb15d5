#include "driver/hypercharger/hypercharger.h"

#include <fmt/format.h>

#include "core/json/codec.h"
#include "driver/common/chargelimit/chargelimit.h"
#include "driver/common/registers/registers.h"

namespace loadwarden::driver::hypercharger {
namespace {

using modbus::Table;

// Input registers of the charger as a whole.
constexpr uint16_t kSerialNumber = 6;
constexpr size_t kSerialNumberLength = 12;
constexpr uint16_t kLoadManagement = 18;  // 1: enabled

// Offsets in a connector's block; input registers unless written.
constexpr uint16_t kBlockSize = 100;
constexpr uint16_t kStatus = 0;
constexpr uint16_t kVoltage = 1;  // unsigned 32-bit
constexpr uint16_t kCurrent = 3;
constexpr uint16_t kPower = 4;     // unsigned 32-bit
constexpr uint16_t kRequest = 10;  // unsigned 32-bit, W
constexpr uint16_t kLastOffset = 11;
// Holding: the power the connector may deliver, unsigned 32-bit, W.
constexpr uint16_t kRequestedPower = 0;

// The connector blocks that fit the register space whole.
constexpr int64_t kMaxConnector = (0xFFFF - kLastOffset) / kBlockSize;

constexpr double kMinimumDemand = 18;
// Watts per ampere of the vehicle's request, summed over the phases.
constexpr double kNominalVoltage = 230;

// The statuses in which a vehicle asks for power.
bool vehicleWantsPower(uint16_t status) {
  return status == 1 || status == 2 || status == 3 || status == 5 || status == 6;
}

}  // namespace

Task<Result<void>> HyperCharger::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("JSON unmarshal params", params.error());
  if (params->ConnectorNumber < 0 || params->ConnectorNumber > kMaxConnector) {
    co_return fail(fmt::format("connector number {} is outside 0 to {}", params->ConnectorNumber, kMaxConnector));
  }
  // Only the host and port are the site's to choose.
  modbus::ForceTcpDefaultEncoding(params->Modbus);
  params->Modbus.DeviceId = 1;
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  base_ = static_cast<uint16_t>(params->ConnectorNumber * kBlockSize);
  client_ = std::move(*client);
  co_return Result<void>{};
}

Task<Result<DeviceMetadata>> HyperCharger::GetDeviceMetadataAsync(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  auto loadManagement = co_await session->readRegister(kLoadManagement, Table::Input);
  if (!loadManagement) co_return fail("reading load management enabled", loadManagement.error());
  auto serial = co_await session->readRegisters(kSerialNumber, kSerialNumberLength, Table::Input);
  if (!serial) co_return fail("reading serial number", serial.error());
  co_return DeviceMetadata{
      .Model = "alpitronic hypercharger",
      .SerialNumber = registers::Text(*serial),
      .FirmwareVersion = "-",
      .Additional = AdditionalValues{{"loadManagementEnabled", *loadManagement == 1}},
  };
}

Task<Result<DeviceState>> HyperCharger::GetDeviceStateAsync(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  auto status = co_await session->readRegister(base_ + kStatus, Table::Input);
  if (!status) co_return fail(status.error());
  auto voltage = co_await session->readUint32(base_ + kVoltage, Table::Input);
  if (!voltage) co_return fail(voltage.error());
  auto current = co_await session->readRegister(base_ + kCurrent, Table::Input);
  if (!current) co_return fail(current.error());
  auto power = co_await session->readUint32(base_ + kPower, Table::Input);
  if (!power) co_return fail(power.error());

  double raw = 0;
  if (vehicleWantsPower(*status)) {
    auto request = co_await session->readUint32(base_ + kRequest, Table::Input);
    if (!request) co_return fail(request.error());
    // The vehicle's request in watts, as amperes summed over the phases.
    raw = *request / kNominalVoltage;
  }
  DeviceState state;
  // No time is taken for this reading: it keeps the zero time.
  state.PowerReading = PowerReading{.DC = SimplePowerReading{.Voltage = *voltage, .Current = *current, .Power = *power}};
  state.RequestedCurrent = adjuster_->GetAdjustedDemand(kMinimumDemand, raw);
  co_return state;
}

Task<Result<void>> HyperCharger::ApplyTargetStateAsync(Context ctx, TargetDeviceState target) {
  // Without a total there is nothing this charger can be told.
  if (!target.CurrentTotal) co_return Result<void>{};
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  // Fed three-phase, it draws the same on each phase it is wired to: the
  // smallest of their targets, as a power at the lowest voltage the site has.
  const double current = chargelimit::OneCurrent(target);
  const int phases = chargelimit::WiredPhases(target);
  adjuster_->SetTarget(chargelimit::Told(target, chargelimit::OnWiredPhases(target, current)));
  const auto watts = registers::Saturated<uint32_t>(chargelimit::PowerFor(target, current, phases));
  if (auto r = co_await session->writeUint32(base_ + kRequestedPower, watts); !r) {
    co_return fail("writing requested power", r.error());
  }
  co_return Result<void>{};
}

}  // namespace loadwarden::driver::hypercharger
