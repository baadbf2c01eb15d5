// The service's three device gauges: target currents, measured state and
// failure counts, updated once per control cycle after the strategy has run.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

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

// The series of one device (id and name) in the three device gauges: where
// each of them is while it exists. Defined with the gauges.
struct DeviceSeries;

// The device gauges of every node of one graph. Setting a series through its
// labels builds a label map and hashes and compares three strings; with a
// dozen series per device that costs more than the rest of a cycle. So the
// series of each node are found once, when the graph is new, and every cycle
// sets them through what was found. A graph serves every cycle until the
// device configuration changes.
//
// A device's series outlive the graph: one that leaves the configuration keeps
// its last values, and the graph of an earlier configuration may still be in
// a cycle while the next one's is in use. Were each graph to keep handles of
// its own, one graph removing a series would leave the other holding a freed
// one; so what is found is kept once per device (id and name) for the
// process, and every graph with the device shares it. Every update of the
// device gauges goes through it.
class GraphGauges {
 public:
  // Finds the series of every node of graph.
  explicit GraphGauges(std::shared_ptr<const DeviceGraph> graph);

  // For every node: (id, name) is the FailCount of the device's failure
  // record, or deleted when it has none.
  void UpdateFailures(const std::map<std::string, Backoff>& failureRecords) const;

  // For every node: "requested_current" from the state; the eight power and
  // current parts from the AC reading, all deleted when the state has no
  // reading (a failed poll), left as they are when the reading has no AC part.
  void UpdateState() const;

  // For every entry of this cycle's targets: "ac3_l1", "ac3_l2", "ac3_l3" and
  // "ac3_total" set or deleted from the target. Devices without an entry keep
  // their series. An id with no node in the graph is skipped: its series
  // could carry no name, and strategies only target devices of the graph.
  void UpdateTargets(const TargetStates& targets) const;

 private:
  struct Node {
    const Device* device;
    DeviceSeries* series;
  };

  std::shared_ptr<const DeviceGraph> graph_;
  DeviceGauges gauges_;
  std::vector<Node> nodes_;  // ascending by id, as the graph's map
};

// The GraphGauges updates for a graph that has none at hand, each of them
// finding every node's series first; vec is the matching vector of
// NewDeviceGauges(). The caller holds the lock that guards failureRecords.
void UpdateFailureMetrics(const GaugeVec& vec, const DeviceGraph& graph,
                          const std::map<std::string, Backoff>& failureRecords);
void UpdateStateMetrics(const GaugeVec& vec, const DeviceGraph& graph);
void UpdateTargetStateMetrics(const GaugeVec& vec, const DeviceGraph& graph, const TargetStates& targets);

}  // namespace loadwarden::metrics
