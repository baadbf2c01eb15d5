// Gauges of the site as a whole, set by the service's control cycle.
#pragma once

#include "metrics/gauges.h"

namespace loadwarden::metrics {

// "site_main_meter_silent", without labels: 1 while the controllable devices
// get 0 A because the site's main meter has had no valid reading for too
// long, 0 otherwise. The first call registers it, later calls return the
// same vector.
GaugeVec NewMainMeterSilentGauge();

void UpdateMainMeterSilentGauge(const GaugeVec& vec, bool silent);

}  // namespace loadwarden::metrics
