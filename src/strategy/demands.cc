#include "strategy/demands.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace loadwarden::strategy {

namespace {

// Finds keys of a map that are asked for in ascending order, such as the ids
// of the demanding devices: each search walks on from the last one for a few
// entries before it falls back to a lookup.
template <class Map>
class AscendingLookup {
 public:
  explicit AscendingLookup(const Map& map) : map_(map), it_(map.begin()) {}

  // The value under key, or none. key must be greater than every key asked before.
  const typename Map::mapped_type* Find(const typename Map::key_type& key) {
    // Every entry before it_ is below the previous key and so below this one.
    for (int step = 0; step < 4 && it_ != map_.end(); ++step, ++it_) {
      if (key < it_->first) return nullptr;
      if (!(it_->first < key)) return &it_->second;
    }
    it_ = map_.lower_bound(key);
    return it_ != map_.end() && !(key < it_->first) ? &it_->second : nullptr;
  }

 private:
  const Map& map_;
  typename Map::const_iterator it_;
};

}  // namespace

std::vector<int64_t> PrioritiesByPosition(const GraphData& data, const DevicePriorities& priorities) {
  if (priorities.empty()) return {};
  std::vector<int64_t> byPosition(data.Index->Size(), 0);
  // Only a demanding device's own priority counts; positions ascend with ids.
  AscendingLookup priorityOf(priorities);
  for (const size_t i : data.Demanding) {
    if (const int64_t* p = priorityOf.Find(data.Index->Node(i).ID)) byPosition[i] = *p;
  }
  return byPosition;
}

namespace {

// The positions marked in `marked`, which are exactly those in `list`, in
// ascending order. Sorting k of them costs k log k; when k comes near the
// number of all positions, picking them out of all positions is cheaper.
void sortMarked(std::vector<size_t>& list, const std::vector<uint8_t>& marked) {
  if (list.size() * 16 < marked.size()) {
    std::ranges::sort(list);
    return;
  }
  list.clear();
  for (size_t p = 0; p < marked.size(); ++p) {
    if (marked[p]) list.push_back(p);
  }
}

}  // namespace

std::vector<LevelDemands> CalculateLevelDemands(const GraphData& data, std::span<const int64_t> priorities) {
  struct Demander {
    size_t node;
    double requested;
  };
  // Highest priority first; within one priority in order of id, so that each
  // node's sum adds its devices' requests in the same order whatever way the
  // priorities are held. There are few priorities and many devices.
  std::map<int64_t, std::vector<Demander>, std::greater<>> byPriority;
  for (const size_t i : data.Demanding) {
    const std::optional<double> requested = data.Polled[i].RequestedCurrent;
    if (!requested) continue;
    byPriority[priorities.empty() ? 0 : priorities[i]].push_back({i, *requested});
  }

  std::vector<LevelDemands> levels;
  levels.reserve(byPriority.size());
  std::vector<double> sum(data.Index->Size(), 0);
  std::vector<uint8_t> touched(data.Index->Size(), 0);
  std::vector<size_t> nodes;
  const size_t root = data.Index->Root();
  for (const auto& [priority, demanders] : byPriority) {
    nodes.clear();
    for (const Demander& demander : demanders) {
      // The root is the grid connection: its limit is the available current, not a demand.
      for (size_t node = demander.node; node != kNoNode && node != root; node = data.Index->Parent(node)) {
        if (!touched[node]) {
          touched[node] = 1;
          nodes.push_back(node);
        }
        sum[node] += demander.requested;
      }
    }
    sortMarked(nodes, touched);
    LevelDemands& level = levels.emplace_back(LevelDemands{.Priority = priority});
    level.Nodes.reserve(nodes.size());
    for (const size_t node : nodes) {
      level.Nodes.push_back({node, sum[node]});
      sum[node] = 0;
      touched[node] = 0;
    }
  }
  return levels;
}

PriorityDemands CalculateDemands(const GraphData& data, const DevicePriorities& priorities) {
  PriorityDemands result;
  for (const LevelDemands& level : CalculateLevelDemands(data, PrioritiesByPosition(data, priorities))) {
    result.Priorities.push_back(level.Priority);
    Demands& demands = result.ByPriority[level.Priority];
    for (const NodeDemand& entry : level.Nodes) {
      demands.emplace_hint(demands.end(), data.Index->Node(entry.Node).ID, entry.Amperes);
    }
  }
  return result;
}

DemandCursor::DemandCursor(const LevelDemands& level, size_t first) {
  const auto it = std::ranges::lower_bound(level.Nodes, first, std::less<>(), &NodeDemand::Node);
  rest_ = std::span<const NodeDemand>(it, level.Nodes.end());
}

double DemandCursor::At(size_t position) {
  while (!rest_.empty() && rest_.front().Node < position) rest_ = rest_.subspan(1);
  return !rest_.empty() && rest_.front().Node == position ? rest_.front().Amperes : 0;
}

}  // namespace loadwarden::strategy
