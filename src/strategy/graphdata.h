// The site balance of one cycle: what the devices produce and consume on each
// site phase, which device is the main meter, and which devices ask for
// current. The strategies derive the current they may hand out from it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/graph.h"
#include "strategy/current.h"

namespace loadwarden::strategy {

struct GraphData {
  const DeviceGraph* Graph = nullptr;
  const Device* MainMeter = nullptr;  // none when no device with a valid reading is the main meter
  // On site phases; production as positive numbers.
  Current ProducedGreen;  // devices with GreenEnergy
  Current ProducedOther;
  Current Consumed;       // devices whose driver is controllable
  Current ConsumedOther;
  std::map<std::string, const Device*> Demanding;
  // Every node's poll as GetGraphData read it. Poll tasks replace node states
  // at any time; the later steps of a cycle read these snapshots so that the
  // whole cycle works on one consistent set of readings.
  std::map<std::string, std::shared_ptr<const DevicePoll>> Polls;
};

// The device's poll as the balance saw it; its current poll when the balance
// holds none for it.
std::shared_ptr<const DevicePoll> PollOf(const GraphData& data, const Device& device);

// Sums the valid readings of the graph's devices. Fails when two devices with
// valid readings are marked as main meter.
Result<GraphData> GetGraphData(const DeviceGraph& graph);

// The load of the site that no device reports: what the main meter sees minus
// the balance of all devices. Zero without a main meter reading.
Current GetUnknownConsumption(const GraphData& data);

// What the controllable devices may draw in total, their present consumption
// included: the grid limit (unless greenEnergyOnly), the production (only the
// green one when greenEnergyOnly), minus the unknown consumption. Not clamped:
// a negative result means the site already draws more than it may.
Current GetAvailableCurrent(const GraphData& data, double availableGridCurrent, bool greenEnergyOnly);

}  // namespace loadwarden::strategy
