#include <cmath>
#include <numbers>

#include "tools/sitesim/chargerparts.h"
#include "tools/sitesim/chargers.h"

namespace loadwarden::sitesim {

namespace {

// The identity answers at a unit of its own; all else at unit 1. Every
// register is a holding register.
constexpr uint8_t kIdentityUnit = 200;
constexpr uint8_t kUnit = 1;
constexpr uint16_t kIdentity = 123;  // firmware (17), model (17), serial number (11)
constexpr uint16_t kVoltagesCurrents = 306;
constexpr uint16_t kPowers = 338;
constexpr uint16_t kEnergies = 378;
constexpr uint16_t kChargingState = 1201;
constexpr uint16_t kLimit = 1210;   // float32, per phase
constexpr uint16_t kPhases = 1215;  // 1 or 3
// The smart charging network's limits of L1, L2 and L3, each a float32.
constexpr uint16_t kScnLimits[3] = {1417, 1419, 1421};

// A socket switched to one phase charges on its L1 only, a three-phase car too.
Phases socketLimit(double perPhase, uint16_t phases) {
  Phases limits = EveryPhase(perPhase);
  if (phases == 1) limits[1] = limits[2] = 0;
  return limits;
}

// The phase whose network limit a write of a float32 at `address` sets.
std::optional<size_t> scnPhase(uint16_t address, size_t count) {
  for (size_t x = 0; x < 3; ++x) {
    if (address == kScnLimits[x] && count == 2) return x;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint16_t>> AlfenCharger::Read(uint8_t unit, uint8_t function, uint16_t address,
                                                        uint16_t count) {
  if (function != 3) return std::nullopt;
  if (unit == kIdentityUnit) {
    std::vector<uint16_t> identity = TextRegisters("6.4.0-sitesim", 17);
    for (const uint16_t r : TextRegisters("NG910-sitesim", 17)) identity.push_back(r);
    for (const uint16_t r : TextRegisters("SIM-" + charger_, 11)) identity.push_back(r);
    return Slice(identity, kIdentity, address, count);
  }
  if (unit != kUnit) return std::nullopt;
  std::lock_guard lock(shared_->mu);
  const Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return std::nullopt;
  energy_.Update(*c, shared_->t);

  const Phases draw = Site::Draw(*c);
  const Phases v = Voltages(*c);
  // Between two wired phases, line to line.
  const auto between = [&](size_t a, size_t b) { return v[a] > 0 && v[b] > 0 ? kVolts * std::numbers::sqrt3 : 0.0; };
  std::vector<uint16_t> voltagesCurrents;
  for (const double value :
       {v[0], v[1], v[2], between(0, 1), between(1, 2), between(0, 2), 0.0, draw[0], draw[1], draw[2]}) {
    PutFloat32(voltagesCurrents, value);
  }
  std::vector<uint16_t> powers;
  for (const double a : draw) PutFloat32(powers, kVolts * a);
  PutFloat32(powers, kVolts * Sum(draw));
  std::vector<uint16_t> energies;
  for (const double wh : energy_.WattHours) PutFloat64(energies, wh);
  PutFloat64(energies, energy_.Total());

  std::vector<uint16_t> scnLimits;
  for (const double a : c->Limit) PutFloat32(scnLimits, a);

  const Block blocks[] = {
      {kVoltagesCurrents, std::move(voltagesCurrents)},
      {kPowers, std::move(powers)},
      {kEnergies, std::move(energies)},
      {kChargingState, TextRegisters(Mode3State(PlugOf(*c)), 5)},
      {kScnLimits[0], std::move(scnLimits)},
  };
  return SliceOf(blocks, address, count);
}

WriteAnswer AlfenCharger::Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) {
  const bool socket = address == kLimit && values.size() == 2;
  const bool phases = address == kPhases && values.size() == 1 && (values[0] == 1 || values[0] == 3);
  const std::optional<size_t> scn = scnPhase(address, values.size());
  if (unit != kUnit || !(socket || phases || scn)) return WriteAnswer::kNoSuchRegister;
  std::lock_guard lock(shared_->mu);
  Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return WriteAnswer::kNoSuchRegister;
  energy_.Update(*c, shared_->t);
  if (scn) {
    Phases limits = c->Limit;
    limits[*scn] = ClampedLimit(Float32(values[0], values[1]));
    limit(*c, limits);
  } else {
    if (socket) current_ = Float32(values[0], values[1]);
    if (phases) phases_ = values[0];
    limit(*c, socketLimit(current_, phases_), phases_ == 1);
  }
  energy_.Update(*c, shared_->t);
  return WriteAnswer::kTaken;
}

}  // namespace loadwarden::sitesim
