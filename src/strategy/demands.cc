#include "strategy/demands.h"

#include <algorithm>
#include <functional>

namespace loadwarden::strategy {

namespace {

std::vector<int64_t> sortPriorities(const std::map<int64_t, Demands>& byPriority) {
  std::vector<int64_t> list;
  for (const auto& [priority, demands] : byPriority) list.push_back(priority);
  std::sort(list.begin(), list.end(), std::greater<>());
  return list;
}

}  // namespace

PriorityDemands CalculateDemands(const GraphData& data, const DevicePriorities& priorities) {
  PriorityDemands result;
  const Device* root = data.Graph != nullptr ? data.Graph->Root() : nullptr;
  for (const auto& [id, device] : data.Demanding) {
    const std::optional<double> requested = PollOf(data, *device)->State.RequestedCurrent;
    if (!requested) continue;
    const auto p = priorities.find(id);
    Demands& demands = result.ByPriority[p != priorities.end() ? p->second : 0];
    // The root is the grid connection: its limit is the available current, not a demand.
    for (const Device* node = device; node != nullptr && node != root; node = node->Parent) {
      demands[node->ID] += *requested;
    }
  }
  result.Priorities = sortPriorities(result.ByPriority);
  return result;
}

}  // namespace loadwarden::strategy
