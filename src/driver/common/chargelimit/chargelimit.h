// The last rule before a limit reaches the wire, shared by every charger
// driver: after a write, the current a charger may let its car draw on each
// of its phases is at most that phase's target, and nothing on a phase it is
// not wired to. A charger that takes one current for all its phases gets the
// smallest target among the phases it draws on. A current a car cannot
// charge with is written as 0, never as a value the charger would refuse or
// round up.
#pragma once

#include <array>

#include "core/records.h"

namespace loadwarden::driver::chargelimit {

// The least current a car charges with (IEC 61851-1): a pilot signal below it
// stops the charge, and several chargers refuse such a limit outright, which
// would leave their previous, higher one in force.
inline constexpr double kMinimumCurrent = 6;

// The mains voltage a grid delivers at the least (230 V less 10 %): what a
// power limit is converted with when the site measured no voltage.
inline constexpr double kLowestVoltage = 207;

// The most a grid delivers (230 V plus 10 %). A measurement above it is a
// meter that reports the voltage between two lines, or a glitch; converting
// with it would let a car draw far more current than its target.
inline constexpr double kHighestVoltage = 253;

// A measured line-to-neutral voltage below this is a phase the meter lacks or
// has lost, not a supply a car charges from.
inline constexpr double kLowestPlausibleVoltage = 150;

// amperes, or 0 when a car could not charge with it (below 6 A, negative or
// not a number).
double Usable(double amperes);

// The target of each of the charger's own phases: 0 on a phase it is not
// wired to and on a phase without a target, and 0 where the target is below
// what a car can use.
std::array<double, 3> PerPhase(const TargetDeviceState& target);

// For a charger that takes one current for all its phases: the smallest
// target among the phases it draws on (a phase without a target, or with one
// that is not a number, counts 0), or 0 when a car could not charge with it.
double OneCurrent(const TargetDeviceState& target);

// The number of the charger's phases that are wired to the site.
int WiredPhases(const TargetDeviceState& target);

// The voltage that turns a current into a power limit: the lowest the site
// measured in this cycle, held to what a grid delivers at the most, or, when
// it measured none, the lowest a grid delivers. Converting with more than the
// car's supply actually has would let it draw more current than its target
// for the same power.
double ConversionVoltage(const TargetDeviceState& target);

// The power, in watts, that lets a car draw at most `amperes` on each of
// `phases` phases, whatever the site's voltage is this cycle.
double PowerFor(const TargetDeviceState& target, double amperes, int phases);

// `amperes` on each of the first `phases` wired phases and 0 on the others:
// what a charger that takes one current lets a car draw where.
std::array<double, 3> OnWiredPhases(const TargetDeviceState& target, double amperes, int phases = 3);

// The target as the charger was told it: `allowed` on each phase and their
// sum as the total. The demand scaler judges what a car draws against it; a
// car that takes all it was allowed is not one that wants less.
TargetDeviceState Told(const TargetDeviceState& target, const std::array<double, 3>& allowed);

}  // namespace loadwarden::driver::chargelimit
