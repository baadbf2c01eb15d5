#include "strategy/graphdata.h"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/clock.h"
#include "driver/driver.h"

namespace loadwarden::strategy {

namespace {

constexpr uint32_t kFree = UINT32_MAX;

// Fibonacci hashing of an address: the top bits of its product with 2^64 / phi.
size_t addressHash(const Device* device, int shift) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(device) * uint64_t{0x9e3779b97f4a7c15}) >> shift);
}

}  // namespace

GraphIndex::GraphIndex(const DeviceGraph& graph) {
  // One pass over the nodes themselves; everything after it works on the
  // small arrays it fills.
  const size_t n = graph.Devices().size();
  nodes_.reserve(n);
  limits_.reserve(n);
  std::vector<const Device*> parents;
  parents.reserve(n);
  controllerBegin_.reserve(n + 1);
  for (const auto& [id, node] : graph.Devices()) {
    nodes_.push_back(node.get());
    limits_.push_back(LimitsOf(node->Config));
    parents.push_back(node->Parent);
    controllerBegin_.push_back(controllerIds_.size());
    controllerIds_ += node->Config.EvseControllerId.value_or("");
  }
  controllerBegin_.push_back(controllerIds_.size());

  shift_ = 63;
  while ((size_t{1} << (64 - shift_)) < 2 * n) --shift_;
  byAddress_.assign(size_t{1} << (64 - shift_), kFree);
  const size_t mask = byAddress_.size() - 1;
  for (size_t p = 0; p < n; ++p) {
    size_t slot = addressHash(nodes_[p], shift_);
    while (byAddress_[slot] != kFree) slot = (slot + 1) & mask;
    byAddress_[slot] = static_cast<uint32_t>(p);
  }

  // MakeDeviceGraph keeps both links of a node together: a node is among its
  // parent's Children, which are in order of id, exactly when it names that
  // parent. So the parents give the Children lists as well, in order of
  // position.
  parent_.resize(n);
  childBegin_.assign(n + 1, 0);
  for (size_t c = 0; c < n; ++c) {
    parent_[c] = parents[c] != nullptr ? Find(*parents[c]) : kNoNode;
    if (parent_[c] != kNoNode) ++childBegin_[parent_[c] + 1];
  }
  for (size_t p = 0; p < n; ++p) childBegin_[p + 1] += childBegin_[p];
  children_.resize(childBegin_[n]);
  std::vector<size_t> filled(childBegin_.begin(), childBegin_.end() - 1);
  for (size_t c = 0; c < n; ++c) {
    if (parent_[c] != kNoNode) children_[filled[parent_[c]]++] = c;
  }
  root_ = graph.Root() != nullptr ? Find(*graph.Root()) : kNoNode;
  if (root_ != kNoNode) makePreOrder();
}

void GraphIndex::makePreOrder() {
  tree_.Node.reserve(Size());
  tree_.Parent.reserve(Size());
  std::vector<std::pair<size_t, size_t>> stack{{root_, kNoNode}};  // (position, step of its parent)
  while (!stack.empty()) {
    const auto [node, parent] = stack.back();
    stack.pop_back();
    const size_t step = tree_.Node.size();
    tree_.Node.push_back(node);
    tree_.Parent.push_back(parent);
    const auto children = Children(node);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, step);
  }
  // A subtree's size is the node and the subtrees of its children; children
  // come after their parent, so going backwards each is complete in time.
  std::vector<size_t> size(tree_.Node.size(), 1);
  tree_.End.resize(tree_.Node.size());
  for (size_t i = tree_.Node.size(); i-- > 0;) {
    if (tree_.Parent[i] != kNoNode) size[tree_.Parent[i]] += size[i];
    tree_.End[i] = i + size[i];
  }
}

size_t GraphIndex::Find(const Device& device) const {
  if (byAddress_.empty()) return kNoNode;
  const size_t mask = byAddress_.size() - 1;
  for (size_t slot = addressHash(&device, shift_);; slot = (slot + 1) & mask) {
    const uint32_t p = byAddress_[slot];
    if (p == kFree) return kNoNode;
    if (nodes_[p] == &device) return p;
  }
}

namespace {

// The main meter measures the grid connection, not a load or a source of its
// own, and an ignored device's readings are for display only.
bool entersBalance(const Device& device, const DevicePoll& poll) {
  return !device.Config.IsMainMeter && !device.Config.IgnoreState && poll.State.PowerReading.has_value();
}

// d: the device's directional current.
void handleProduction(GraphData& data, const Device& device, const Current& d) {
  Current p;
  if (d.L1 < 0) p.L1 = -d.L1;
  if (d.L2 < 0) p.L2 = -d.L2;
  if (d.L3 < 0) p.L3 = -d.L3;
  Current& sum = device.Config.GreenEnergy ? data.ProducedGreen : data.ProducedOther;
  sum = AddCurrentWithMapping(p, sum, device.Config.PhaseMapping);
}

void handleConsumption(GraphData& data, size_t position, const Device& device, const DevicePoll& poll,
                       const Current& d) {
  Current c;
  if (d.L1 > 0) c.L1 = d.L1;
  if (d.L2 > 0) c.L2 = d.L2;
  if (d.L3 > 0) c.L3 = d.L3;
  const bool controllable = poll.Driver && poll.Driver->IsControllable();
  Current& sum = controllable ? data.Consumed : data.ConsumedOther;
  sum = AddCurrentWithMapping(c, sum, device.Config.PhaseMapping);
  if (!controllable && (c.L1 > 0 || c.L2 > 0 || c.L3 > 0)) {
    data.OtherLoads.push_back({position, AddCurrentWithMapping(c, {}, device.Config.PhaseMapping)});
  }
}

// For a graph with a configured main meter: the cycle's main meter status,
// from its own reading or from the graph's watch. A failed poll leaves the
// meter without any reading, which lets it through the balance as valid; only
// a reading that is there (and valid, or it would not have been chosen)
// counts as one.
void decideMainMeter(GraphData& data) {
  MainMeterWatch& watch = data.Index->MainMeter();
  const Timestamp now = Now();
  if (data.MainMeter != nullptr && PollOf(data, *data.MainMeter)->State.PowerReading) {
    data.MeterStatus = MainMeterStatus::Reading;
    watch.Reading(GetUnknownConsumption(data), now);
    return;
  }
  const MainMeterWatch::Verdict verdict = watch.Missing(now);
  data.MeterStatus = verdict.Status;
  data.HeldUnknownConsumption = verdict.UnknownConsumption;
}

}  // namespace

std::shared_ptr<const GraphIndex> IndexOf(const DeviceGraph& graph) {
  return graph.Derived<GraphIndex>([&] { return GraphIndex(graph); });
}

std::shared_ptr<const DevicePoll> PollOf(const GraphData& data, const Device& device) {
  const size_t position = data.Index->Find(device);
  return position < data.Polls.size() ? data.Polls[position] : device.Poll();
}

namespace {

// A second look within a cycle: the main meter's own reading where it has
// one now, else what the newest cycle's verdict let stand in; the watch is
// not told anything.
void followMainMeter(GraphData& data) {
  if (data.MainMeter != nullptr && PollOf(data, *data.MainMeter)->State.PowerReading) {
    data.MeterStatus = MainMeterStatus::Reading;
    return;
  }
  const MainMeterWatch::Verdict verdict = data.Index->MainMeter().Latest();
  switch (verdict.Status) {
    case MainMeterStatus::Reading:
    case MainMeterStatus::Held:
      data.MeterStatus = MainMeterStatus::Held;
      data.HeldUnknownConsumption = verdict.UnknownConsumption;
      break;
    default:
      data.MeterStatus = MainMeterStatus::Silent;
  }
}

Result<GraphData> graphData(const DeviceGraph& graph, bool decide) {
  GraphData data{.Graph = &graph};
  const size_t n = graph.Devices().size();
  data.Polls.reserve(n);
  data.Polled.reserve(n);
  std::optional<std::string> conflict;
  bool mainMeterConfigured = false;
  auto visit = [&](size_t i, const Device& device) {
    const DevicePoll& poll = *data.Polls.emplace_back(device.Poll());
    data.Polled.push_back({.Driver = poll.Driver.get(), .RequestedCurrent = poll.State.RequestedCurrent});
    mainMeterConfigured = mainMeterConfigured || device.Config.IsMainMeter;
    if (conflict || !IsValid(poll.State.PowerReading)) return;

    if (entersBalance(device, poll)) {
      const Current d = ToDirectionalCurrent(*poll.State.PowerReading);
      handleProduction(data, device, d);
      handleConsumption(data, i, device, poll, d);
    }
    if (!device.Config.IsMainMeter && !device.Config.IgnoreState && poll.State.RequestedCurrent) {
      data.Demanding.push_back(i);
    }

    if (device.Config.IsMainMeter) {
      if (data.MainMeter != nullptr) {
        conflict = fmt::format("unable to set device '{}' as main meter. '{}' is already set", device.ID,
                               data.MainMeter->ID);
        return;
      }
      data.MainMeter = &device;
    }
  };
  data.Index = IndexOf(graph);
  for (size_t i = 0; i < n; ++i) visit(i, data.Index->Node(i));
  if (conflict) return fail(*conflict);
  if (mainMeterConfigured) {
    if (decide) {
      decideMainMeter(data);
    } else {
      followMainMeter(data);
    }
  }
  return data;
}

}  // namespace

Result<GraphData> GetGraphData(const DeviceGraph& graph) { return graphData(graph, true); }

Result<GraphData> ReadGraphData(const DeviceGraph& graph) { return graphData(graph, false); }

Current GetUnknownConsumption(const GraphData& data) {
  if (data.MeterStatus == MainMeterStatus::Held) return data.HeldUnknownConsumption;
  if (data.MainMeter == nullptr) return {};
  const auto poll = PollOf(data, *data.MainMeter);
  if (!poll->State.PowerReading) return {};
  // Positive when the site draws from the grid.
  const Current m =
      AddCurrentWithMapping(ToDirectionalCurrent(*poll->State.PowerReading), {}, data.MainMeter->Config.PhaseMapping);
  return RoundCurrent(m + data.ProducedOther + data.ProducedGreen - data.Consumed - data.ConsumedOther);
}

Current GetAvailableCurrent(const GraphData& data, double availableGridCurrent, bool greenEnergyOnly) {
  Current a;
  if (!greenEnergyOnly) {
    const double perPhase = availableGridCurrent / 3;
    a = {availableGridCurrent, perPhase, perPhase, perPhase};
  }
  a = a + data.ProducedGreen;
  if (!greenEnergyOnly) a = a + data.ProducedOther;
  return RoundCurrent(a - GetUnknownConsumption(data));
}

}  // namespace loadwarden::strategy
