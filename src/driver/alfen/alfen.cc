#include "driver/alfen/alfen.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/chargelimit/chargelimit.h"
#include "driver/common/registers/registers.h"

namespace loadwarden::driver::alfen {
namespace {

using modbus::Table;

// The identity answers at its own unit id, whatever the charger's is.
constexpr uint8_t kIdentityUnit = 200;
constexpr uint16_t kFirmware = 123;
constexpr size_t kFirmwareLength = 17;
constexpr uint16_t kModel = 140;
constexpr size_t kModelLength = 17;
constexpr uint16_t kSerialNumber = 157;
constexpr size_t kSerialNumberLength = 11;

// Measurements, at the configured unit id.
constexpr uint16_t kVoltagesCurrents = 306;  // 10 float32: 3 × L-N, 3 × L-L, unused, 3 × current
constexpr uint16_t kPowers = 338;            // 4 float32: L1, L2, L3, total
constexpr uint16_t kEnergies = 378;          // 4 float64: L1, L2, L3, total
constexpr uint16_t kChargingState = 1201;    // 5 registers of text: "A", "B1", "C2", ...
constexpr size_t kChargingStateLength = 5;

// Limits: a socket takes one current and the number of phases to charge on;
// an SCN master one limit per phase, each a float32 of two registers.
constexpr uint16_t kSocketLimit = 1210;
constexpr uint16_t kSocketPhases = 1215;
constexpr uint16_t kScnLimits[3] = {1417, 1419, 1421};

// A socket switches its phase count only for clearly more current in total:
// at least this share more than the count it has gives, and at least
// kSwitchAmperes more. A switch pauses the car's charge, so targets wavering
// around the point where one phase and three give the same must not toggle
// it from cycle to cycle.
constexpr double kSwitchShare = 0.10;
constexpr double kSwitchAmperes = 1;

// The smallest demand worth reporting while a vehicle is connected.
constexpr double kMinimumDemand = 18;

bool vehicleWantsCurrent(const std::string& state) {
  return state == "B1" || state == "B2" || state == "C1" || state == "C2";
}

bool knownMode(const std::string& mode) { return mode == kSocket || mode == kScnMaster || mode == kScnSlave; }

// What a socket is told: the phases to charge on and the current on each.
struct SocketLimit {
  uint16_t phases;
  double current;
};

// On one phase a car may draw L1's target; on three, the smallest target of
// the wired phases on each of them. The one that gives the car more in total
// (three when both give the same: the draw is spread, and most cars charge on
// three), unless the socket has a count already and the other is not clearly
// more.
SocketLimit chooseSocketLimit(const TargetDeviceState& target, std::optional<uint16_t> last) {
  const SocketLimit one{1, chargelimit::PerPhase(target)[0]};
  const SocketLimit three{3, chargelimit::OneCurrent(target)};
  const double onOne = one.current;
  const double onThree = three.current * chargelimit::WiredPhases(target);
  if (!last) return onOne > onThree ? one : three;
  const bool keptOne = *last == 1;
  const double kept = keptOne ? onOne : onThree;
  const double other = keptOne ? onThree : onOne;
  const bool change = other - kept >= std::max(kSwitchAmperes, kSwitchShare * kept);
  return keptOne != change ? one : three;
}

// The most a socket may be told while it may still charge on `phases`: the
// new target of every phase live under that count.
double safeUnder(uint16_t phases, const TargetDeviceState& target) {
  if (phases != 1) return chargelimit::OneCurrent(target);
  return target.DrawsOn[0] ? chargelimit::PerPhase(target)[0] : std::numeric_limits<double>::infinity();
}

std::array<double, 3> allowedBy(const SocketLimit& limit, const TargetDeviceState& target) {
  if (limit.phases == 1) return {limit.current, 0, 0};
  return chargelimit::OnWiredPhases(target, limit.current);
}

}  // namespace

Task<Result<void>> Alfen::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("JSON unmarshal params", params.error());
  // A mode the driver does not know would take targets and write nothing.
  if (!knownMode(params->Mode)) {
    co_return fail(fmt::format("mode \"{}\" is none of SOCKET, SCN_MASTER and SCN_SLAVE", params->Mode));
  }
  // Alfen chargers speak TCP with the Modbus default encoding only.
  modbus::ForceTcpDefaultEncoding(params->Modbus);
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  params_ = std::move(*params);
  client_ = std::move(*client);
  unitId_ = client_->unitId();
  co_return Result<void>{};
}

Task<Result<DeviceMetadata>> Alfen::GetDeviceMetadataAsync(Context ctx) {
  if (params_.Mode == kScnMaster) co_return DeviceMetadata{.Model = "Alfen SCN Master"};
  {
    std::lock_guard lock(mu_);
    if (metadata_) co_return *metadata_;
  }
  auto metadata = co_await collectMetadata(ctx);
  if (!metadata) co_return metadata;
  {
    std::lock_guard lock(mu_);
    metadata_ = *metadata;
  }
  co_return metadata;
}

Task<Result<DeviceMetadata>> Alfen::collectMetadata(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  if (auto r = session->setUnitId(kIdentityUnit); !r) co_return fail("set unit id", r.error());
  auto model = co_await session->readRegisters(kModel, kModelLength, Table::Holding);
  if (!model) co_return fail("reading model", model.error());
  auto firmware = co_await session->readRegisters(kFirmware, kFirmwareLength, Table::Holding);
  if (!firmware) co_return fail("reading firmware", firmware.error());
  auto serial = co_await session->readRegisters(kSerialNumber, kSerialNumberLength, Table::Holding);
  if (!serial) co_return fail("reading serial number", serial.error());
  co_return DeviceMetadata{
      .Model = registers::Text(*model),
      .SerialNumber = registers::Text(*serial),
      .FirmwareVersion = registers::Text(*firmware),
  };
}

Task<Result<DeviceState>> Alfen::GetDeviceStateAsync(Context ctx) {
  if (params_.Mode == kScnMaster) co_return DeviceState{};
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  if (auto r = session->setUnitId(unitId_); !r) co_return fail("set unit id", r.error());
  auto vi = co_await session->readFloat32s(kVoltagesCurrents, 10, Table::Holding);
  if (!vi) co_return fail("reading voltage,current", vi.error());
  auto power = co_await session->readFloat32s(kPowers, 4, Table::Holding);
  if (!power) co_return fail("reading power", power.error());
  auto energy = co_await session->readFloat64s(kEnergies, 4, Table::Holding);
  if (!energy) co_return fail("reading energy", energy.error());
  auto charging = co_await session->readRegisters(kChargingState, kChargingStateLength, Table::Holding);
  if (!charging) co_return fail("reading charging state", charging.error());

  using registers::Measured;
  ThreePhasePowerReading ac;
  const std::vector<float>& v = *vi;
  ac.Voltage = {.L1N = Measured(v[0]), .L2N = Measured(v[1]), .L3N = Measured(v[2]),
                .L1L2 = Measured(v[3]), .L1L3 = Measured(v[5]), .L2L3 = Measured(v[4])};
  ac.Current = {Measured(v[7]), Measured(v[8]), Measured(v[9])};
  const std::vector<float>& p = *power;
  ac.Power = {Measured(p[0]), Measured(p[1]), Measured(p[2]), Measured(p[3])};

  EnergyReading counters;
  const std::vector<double>& e = *energy;
  counters.ImportL1 = counters.TotalL1 = registers::WholeCount(e[0]);
  counters.ImportL2 = counters.TotalL2 = registers::WholeCount(e[1]);
  counters.ImportL3 = counters.TotalL3 = registers::WholeCount(e[2]);
  counters.ImportTotal = counters.Total = registers::WholeCount(e[3]);

  const double raw = vehicleWantsCurrent(registers::Text(*charging)) ? 3.0 * static_cast<double>(params_.MaxCurrent) : 0;
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  state.EnergyReading = counters;
  // Still inside the session: overlapping polls of this charger adjust in turn.
  state.RequestedCurrent = adjuster_->GetAdjustedDemand(kMinimumDemand, raw);
  adjuster_->SetState(state);
  co_return state;
}

Task<Result<void>> Alfen::ApplyTargetStateAsync(Context ctx, TargetDeviceState target) {
  if (params_.Mode == kScnSlave) co_return Result<void>{};
  const std::optional<double> phases[3] = {target.CurrentPhase1, target.CurrentPhase2, target.CurrentPhase3};
  for (int i = 0; i < 3; ++i) {
    if (!phases[i]) co_return fail(fmt::format("target has no current for phase {}", i + 1));
  }
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  if (auto r = session->setUnitId(unitId_); !r) co_return fail("set unit id", r.error());
  if (params_.Mode == kScnMaster) co_return co_await applyScnMaster(*session, target);
  co_return co_await applySocket(*session, target);
}

Task<Result<void>> Alfen::applyScnMaster(modbus::Session& session, TargetDeviceState target) {
  const std::array<double, 3> limits = chargelimit::PerPhase(target);
  adjuster_->SetTarget(chargelimit::Told(target, limits));
  for (int i = 0; i < 3; ++i) {
    if (auto r = co_await session.writeFloat32(kScnLimits[i], registers::Float32NotAbove(limits[i])); !r) {
      co_return fail(fmt::format("writing current limit L{}", i + 1), r.error());
    }
  }
  co_return Result<void>{};
}

Task<Result<void>> Alfen::applySocket(modbus::Session& session, TargetDeviceState target) {
  std::optional<uint16_t> last;
  {
    std::lock_guard lock(mu_);
    last = phases_;
  }
  const SocketLimit next = chooseSocketLimit(target, last);
  adjuster_->SetTarget(chargelimit::Told(target, allowedBy(next, target)));
  // A socket whose count is unknown may charge on all three: what is written
  // before the count then holds on each of them.
  const uint16_t old = last.value_or(3);
  const bool change = old != next.phases;
  // Changing the count, the limit first goes down to what both counts allow,
  // so neither the old count with the new limit nor the new count with the
  // old limit is ever in force; a failed count write leaves it so.
  const double first = change ? std::min(next.current, safeUnder(old, target)) : next.current;
  if (auto r = co_await session.writeFloat32(kSocketLimit, registers::Float32NotAbove(first)); !r) {
    co_return fail("writing current limit", r.error());
  }
  auto written = co_await session.writeRegister(kSocketPhases, next.phases);
  {
    std::lock_guard lock(mu_);
    phases_ = written ? std::optional(next.phases) : std::nullopt;
  }
  if (!written) co_return fail("writing phases", written.error());
  if (change) {
    if (auto r = co_await session.writeFloat32(kSocketLimit, registers::Float32NotAbove(next.current)); !r) {
      co_return fail("writing current limit", r.error());
    }
  }
  co_return Result<void>{};
}

}  // namespace loadwarden::driver::alfen
