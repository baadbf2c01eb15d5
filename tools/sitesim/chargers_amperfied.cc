#include "tools/sitesim/chargerparts.h"
#include "tools/sitesim/chargers.h"

namespace loadwarden::sitesim {

namespace {

constexpr uint8_t kUnit = 1;

// Input registers.
constexpr uint16_t kLayoutVersion = 4;  // then charging state (5) and currents (6 to 8)
constexpr uint16_t kVoltages = 10;
constexpr uint16_t kTotalPower = 14;
constexpr uint16_t kEnergy = 17;  // high word first, in Wh × 230 as the driver divides it
constexpr uint16_t kMaxHardwareCurrent = 100;
constexpr uint16_t kModel = 102;
constexpr uint16_t kSerialNumber = 1000;
constexpr uint16_t kFirmware = 1250;
constexpr uint16_t kFirmwareVariant = 1300;
constexpr uint16_t kRfid = 2002;

// Holding registers.
constexpr uint16_t kWatchdogTimeout = 257;
constexpr uint16_t kMaxCurrent = 261;  // per phase, in 0.1 A: 0, or 6 A and more
constexpr uint16_t kFailSafeCurrent = 262;

// A connect.home of the oldest layout its driver reads.
constexpr const char* kModelName = "connect.home";
constexpr uint16_t kLayout = 0x108;
constexpr uint16_t kHardwareMaximum = 16;  // A per phase
constexpr double kEnergyScale = 230;
// The least limit other than 0 the charger takes, in 0.1 A: a car cannot
// charge with less.
constexpr uint16_t kLeastMaxCurrent = 60;

uint16_t chargingState(Plug plug) {
  switch (plug) {
    case Plug::kNone:
      return 2;  // A1
    case Plug::kWaiting:
      return 4;  // B1
    case Plug::kFull:
      return 5;  // B2
    case Plug::kCharging:
      return 7;  // C2
  }
  return 2;
}

}  // namespace

std::optional<std::vector<uint16_t>> AmperfiedCharger::Read(uint8_t unit, uint8_t function, uint16_t address,
                                                            uint16_t count) {
  if (unit != kUnit || function != 4) return std::nullopt;
  std::lock_guard lock(shared_->mu);
  const Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return std::nullopt;
  energy_.Update(*c, shared_->t);

  const Phases draw = Site::Draw(*c);
  const Phases v = Voltages(*c);
  std::vector<uint16_t> energy;
  PutUint32(energy, Register32(energy_.Total() * kEnergyScale));
  const Block blocks[] = {
      {kLayoutVersion,
       {kLayout, chargingState(PlugOf(*c)), Register16(draw[0]), Register16(draw[1]), Register16(draw[2])}},
      {kVoltages, {Register16(v[0]), Register16(v[1]), Register16(v[2])}},
      {kTotalPower, {Register16(kVolts * Sum(draw))}},
      {kEnergy, std::move(energy)},
      {kMaxHardwareCurrent, {kHardwareMaximum}},
      {kModel, TextRegisters(kModelName, 31)},
      {kSerialNumber, TextRegisters("SIM-" + charger_, 17)},
      {kFirmware, TextRegisters("1.0.0", 40)},
      {kFirmwareVariant, TextRegisters("sitesim", 40)},
      {kRfid, TextRegisters("", 6)},
  };
  return SliceOf(blocks, address, count);
}

WriteAnswer AmperfiedCharger::Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) {
  if (unit != kUnit || values.size() != 1) return WriteAnswer::kNoSuchRegister;
  // The fail-safe is taken and never falls due: the simulation's chargers
  // keep what they were told last.
  if (address == kWatchdogTimeout || address == kFailSafeCurrent) return WriteAnswer::kTaken;
  if (address != kMaxCurrent) return WriteAnswer::kNoSuchRegister;
  // As the real one, it refuses a limit a car cannot charge with, and keeps
  // the one it had.
  if (values[0] > 0 && values[0] < kLeastMaxCurrent) return WriteAnswer::kRefused;
  std::lock_guard lock(shared_->mu);
  Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return WriteAnswer::kNoSuchRegister;
  energy_.Update(*c, shared_->t);
  limit(*c, EveryPhase(values[0] / 10.0));
  energy_.Update(*c, shared_->t);
  return WriteAnswer::kTaken;
}

}  // namespace loadwarden::sitesim
