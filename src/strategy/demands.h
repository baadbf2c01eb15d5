// What the demanding devices ask for, summed up the device tree per priority,
// so that a strategy sees at every node how much its subtree wants.
#pragma once

#include <cstdint>
#include <map>
#include <span>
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

// The same by position in data.Index, as the strategies use it.
struct NodeDemand {
  size_t Node;
  double Amperes;
};
struct LevelDemands {
  int64_t Priority;
  std::vector<NodeDemand> Nodes;  // ascending position; a node without an entry has no demand
};

// The priority of every node by position; empty when every node has 0.
std::vector<int64_t> PrioritiesByPosition(const GraphData& data, const DevicePriorities& priorities);

// CalculateDemands by position: one level per priority that occurs, highest
// first. priorities: by position, or empty for 0 everywhere.
std::vector<LevelDemands> CalculateLevelDemands(const GraphData& data, std::span<const int64_t> priorities);

// Looks up the demands of one level for positions asked in ascending order,
// such as the children of one node: a walk along the level, not a search.
class DemandCursor {
 public:
  // first: no position asked for will be below it.
  DemandCursor(const LevelDemands& level, size_t first);
  // The demand of the node at position, 0 when it has none.
  double At(size_t position);

 private:
  std::span<const NodeDemand> rest_;
};

}  // namespace loadwarden::strategy
