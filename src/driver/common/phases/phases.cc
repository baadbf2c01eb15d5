/*
 * Evens out readings phase by phase: one function writes zeros on the phases a device lacks, the
 * other two drop the sign of currents.
 */
#include "driver/common/phases/phases.h"

#include <algorithm>
#include <cmath>

namespace loadwarden::driver::phases {

void ZeroPhasesBeyond(ThreePhasePowerReading& ac, int phases) {
  std::optional<double>* currents[] = {&ac.Current.L1, &ac.Current.L2, &ac.Current.L3};
  std::optional<double>* powers[] = {&ac.Power.L1, &ac.Power.L2, &ac.Power.L3};
  // With phases = 1 this clears indexes 1 and 2 (L2, L3); 3 or more clears nothing.
  for (int x = std::max(phases, 0); x < 3; ++x) {
    *currents[x] = 0.0;
    *powers[x] = 0.0;
  }
}

std::optional<double> Magnitude(const std::optional<double>& current) {
  if (!current) return current;
  // fabs of NaN stays NaN, which the reading's validity refuses.
  return std::fabs(*current);
}

ThreePhaseCurrent Magnitudes(const ThreePhaseCurrent& current) {
  return {Magnitude(current.L1), Magnitude(current.L2), Magnitude(current.L3)};
}

}  // namespace loadwarden::driver::phases
