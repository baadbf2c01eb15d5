// The site balance of one cycle: what the devices produce and consume on each
// site phase, which device is the main meter, and which devices ask for
// current. The strategies derive the current they may hand out from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "strategy/current.h"
#include "strategy/mainmeter.h"
#include "strategy/nodelimits.h"

namespace loadwarden::strategy {

// A position in a GraphIndex; kNoNode for none.
inline constexpr size_t kNoNode = static_cast<size_t>(-1);

// The nodes of a graph by their position in the graph's map, that is in
// ascending order of id, with the tree's links as positions. A cycle visits
// every node several times (balance, demands, each priority, targets); by
// position each visit is an array access, where a lookup by id would compare
// strings at every step of a tree search.
//
// Everything in it is worked out from the graph alone, except the main
// meter's watch: the one thing the index carries from cycle to cycle. It
// lives as long as the graph, so a new device configuration, which builds a
// new graph, starts without history.
class GraphIndex {
 public:
  GraphIndex() = default;
  explicit GraphIndex(const DeviceGraph& graph);

  size_t Size() const { return nodes_.size(); }
  const Device& Node(size_t position) const { return *nodes_[position]; }
  // kNoNode for a node without parent: the root, and a node whose parent is
  // not configured or whose link was cut to break a cycle.
  size_t Parent(size_t position) const { return parent_[position]; }
  // In the order of the node's Children, which is ascending position.
  std::span<const size_t> Children(size_t position) const {
    return {children_.data() + childBegin_[position], children_.data() + childBegin_[position + 1]};
  }
  // What the distributions read of the node's configuration.
  const NodeLimits& Limits(size_t position) const { return limits_[position]; }
  // kNoNode when the graph has no root.
  size_t Root() const { return root_; }
  // The position of a node of the graph; kNoNode for any other device.
  size_t Find(const Device& device) const;
  // The id of the node's charge controller (EvseControllerId); empty when
  // it has none.
  std::string_view ControllerId(size_t position) const {
    return std::string_view(controllerIds_).substr(controllerBegin_[position],
                                                   controllerBegin_[position + 1] - controllerBegin_[position]);
  }

  // The root's tree in pre-order, children in their order, so that every
  // subtree is a run of it. Steps are indices into it, not positions.
  struct PreOrder {
    std::vector<size_t> Node;    // the position of the node at each step
    std::vector<size_t> Parent;  // the step of the node's parent; kNoNode for the root
    std::vector<size_t> End;     // the step just after the node's subtree
  };
  // Empty without a root.
  const PreOrder& Tree() const { return tree_; }

  // The main meter's last valid unknown consumption and the newest cycle's
  // verdict, shared by every cycle of the graph; GetGraphData keeps it.
  MainMeterWatch& MainMeter() const { return *mainMeter_; }

 private:
  std::vector<const Device*> nodes_;
  std::vector<NodeLimits> limits_;
  // The controller ids one after the other in one block, which a cycle reads
  // in order; node p's is controllerIds_[controllerBegin_[p] .. controllerBegin_[p + 1]).
  std::string controllerIds_;
  std::vector<size_t> controllerBegin_;
  std::vector<size_t> parent_;
  std::vector<size_t> childBegin_;  // children of p: children_[childBegin_[p] .. childBegin_[p + 1])
  std::vector<size_t> children_;
  // Positions by node address for Find: an open-addressing table, at most
  // half full, so that a lookup is a hash and a probe or two.
  std::vector<uint32_t> byAddress_;  // kFree where empty
  int shift_ = 64;  // a hash keeps its top 64 - shift_ bits: the table's size is 2^(64 - shift_)
  size_t root_ = kNoNode;
  PreOrder tree_;
  // By pointer, so that the index stays movable; the cycles change it through
  // the const index they share.
  std::unique_ptr<MainMeterWatch> mainMeter_ = std::make_unique<MainMeterWatch>();

  void makePreOrder();
};

struct GraphData {
  const DeviceGraph* Graph = nullptr;
  const Device* MainMeter = nullptr;  // none when no device with a valid reading is the main meter
  // Whether this cycle's main meter reading is its own, stands in from an
  // earlier cycle, or is missing for too long; None without a configured main
  // meter.
  MainMeterStatus MeterStatus = MainMeterStatus::None;
  // The unknown consumption of the last valid reading; used when Held.
  Current HeldUnknownConsumption;
  // On site phases; production as positive numbers.
  Current ProducedGreen;  // devices with GreenEnergy
  Current ProducedOther;
  Current Consumed;       // devices whose driver is controllable
  Current ConsumedOther;
  // What makes up ConsumedOther, device by device: a fuse below the grid
  // connection carries the draw of the uncontrolled devices beneath it too.
  struct Load {
    size_t Position;  // in Index
    Current OnSite;
  };
  std::vector<Load> OtherLoads;
  // Every node of Graph by position; made once per graph and shared by its cycles.
  std::shared_ptr<const GraphIndex> Index;
  // Every node's poll as GetGraphData read it, by position. Poll tasks
  // replace node states at any time; the later steps of a cycle read these
  // snapshots so that the whole cycle works on one consistent set of readings.
  std::vector<std::shared_ptr<const DevicePoll>> Polls;
  // What the later steps read of each poll, by position, in a small record
  // (a poll lies somewhere on the heap; reading it anew in every step would
  // miss the cache each time).
  struct PolledNode {
    const driver::Driver* Driver = nullptr;  // kept alive by Polls
    std::optional<double> RequestedCurrent;
  };
  std::vector<PolledNode> Polled;
  // The positions of the devices that ask for current, ascending (so in
  // order of id).
  std::vector<size_t> Demanding;
};

// The device's poll as the balance saw it; its current poll when the balance
// holds none for it.
std::shared_ptr<const DevicePoll> PollOf(const GraphData& data, const Device& device);

// The graph's index, made on first use and kept with the graph.
std::shared_ptr<const GraphIndex> IndexOf(const DeviceGraph& graph);

// Sums the valid readings of the graph's devices. Fails when two devices with
// valid readings are marked as main meter. Decides the main meter status at
// the clock's Now(): a cycle with a valid main meter reading is recorded in
// the graph's watch, one without asks the watch what stands in.
Result<GraphData> GetGraphData(const DeviceGraph& graph);

// The same for a second look within a cycle, which leaves the graph's watch
// as it is: the main meter's own reading where it has one now, else the
// unknown consumption the newest cycle let stand in for it (Held), else none
// (Silent).
Result<GraphData> ReadGraphData(const DeviceGraph& graph);

// The load of the site that no device reports: what the main meter sees minus
// the balance of all devices. The last valid reading's when the status is
// Held; zero without a main meter reading otherwise (the strategies then hand
// out nothing when a main meter is configured, see ZeroTargets).
Current GetUnknownConsumption(const GraphData& data);

// What the controllable devices may draw in total, their present consumption
// included: the grid limit (unless greenEnergyOnly), the production (only the
// green one when greenEnergyOnly), minus the unknown consumption. Not clamped:
// a negative result means the site already draws more than it may.
Current GetAvailableCurrent(const GraphData& data, double availableGridCurrent, bool greenEnergyOnly);

}  // namespace loadwarden::strategy
