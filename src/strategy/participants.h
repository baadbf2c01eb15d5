// The devices of one strategy call as a distribution sees them: each node's
// driver as the cycle's balance read it, and the current the distribution
// has given it so far.
#pragma once

#include <unordered_map>

#include "core/graph.h"
#include "driver/driver.h"
#include "strategy/current.h"
#include "strategy/graphdata.h"
#include "strategy/limits.h"
#include "strategy/strategy.h"

namespace loadwarden::strategy {

// Calls f(device, poll) for every node of the graph, in the order of the
// graph's map, with the poll as the balance read it (PollOf). The balance
// keeps its snapshots under the same ids, so both maps are walked side by
// side instead of looking every node up.
template <class F>
void ForEachPoll(const GraphData& data, F&& f) {
  auto poll = data.Polls.begin();
  for (const auto& [id, device] : data.Graph->Devices()) {
    while (poll != data.Polls.end() && poll->first < id) ++poll;
    if (poll != data.Polls.end() && poll->first == id) {
      f(*device, *poll->second);
    } else {
      f(*device, *PollOf(data, *device));
    }
  }
}

// Finds keys of a map that are asked for in ascending order, such as the
// children of one node in a map by device id: each search walks on from the
// last one for a few entries before it falls back to a lookup.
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

class Participants {
 public:
  struct Participant {
    driver::DriverPtr Driver;       // none when the device has no driver instance
    bool HasTarget = false;
    Current Target;                 // Total always L1 + L2 + L3
  };

  // Reads every node's poll once, from the balance's snapshots: a
  // distribution visits a node once per priority, and a lookup by id for
  // each visit would cost more than the distribution itself.
  explicit Participants(const GraphData& data);

  // The participant of a node of the graph; stable for the whole call.
  Participant& Of(const Device& device);

  // Whether the node's driver takes a share of the available current.
  static bool Distributes(const Participant& p) { return p.Driver && p.Driver->DistributeCurrent(); }

  // The targets of every participant that has one, rounded as the strategy
  // rounds them and kept within the maxima (see ToTargets).
  TargetStates Targets(const DeviceGraph& graph, Rounding rounding) const;

 private:
  const GraphData& data_;
  std::unordered_map<const Device*, Participant> participants_;
};

}  // namespace loadwarden::strategy
