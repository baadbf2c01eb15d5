#include "driver/plexlog/plexlog.h"

#include <cmath>

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/registers/registers.h"

namespace loadwarden::driver::plexlog {
namespace {

using modbus::Table;

// One set of input registers: power (unsigned 32-bit, W), an energy counter
// (unsigned 32-bit) and its decimal exponent (unsigned 16-bit).
struct CounterSet {
  uint16_t power;
  uint16_t counter;
  uint16_t exponent;
  bool production;  // reported negative, as production is everywhere else
};

constexpr CounterSet kSolar{0, 8, 10, true};
constexpr CounterSet kUsage{2, 11, 13, false};
// The meter set: power only, signed 32-bit, W.
constexpr uint16_t kMeterPower = 19;

}  // namespace

Result<void> Plexlog::Init(const Context&, const RawJson& raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) return fail("unmarshal JSON params", params.error());
  modbus::ForceTcpDefaultEncoding(params->Modbus);
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) return fail("new modbus client", client.error());
  params_ = std::move(*params);
  client_ = std::move(*client);
  return {};
}

Result<DeviceMetadata> Plexlog::GetDeviceMetadata(const Context&) {
  return DeviceMetadata{.Model = "Plexlog Open Gateway"};
}

Result<DeviceState> Plexlog::GetDeviceState(const Context& ctx) {
  auto session = client_->open(ctx);
  if (!session) return fail("unable to open modbus connection", session.error());
  DeviceState state;
  if (params_.Mode != "SOLAR" && params_.Mode != "USAGE") {
    auto power = session->readUint32(kMeterPower, Table::Input);
    if (!power) return fail("reading power", power.error());
    ThreePhasePowerReading ac;
    ac.Power.Total = static_cast<double>(static_cast<int32_t>(*power));
    state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
    return state;
  }

  const CounterSet& set = params_.Mode == "SOLAR" ? kSolar : kUsage;
  auto power = session->readUint32(set.power, Table::Input);
  if (!power) return fail("reading power", power.error());
  auto counter = session->readUint32(set.counter, Table::Input);
  if (!counter) return fail("reading total", counter.error());
  auto exponent = session->readRegister(set.exponent, Table::Input);
  if (!exponent) return fail("reading exponent", exponent.error());

  ThreePhasePowerReading ac;
  ac.Power.Total = set.production && *power != 0 ? -static_cast<double>(*power) : static_cast<double>(*power);
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  // An exponent that takes the energy beyond any counter leaves it unknown;
  // the power still counts.
  if (auto e = registers::WholeCount(*counter * std::pow(10.0, *exponent))) {
    state.EnergyReading = EnergyReading{.ExportTotal = *e, .Total = set.production ? -*e : *e, .Timestamp = Now()};
  }
  return state;
}

Result<void> Plexlog::ApplyTargetState(const Context&, const TargetDeviceState&) { return {}; }

}  // namespace loadwarden::driver::plexlog
