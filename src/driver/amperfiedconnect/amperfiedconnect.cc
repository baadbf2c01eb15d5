/*
 * Drives a charger over Modbus TCP: reads its identity, measurements and demand, and writes a
 * current or power limit. The public operations hand the work to private coroutines and then wait
 * out the charger's rest. Init arms the fail-safe and stores the model and layout version, which
 * the later operations check before they rely on the register map. Polls also leave behind the
 * number of phases drawing, from which writeTarget works out the watts for a "connect.solar". That
 * count and the identity are shared between operations under mu_. Init must have created client_
 * before the other operations reach for the charger.
 */
#include "driver/amperfiedconnect/amperfiedconnect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/chargelimit/chargelimit.h"
#include "driver/common/registers/registers.h"

namespace loadwarden::driver::amperfiedconnect {
namespace {

using modbus::Table;

// The charger needs a rest between connections.
constexpr std::chrono::milliseconds kPauseAfterClose{50};

// Input registers; numbers are whole units, unscaled.
constexpr uint16_t kLayoutVersion = 4;
constexpr uint16_t kChargingState = 5;
constexpr uint16_t kCurrents = 6;   // L1, L2, L3
constexpr uint16_t kVoltages = 10;  // L1, L2, L3
constexpr uint16_t kTotalPower = 14;
constexpr uint16_t kEnergy = 17;  // high word, low word
// Per phase; read only while the vehicle wants current, and then multiplied by the phase count.
constexpr uint16_t kMaxHardwareCurrent = 100;
constexpr uint16_t kModel = 102;
constexpr size_t kModelLength = 31;
constexpr uint16_t kSerialNumber = 1000;
constexpr size_t kSerialNumberLength = 17;
constexpr uint16_t kFirmware = 1250;
// Read with kFirmwareLength as well; the two texts are joined into one version string.
constexpr uint16_t kFirmwareVariant = 1300;
constexpr size_t kFirmwareLength = 40;
constexpr uint16_t kRfid = 2002;
constexpr size_t kRfidLength = 6;

// Holding registers.
constexpr uint16_t kWatchdogTimeout = 257;
constexpr uint16_t kMaxCurrent = 261;  // per phase, in 0.1 A
constexpr uint16_t kFailSafeCurrent = 262;
constexpr uint16_t kMaxPowerTarget = 500;  // watts, "connect.solar" only

// The fail-safe armed at Init: 6 A (in 0.1 A) once we have been silent for a minute.
constexpr uint16_t kFailSafeCurrentValue = 60;
constexpr uint16_t kWatchdogTimeoutValue = 60000;

// Compared with the model text the charger reports, so it must be spelled exactly like its key in
// supportedLayouts().
constexpr const char* kSolar = "connect.solar";
// A phase the car draws at least this much on is one it charges on.
constexpr uint16_t kDrawingCurrent = 1;
// The energy counter is divided by this, as the charger reports it.
constexpr double kEnergyDivisor = 230;

// The oldest register layout the driver can read, per model.
const std::map<std::string, uint16_t, std::less<>>& supportedLayouts() {
  // Never destroyed: a poll task may still read it while the process exits.
  static const auto& table = *new std::map<std::string, uint16_t, std::less<>>{
      {"connect.home", 0x108},
      {"connect.solar", 0x202},
      {"connect.business", 0x200},
  };
  return table;
}

// Both ends count: 4 and 7 want current, 3 and 8 do not.
bool vehicleWantsCurrent(uint16_t state) { return state >= 4 && state <= 7; }

// One phase when phases 2 and 3 carry no voltage.
uint16_t phaseCount(const std::vector<uint16_t>& voltages) {
  // Both must be zero: readings of 230, 0, 230 still count as three phases, 230, 0, 0 as one.
  return voltages[1] == 0 && voltages[2] == 0 ? 1 : 3;
}

// Counts phases wherever they are, not just from L1 on: whole-ampere readings of 0, 16, 16 give 2,
// and 0, 0, 0 gives 0, which writeTarget raises to one.
int phasesDrawing(const std::vector<uint16_t>& currents) {
  return static_cast<int>(std::ranges::count_if(currents, [](uint16_t a) { return a >= kDrawingCurrent; }));
}

}  // namespace

// Each operation that reaches the charger ends with its rest after the close.
Task<Result<void>> AmperfiedConnect::InitAsync(Context ctx, RawJson raw) {
  auto result = co_await init(ctx, std::move(raw));
  // client_ is still null when the parameters did not decode or no client could be made. After any
  // later failure the rest is still due, since the connection may have been opened.
  if (client_) co_await client_->rest();
  co_return result;
}

Task<Result<DeviceMetadata>> AmperfiedConnect::GetDeviceMetadataAsync(Context ctx) {
  auto result = co_await readMetadata(ctx);
  if (client_) co_await client_->rest();
  co_return result;
}

Task<Result<DeviceState>> AmperfiedConnect::GetDeviceStateAsync(Context ctx) {
  // The session is a local of readState, so it is gone by the time the result arrives here.
  // Resting inside readState would come before the close.
  auto result = co_await readState(ctx);
  if (client_) co_await client_->rest();
  co_return result;
}

Task<Result<void>> AmperfiedConnect::ApplyTargetStateAsync(Context ctx, TargetDeviceState target) {
  auto result = co_await writeTarget(ctx, std::move(target));
  if (client_) co_await client_->rest();
  co_return result;
}

Task<Result<void>> AmperfiedConnect::init(Context ctx, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  // These four settings replace whatever the configuration holds, and must be in place before the
  // client is built from them.
  params->Modbus.ConnectionType = modbus::kTcp;
  params->Modbus.ByteOrder = modbus::kBigEndian;
  params->Modbus.WordOrder = modbus::kLowWordFirst;
  params->Modbus.DeviceId = 1;
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  (*client)->setPauseAfterClose(kPauseAfterClose);
  // Stored before the first open, so that InitAsync finds the client and rests even when one of
  // the steps below fails.
  client_ = std::move(*client);

  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open modbus connection", session.error());
  // The fallback current goes first, so it is already in the charger when the timeout that leads
  // to it is written.
  if (auto r = co_await session->writeRegister(kFailSafeCurrent, kFailSafeCurrentValue); !r) {
    co_return fail("write fail safe current", r.error());
  }
  if (auto r = co_await session->writeRegister(kWatchdogTimeout, kWatchdogTimeoutValue); !r) {
    co_return fail("write watchdog timeout", r.error());
  }
  // Both values are only stored here. An unsupported model or layout does not fail Init; it fails
  // the later operations through checkVersion().
  if (auto r = co_await readModel(*session); !r) co_return r;
  if (auto r = co_await readLayoutVersion(*session); !r) co_return r;
  // Kept only after every step has succeeded, unlike client_ and the identity, which stay set when
  // a later step fails.
  params_ = std::move(*params);
  co_return Result<void>{};
}

Task<Result<void>> AmperfiedConnect::readModel(modbus::Session& session) {
  auto model = co_await session.readRegisters(kModel, kModelLength, Table::Input);
  if (!model) co_return fail("read model", model.error());
  {
    // The lock covers the assignment alone. It must not be held across a co_await, where the
    // coroutine may be suspended while others need mu_.
    std::lock_guard lock(mu_);
    identity_.model = registers::Text(*model);
  }
  co_return Result<void>{};
}

Task<Result<void>> AmperfiedConnect::readLayoutVersion(modbus::Session& session) {
  auto version = co_await session.readRegister(kLayoutVersion, Table::Input);
  if (!version) co_return fail("read layout version", version.error());
  {
    std::lock_guard lock(mu_);
    identity_.layoutVersion = *version;
  }
  co_return Result<void>{};
}

// Returns a copy, so callers can use the model and version across suspensions without holding mu_.
AmperfiedConnect::Identity AmperfiedConnect::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

// Works on the stored identity and reads nothing from the charger, so readModel and
// readLayoutVersion must have run before.
Result<void> AmperfiedConnect::checkVersion() const {
  const Identity id = identity();
  const auto& layouts = supportedLayouts();
  auto it = layouts.find(id.model);
  // A model that is not in the table fails like a layout that is too old. For "connect.home",
  // 0x107 is refused and 0x108 or anything higher passes; the error prints the version in hex, as
  // 107.
  if (it == layouts.end() || id.layoutVersion < it->second) {
    return fail(fmt::format("unsupported register layout version {:x} for model {}", id.layoutVersion, id.model));
  }
  return {};
}

Task<Result<DeviceMetadata>> AmperfiedConnect::readMetadata(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open modbus connection", session.error());
  // Identity is read afresh before the check, so this operation also updates what later polls and
  // writes are checked against.
  if (auto r = co_await readLayoutVersion(*session); !r) co_return fail(r.error());
  if (auto r = co_await readModel(*session); !r) co_return fail(r.error());
  if (auto r = checkVersion(); !r) co_return fail(r.error());
  const Identity id = identity();
  DeviceMetadata metadata{.Model = id.model,
                          .Additional = AdditionalValues{{"registerLayoutVersion", fmt::format("{:x}", id.layoutVersion)}}};
  auto serial = co_await session->readRegisters(kSerialNumber, kSerialNumberLength, Table::Input);
  if (!serial) co_return fail("read serial number", serial.error());
  metadata.SerialNumber = registers::Text(*serial);
  auto firmware = co_await session->readRegisters(kFirmware, kFirmwareLength, Table::Input);
  if (!firmware) co_return fail("read firmware version", firmware.error());
  auto variant = co_await session->readRegisters(kFirmwareVariant, kFirmwareLength, Table::Input);
  if (!variant) co_return fail("read firmware version variant", variant.error());
  metadata.FirmwareVersion = fmt::format("{} - {}", registers::Text(*firmware), registers::Text(*variant));
  co_return metadata;
}

Task<Result<DeviceState>> AmperfiedConnect::readState(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open modbus connection", session.error());
  if (auto r = checkVersion(); !r) co_return fail(r.error());
  auto voltages = co_await session->readRegisters(kVoltages, 3, Table::Input);
  if (!voltages) co_return fail("read voltages", voltages.error());
  auto currents = co_await session->readRegisters(kCurrents, 3, Table::Input);
  if (!currents) co_return fail("read currents", currents.error());
  {
    // Remembered for writeTarget, which has no current readings of its own. It is updated even if
    // a later read in this poll fails.
    std::lock_guard lock(mu_);
    phasesDrawing_ = phasesDrawing(*currents);
  }
  auto power = co_await session->readRegister(kTotalPower, Table::Input);
  if (!power) co_return fail("read total power", power.error());
  auto charging = co_await session->readRegister(kChargingState, Table::Input);
  if (!charging) co_return fail("read charging state", charging.error());

  // Stays 0 unless a vehicle wants current. With voltage on all three phases and a hardware limit
  // of 16 the raw demand is 3 × 16 = 48; with voltage on L1 alone it is 16.
  uint16_t raw = 0;
  if (vehicleWantsCurrent(*charging)) {
    auto perPhase = co_await session->readRegister(kMaxHardwareCurrent, Table::Input);
    if (!perPhase) co_return fail("read max hardware current", perPhase.error());
    raw = static_cast<uint16_t>(phaseCount(*voltages) * *perPhase);
  }
  // The floor handed to the adjuster along with the raw demand; it depends on the stored model,
  // not on the phases in use.
  const double minimum = identity().model == kSolar ? 6 : 18;
  DeviceState state;
  // Still inside the session: overlapping polls of this charger adjust in turn.
  state.RequestedCurrent = adjuster_->GetAdjustedDemand(minimum, raw);

  auto rfid = co_await session->readRegisters(kRfid, kRfidLength, Table::Input);
  if (!rfid) co_return fail("read rfid", rfid.error());
  state.IdTag = registers::Text(*rfid);

  const std::vector<uint16_t>& v = *voltages;
  const std::vector<uint16_t>& i = *currents;
  ThreePhasePowerReading ac;
  ac.Voltage = {.L1N = v[0], .L2N = v[1], .L3N = v[2]};
  ac.Current = {i[0], i[1], i[2]};
  // The driver reads one power register, the total, so the per-phase powers are left unset.
  ac.Power.Total = *power;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};

  auto energy = co_await session->readRegisters(kEnergy, 2, Table::Input);
  if (!energy) co_return fail("read energy", energy.error());
  const double counter = registers::HighWordFirst((*energy)[0], (*energy)[1]);
  // The division is done in floating point and the cast then cuts the fraction: a counter of 1000
  // gives 4.
  state.EnergyReading = EnergyReading{.ImportTotal = static_cast<int64_t>(counter / kEnergyDivisor), .Timestamp = Now()};
  // Reached only when every read has succeeded, so the adjuster is never handed a half-filled
  // state.
  adjuster_->SetState(state);
  co_return state;
}

Task<Result<void>> AmperfiedConnect::writeTarget(Context ctx, TargetDeviceState target) {
  // A target without a total leaves the charger's limit as it is and counts as success, without
  // opening a connection.
  if (!target.CurrentTotal) co_return Result<void>{};
  if (auto r = checkVersion(); !r) co_return r;
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open modbus connection", session.error());
  const double current = chargelimit::OneCurrent(target);
  // This model is limited by total watts, the others by a current per phase, so only here does the
  // number of phases change the value written.
  if (identity().model == kSolar) {
    // The power goes to whatever the car charges on: a car on one phase would
    // take all of it there. Counted from what it drew at the last poll; one
    // until it was seen drawing on more.
    int phases = 1;
    {
      std::lock_guard lock(mu_);
      phases = std::max(phasesDrawing_, 1);
    }
    // The last poll may have seen more phases than the target has wired: three drawing with one
    // wired counts as one. The same count then goes into both the adjuster's target and the watts,
    // so the two agree.
    phases = std::min(phases, chargelimit::WiredPhases(target));
    // The adjuster learns the target before the write, so it has the new one even when the write
    // fails.
    adjuster_->SetTarget(chargelimit::Told(target, chargelimit::OnWiredPhases(target, current, phases)));
    const auto watts = registers::Saturated<uint16_t>(chargelimit::PowerFor(target, current, phases));
    if (auto r = co_await session->writeRegister(kMaxPowerTarget, watts); !r) {
      co_return fail("write max power target", r.error());
    }
    co_return Result<void>{};
  }
  // One current for all phases, in tenths rounded down. The register refuses
  // 0.1 to 5.9 A and would keep its old, higher limit: below 6 A is 0.
  const uint16_t tenths = registers::Saturated<uint16_t>(registers::StepsNotAbove(current, 10));
  adjuster_->SetTarget(chargelimit::Told(target, chargelimit::OnWiredPhases(target, tenths / 10.0)));
  if (auto r = co_await session->writeRegister(kMaxCurrent, tenths); !r) co_return fail("write max current", r.error());
  co_return Result<void>{};
}

}  // namespace loadwarden::driver::amperfiedconnect
