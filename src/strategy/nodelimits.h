// What the distributions read of a node's configuration: its minimum and
// maximum on each phase, which of its phases it draws on and which site
// phase each of them loads, and the least current it may be given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/records.h"

namespace loadwarden::strategy {

// Amperes on phases 1, 2 and 3: a device's own phases, or the site's.
using PhaseValues = std::array<double, 3>;

// How far floating-point noise may leave a sum of currents above a limit it
// meets exactly (16 - 10/3 - 10/3 - 10/3 need not come out as 6): a minimum
// that exceeds the room by no more than this fits, and a current this close
// below a floor reaches it.
inline constexpr double kNoise = 1e-9;

// The least current a car charges with (IEC 61851-1). A charger told less
// on a phase writes 0 there, so a charger is given, on a phase, nothing or
// at least this, whatever its configuration says.
inline constexpr double kLeastChargingCurrent = 6;

// The configured minimum of each phase; absent counts 0, and so does a
// negative one: a target below zero has no meaning for a charger.
PhaseValues PhaseMinimums(const DeviceConfiguration& config);

// The configured maximum of each phase; absent means no limit, a negative one
// counts 0.
std::array<std::optional<double>, 3> PhaseMaximums(const DeviceConfiguration& config);

// One node's limits and wiring in a small record. A cycle reads them in
// several steps; the configurations of thousands of chargers lie all over
// the heap, and reading each anew in every step would miss the cache every
// time.
struct NodeLimits {
  // The minimum a charger is given on each phase: the configured one, but
  // never above the phase's maximum, and 0 on a phase it does not draw on.
  PhaseValues Min{};
  PhaseValues Max{};             // where HasMax
  std::array<bool, 3> HasMax{};  // false: no limit on the phase
  bool ThreePhase = false;
  // The phases the device draws on: those wired to a site phase, or all
  // three when its mapping names none (a site without mappings).
  std::array<bool, 3> Draws{};
  int DrawCount = 0;
  // The site phase (0, 1 or 2) each device phase loads as far as the fuses
  // above are concerned (PhaseMapping::LoadedSitePhase).
  std::array<uint8_t, 3> Site{};
  // The least current a phase may be given if it gets any: its configured
  // minimum, but never less than kLeastChargingCurrent on a phase the device
  // draws on; 0 on the others.
  PhaseValues Floor{};
  // The car draws one current on all the phases it charges on (Charges), so
  // that current must reach the highest of their floors; 0 when it charges
  // on none.
  double ChargingFloor = 0;
  int ChargingCount = 0;

  bool AnyMax() const { return HasMax[0] || HasMax[1] || HasMax[2]; }
  // The maximum of the phase, 0 where there is none.
  double MaximumOrZero(int phase) const { return HasMax[phase] ? Max[phase] : 0.0; }
  // What the rest may raise a phase to: its maximum (0 where there is none,
  // which keeps a single-phase charger with only MaxCurrentPhase1 on its one
  // phase), and 0 on a phase the device does not draw on.
  double RestMaximum(int phase) const { return Draws[phase] ? MaximumOrZero(phase) : 0.0; }
  // The phases a car charges on: those the rest may raise. A phase without a
  // maximum holds at most its minimum, and only until the rest comes.
  bool Charges(int phase) const { return RestMaximum(phase) > 0; }
  // The phases a car may charge on: those it Charges on, or every phase it
  // draws on when it charges on none (a charger configured without maxima).
  std::array<bool, 3> ChargesOn() const {
    std::array<bool, 3> on{Charges(0), Charges(1), Charges(2)};
    if (!on[0] && !on[1] && !on[2]) on = Draws;
    return on;
  }
  // Whether the device can ever be given its floor on the phases it charges
  // on: each of their maxima reaches it, and so does the demand on all of
  // them together. Always for a device that charges on no phase: what it
  // holds there is settled when the targets are made (ToTargets).
  bool CanReachFloor(double demand) const;
  // A device's currents on its own phases as the load they put on the site phases.
  PhaseValues OnSite(const PhaseValues& device) const {
    PhaseValues site{};
    for (int x = 0; x < 3; ++x) site[Site[x]] += device[x];
    return site;
  }
};

NodeLimits LimitsOf(const DeviceConfiguration& config);

}  // namespace loadwarden::strategy
