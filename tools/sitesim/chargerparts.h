// What the simulated charger families have in common: the state of the plug
// that each tells in its own codes, the limits they take, and the register
// layouts they share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/sitesim/model.h"

namespace loadwarden::sitesim {

// A charger's plug as the model has it.
enum class Plug {
  kNone,      // no car
  kWaiting,   // a car that wants current, and its limit allows none
  kFull,      // a car with a full battery: it takes none
  kCharging,  // a car that draws current
};
Plug PlugOf(const Charger& charger);

// The plug as an IEC 61851 (mode 3) state: A1, B1, B2 or C2.
const char* Mode3State(Plug plug);

// What a car that wants current asks for, summed over the phases it would
// draw on at this charger: its maximum on each; 0 without such a car.
double CarRequest(const Charger& charger);

// The voltage on each of the charger's phases: 230 V where it is wired, 0
// where it is not.
Phases Voltages(const Charger& charger);

double Sum(const Phases& phases);

// A limit as a charger takes it: none below zero or beyond reason, and 0
// for one that is not a number.
double ClampedLimit(double amperes);

// The same limit, clamped, on all of a charger's phases.
Phases EveryPhase(double amperes);

// A limit of power, in W, as the same current on each of the phases the
// charger is wired to.
Phases PowerAsCurrent(const Charger& charger, double watts);

// A quantity as an unsigned register of 16 or 32 bits: rounded, and held
// within the register's range (not a number gives 0).
uint16_t Register16(double value);
uint32_t Register32(double value);

// Unsigned 32-bit and IEEE 754 double precision, high word first.
void PutUint32(std::vector<uint16_t>& out, uint32_t value);
void PutFloat64(std::vector<uint16_t>& out, double value);

// Registers that lie one after the other, from Start on.
struct Block {
  uint16_t Start;
  std::vector<uint16_t> Registers;
};

// The registers [address, address + count) out of whichever block holds
// them all; none when no block does.
std::optional<std::vector<uint16_t>> SliceOf(std::span<const Block> blocks, uint16_t address, uint16_t count);

}  // namespace loadwarden::sitesim
