/*
 * Builds a Bender controller's register image from the site's model at each read, and turns writes
 * of whole amperes into the model's limits. Both directions look the charger up under the site's
 * lock and hold it until they return. The class keeps no state of its own, so status, meter and
 * vehicle current follow the model at that moment, while the installation and operator limits are
 * constants that no write changes.
 */
#include "tools/sitesim/chargerparts.h"
#include "tools/sitesim/chargers.h"

namespace loadwarden::sitesim {

namespace {

// All holding registers, at unit 1.
constexpr uint8_t kUnit = 1;
constexpr uint16_t kFirmware = 100;
constexpr uint16_t kOcppStatus = 104;
constexpr uint16_t kProtocolVersion = 120;
constexpr uint16_t kOperatorLimit = 134;
constexpr uint16_t kModel = 142;
constexpr uint16_t kMeter = 200;         // 22 registers
constexpr uint16_t kPhaseLimits = 610;   // A, B, C: what the installation allows
constexpr uint16_t kPhaseTargets = 613;  // A, B, C: what the daemon writes
constexpr uint16_t kVehicleMaxCurrent = 715;
constexpr uint16_t kRfid = 720;

constexpr uint16_t kInstallationLimit = 32;  // A, per phase and for the operator
constexpr uint16_t kNotAvailable = 0xFFFF;
constexpr double kMilli = 1000;

// The two suspended states tell which side holds charging back: 7 the charger, 8 the car.
uint16_t ocppStatus(Plug plug) {
  switch (plug) {
    case Plug::kNone:
      return 0;  // Available
    case Plug::kWaiting:
      return 7;  // SuspendedEVSE
    case Plug::kFull:
      return 8;  // SuspendedEV
    case Plug::kCharging:
      return 6;  // Charging
  }
  return 0;
}

}  // namespace

std::optional<std::vector<uint16_t>> BenderCharger::Read(uint8_t unit, uint8_t function, uint16_t address,
                                                         uint16_t count) {
  if (unit != kUnit || function != 3) return std::nullopt;
  std::lock_guard lock(shared_->mu);
  const Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return std::nullopt;

  const Phases draw = Site::Draw(*c);
  // Energies first, which no driver reads; then the powers, the currents in
  // mA, an unused pair and the total power.
  std::vector<uint16_t> meter(6, 0);
  // The order of these pushes is the address map, two registers a value: powers from 206, currents
  // from 212, the unused pair at 218, the total at 220.
  for (const double a : draw) PutUint32(meter, Register32(kVolts * a));
  for (const double a : draw) PutUint32(meter, Register32(a * kMilli));
  PutUint32(meter, 0);
  PutUint32(meter, Register32(kVolts * Sum(draw)));
  // Without a car the register reads 0xFFFF, which keeps "no vehicle" apart from a maximum of 0 A.
  const uint16_t vehicle = c->PluggedIn ? Register16(c->PluggedIn->MaxCurrent) : kNotAvailable;

  const Block blocks[] = {
      {kFirmware, TextRegisters("5.33", 2)},
      {kOcppStatus, {ocppStatus(PlugOf(*c))}},
      {kProtocolVersion, TextRegisters("1.6", 2)},
      {kOperatorLimit, {kInstallationLimit}},
      {kModel, TextRegisters("CC613-sitesim", 10)},
      {kMeter, std::move(meter)},
      {kPhaseLimits, {kInstallationLimit, kInstallationLimit, kInstallationLimit}},
      {kVehicleMaxCurrent, {vehicle}},
      {kRfid, TextRegisters("", 10)},
  };
  return SliceOf(blocks, address, count);
}

WriteAnswer BenderCharger::Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) {
  // One to three registers that stay within 613 to 615: two values at 614 pass, three do not. The
  // lower bound also keeps the index below from wrapping.
  if (unit != kUnit || values.empty() || address < kPhaseTargets || address + values.size() > kPhaseTargets + 3u)
    return WriteAnswer::kNoSuchRegister;
  std::lock_guard lock(shared_->mu);
  Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return WriteAnswer::kNoSuchRegister;
  // Starts from the limits in force, so phases the request leaves out keep theirs: 10 and 16
  // written at 614 set L2 and L3 only.
  Phases limits = c->Limit;
  for (size_t i = 0; i < values.size(); ++i) limits[address - kPhaseTargets + i] = ClampedLimit(values[i]);
  limit(*c, limits);
  return WriteAnswer::kTaken;
}

}  // namespace loadwarden::sitesim
