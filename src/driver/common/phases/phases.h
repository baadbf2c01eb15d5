// What meter and inverter readings share about phases: a device with fewer
// than three phases of its own, and currents that come signed by direction.
#pragma once

#include <optional>

#include "core/records.h"

namespace loadwarden::driver::phases {

// A device of one or two phases has nothing on the others: it reads 0 A and
// 0 W there, so its reading is complete and enters the site balance. Which
// site phase each of its phases sits on is the configuration's PhaseMapping.
// Sets phases `phases` + 1 to 3 of the currents and powers to 0.
void ZeroPhasesBeyond(ThreePhasePowerReading& ac, int phases);

// A fuse carries a current's magnitude whichever way it flows; the direction
// stays in the power. Absent stays absent, and −0 becomes 0.
std::optional<double> Magnitude(const std::optional<double>& current);
ThreePhaseCurrent Magnitudes(const ThreePhaseCurrent& current);

}  // namespace loadwarden::driver::phases
