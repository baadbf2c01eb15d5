/*
 * Keeps the metric's name, help text and mapping of the bool to 1 or 0 together, so callers never
 * handle labels.
 */
#include "metrics/sitegauges.h"

namespace loadwarden::metrics {

GaugeVec NewMainMeterSilentGauge() {
  return NewGaugeVec("site_main_meter_silent", {},
                     "1 while the controllable devices get 0 A because the main meter has no valid reading");
}

void UpdateMainMeterSilentGauge(const GaugeVec& vec, bool silent) { UpdateGauge(vec, silent ? 1 : 0, {}); }

}  // namespace loadwarden::metrics
