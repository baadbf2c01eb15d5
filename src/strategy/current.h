// Per-phase current arithmetic shared by every strategy: the direction of a
// reading, moving a device's phases onto the site's phases, and rounding.
#pragma once

#include "core/records.h"

namespace loadwarden::strategy {

// Amperes. After ToDirectionalCurrent a positive phase is drawn by the device,
// a negative one fed by it into the site.
struct Current {
  double Total = 0;
  double L1 = 0;
  double L2 = 0;
  double L3 = 0;
  bool operator==(const Current&) const = default;
};

// Field by field, Total included.
Current operator+(const Current& a, const Current& b);
Current operator-(const Current& a, const Current& b);

// The reading's currents signed by the direction of its power. A DC reading
// spreads its current equally over the three phases.
Current ToDirectionalCurrent(const PowerReading& reading);

// Adds a device's phase currents onto the site phases its mapping names. A
// phase wired to no site phase still counts in the total; current.Total is
// not used.
Current AddCurrentWithMapping(const Current& current, Current base, const PhaseMapping& mapping);

// To two decimals, halves away from zero.
Current RoundCurrent(const Current& current);
// To two decimals, toward negative infinity, so a limit never rounds up.
Current FloorCurrent(const Current& current);

}  // namespace loadwarden::strategy
