// The service's three device gauges: target currents, measured state and
// failure counts, updated once per control cycle after the strategy has run.
#pragma once

#include <map>
#include <string>

#include "core/backoff.h"
#include "core/graph.h"
#include "core/records.h"
#include "core/targetstates.h"
#include "metrics/gauges.h"

namespace loadwarden::metrics {

struct DeviceGauges {
  GaugeVec TargetState;  // "device_target_state": "id", "name", "part"
  GaugeVec State;        // "device_state": "id", "name", "part"
  GaugeVec Failures;     // "device_failures": "id", "name"
};

// The device gauges in DefaultRegistry(); the first call registers them, later
// calls return the same vectors.
DeviceGauges NewDeviceGauges();

// For every node: (id, name) is the FailCount of the device's failure record,
// or deleted when it has none. The caller holds the lock that guards
// failureRecords.
void UpdateFailureMetrics(const GaugeVec& vec, const DeviceGraph& graph,
                          const std::map<std::string, Backoff>& failureRecords);

// For every node: "requested_current" from the state; the eight power and
// current parts from the AC reading, all deleted when the state has no reading
// (a failed poll), left as they are when the reading has no AC part.
void UpdateStateMetrics(const GaugeVec& vec, const DeviceGraph& graph);

// For every entry of this cycle's targets: "ac3_l1", "ac3_l2", "ac3_l3" and
// "ac3_total" set or deleted from the target. Devices without an entry keep
// their series. An id with no node in the graph is skipped: its series could
// carry no name, and strategies only target devices of the graph.
void UpdateTargetStateMetrics(const GaugeVec& vec, const DeviceGraph& graph,
                              const TargetStates& targets);

}  // namespace loadwarden::metrics
