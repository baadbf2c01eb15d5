#include "driver/chargepost/chargepost.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/registers/registers.h"

namespace loadwarden::driver::chargepost {
namespace {

using modbus::Table;

// The station serves Modbus on this port only.
constexpr int64_t kPort = 1502;

// Input registers; float32 and unsigned 32-bit values high word first.
constexpr uint16_t kSerialNumber = 1;       // unsigned 32-bit
constexpr uint16_t kPower = 1000;           // float32, W, signed the other way round from ours
constexpr uint16_t kVoltagesCurrents = 1010;  // 6 float32: 3 × L-N voltage, 3 × current
constexpr uint16_t kEnergies = 1022;        // 2 float32, kWh: import, export
constexpr uint16_t kStateOfCharge = 7006;   // hundredths of a percent
constexpr uint16_t kRequestedCurrent = 12505;  // unsigned 32-bit, A

constexpr double kWattHoursPerKilowattHour = 1000;
constexpr double kStateOfChargeDivisor = 100;

}  // namespace

Task<Result<void>> ChargePost::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  // Only the host is the site's to choose.
  modbus::ForceTcpDefaultEncoding(params->Modbus);
  params->Modbus.Tcp.Port = kPort;
  params->Modbus.DeviceId = 1;
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  client_ = std::move(*client);
  co_return Result<void>{};
}

Task<Result<DeviceMetadata>> ChargePost::GetDeviceMetadataAsync(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open modbus client", session.error());
  auto serial = co_await session->readUint32(kSerialNumber, Table::Input);
  if (!serial) co_return fail("open modbus client", serial.error());
  co_return DeviceMetadata{.Model = "ChargePost", .SerialNumber = fmt::format("{}", *serial)};
}

Task<Result<DeviceState>> ChargePost::GetDeviceStateAsync(Context ctx) {
  using registers::Measured;
  PowerReading reading{.Timestamp = Now()};
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open modbus client", session.error());
  auto power = co_await session->readFloat32(kPower, Table::Input);
  if (!power) co_return fail("reading power", power.error());
  auto vi = co_await session->readFloat32s(kVoltagesCurrents, 6, Table::Input);
  if (!vi) co_return fail("reading voltages and currents", vi.error());
  const std::vector<float>& v = *vi;
  ThreePhasePowerReading ac;
  // What the station delivers is drawn from the site.
  ac.Power.Total = Measured(-*power);
  ac.Voltage = {.L1N = Measured(v[0]), .L2N = Measured(v[1]), .L3N = Measured(v[2])};
  ac.Current = {Measured(v[3]), Measured(v[4]), Measured(v[5])};
  reading.AC = ac;

  const Timestamp socTime = Now();
  auto soc = co_await session->readRegister(kStateOfCharge, Table::Input);
  if (!soc) co_return fail("reading state of charge", soc.error());
  auto requested = co_await session->readUint32(kRequestedCurrent, Table::Input);
  if (!requested) co_return fail("reading requested current", requested.error());
  const Timestamp energyTime = Now();
  auto energies = co_await session->readFloat32s(kEnergies, 2, Table::Input);
  if (!energies) co_return fail("reading total energy", energies.error());

  // kWh to Wh in single precision, as the station's own figures are.
  const auto wattHours = [](float kwh) {
    return registers::WholeCount(static_cast<float>(kwh * static_cast<float>(kWattHoursPerKilowattHour)));
  };
  DeviceState state;
  state.PowerReading = reading;
  state.StateOfCharge = StateOfCharge{.Value = *soc / kStateOfChargeDivisor, .Timestamp = socTime};
  state.RequestedCurrent = *requested;
  state.EnergyReading = EnergyReading{.ImportTotal = wattHours((*energies)[0]),
                                      .ExportTotal = wattHours((*energies)[1]),
                                      .Timestamp = energyTime};
  co_return state;
}

Task<Result<void>> ChargePost::ApplyTargetStateAsync(Context, TargetDeviceState) { co_return Result<void>{}; }

}  // namespace loadwarden::driver::chargepost
