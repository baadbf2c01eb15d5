/*
 * Reads one of three register sets of a gateway, picked by the configured mode on every state
 * call. Solar and usage yield power and, where it can be represented, an energy count; any other
 * mode yields the meter's signed power alone. InitAsync must have succeeded first, because the
 * state call opens its session on the client built there. One session serves all reads of a call,
 * and the first read that fails ends it with an error.
 */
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

// The 32-bit values take two registers each: solar uses 0-1, 8-9 and 10, usage 2-3, 11-12 and 13.
constexpr CounterSet kSolar{0, 8, 10, true};
constexpr CounterSet kUsage{2, 11, 13, false};
// The meter set: power only, signed 32-bit, W.
constexpr uint16_t kMeterPower = 19;

}  // namespace

Task<Result<void>> Plexlog::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  // Has to come before the client is created, which is built from these parameters.
  modbus::ForceTcpDefaultEncoding(params->Modbus);
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  params_ = std::move(*params);
  client_ = std::move(*client);
  co_return Result<void>{};
}

Task<Result<DeviceMetadata>> Plexlog::GetDeviceMetadataAsync(Context) {
  co_return DeviceMetadata{.Model = "Plexlog Open Gateway"};
}

Task<Result<DeviceState>> Plexlog::GetDeviceStateAsync(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("unable to open modbus connection", session.error());
  DeviceState state;
  if (params_.Mode != "SOLAR" && params_.Mode != "USAGE") {
    auto power = co_await session->readUint32(kMeterPower, Table::Input);
    if (!power) co_return fail("reading power", power.error());
    ThreePhasePowerReading ac;
    // The cast through int32_t restores the sign: a raw 4294967196 becomes -100 W, where a direct
    // conversion to double would keep the huge positive number.
    ac.Power.Total = static_cast<double>(static_cast<int32_t>(*power));
    state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
    co_return state;
  }

  const CounterSet& set = params_.Mode == "SOLAR" ? kSolar : kUsage;
  auto power = co_await session->readUint32(set.power, Table::Input);
  if (!power) co_return fail("reading power", power.error());
  auto counter = co_await session->readUint32(set.counter, Table::Input);
  if (!counter) co_return fail("reading total", counter.error());
  auto exponent = co_await session->readRegister(set.exponent, Table::Input);
  if (!exponent) co_return fail("reading exponent", exponent.error());

  ThreePhasePowerReading ac;
  // Converted to double before negating, since an unsigned value would wrap around. Zero is left
  // alone so that it does not become -0.
  ac.Power.Total = set.production && *power != 0 ? -static_cast<double>(*power) : static_cast<double>(*power);
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  // An exponent that takes the energy beyond any counter leaves it unknown;
  // the power still counts.
  if (auto e = registers::WholeCount(*counter * std::pow(10.0, *exponent))) {
    // A counter of 12345 with exponent 2 gives 1234500; for solar, Total is then -1234500 while
    // ExportTotal stays positive.
    state.EnergyReading = EnergyReading{.ExportTotal = *e, .Total = set.production ? -*e : *e, .Timestamp = Now()};
  }
  co_return state;
}

// Reports success for any target without sending anything to the gateway.
Task<Result<void>> Plexlog::ApplyTargetStateAsync(Context, TargetDeviceState) { co_return Result<void>{}; }

}  // namespace loadwarden::driver::plexlog
