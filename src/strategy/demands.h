// What the demanding devices ask for, summed up the device tree per priority,
// so that a strategy sees at every node how much its subtree wants.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "strategy/graphdata.h"

namespace loadwarden::strategy {

// Device id -> amperes.
using Demands = std::map<std::string, double>;
// Device id -> priority; higher is served first, a device without an entry has 0.
using DevicePriorities = std::map<std::string, int64_t>;

struct PriorityDemands {
  std::vector<int64_t> Priorities;        // every priority that occurs, highest first
  std::map<int64_t, Demands> ByPriority;  // priority -> node id -> demand
};

// Adds each demanding device's requested current to the device and to every
// ancestor below the root, under the device's priority. An empty priorities
// map puts every device at priority 0.
PriorityDemands CalculateDemands(const GraphData& data, const DevicePriorities& priorities);

}  // namespace loadwarden::strategy
