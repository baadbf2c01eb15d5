#include "strategy/graphdata.h"

#include <fmt/format.h>

#include "driver/driver.h"

namespace loadwarden::strategy {

namespace {

// The main meter measures the grid connection, not a load or a source of its
// own, and an ignored device's readings are for display only.
bool entersBalance(const Device& device, const DevicePoll& poll) {
  return !device.Config.IsMainMeter && !device.Config.IgnoreState && poll.State.PowerReading.has_value();
}

void handleProduction(GraphData& data, const Device& device, const DevicePoll& poll) {
  if (!entersBalance(device, poll)) return;
  const Current d = ToDirectionalCurrent(*poll.State.PowerReading);
  Current p;
  if (d.L1 < 0) p.L1 = -d.L1;
  if (d.L2 < 0) p.L2 = -d.L2;
  if (d.L3 < 0) p.L3 = -d.L3;
  Current& sum = device.Config.GreenEnergy ? data.ProducedGreen : data.ProducedOther;
  sum = AddCurrentWithMapping(p, sum, device.Config.PhaseMapping);
}

void handleConsumption(GraphData& data, const Device& device, const DevicePoll& poll) {
  if (!entersBalance(device, poll)) return;
  const Current d = ToDirectionalCurrent(*poll.State.PowerReading);
  Current c;
  if (d.L1 > 0) c.L1 = d.L1;
  if (d.L2 > 0) c.L2 = d.L2;
  if (d.L3 > 0) c.L3 = d.L3;
  const bool controllable = poll.Driver && poll.Driver->IsControllable();
  Current& sum = controllable ? data.Consumed : data.ConsumedOther;
  sum = AddCurrentWithMapping(c, sum, device.Config.PhaseMapping);
}

}  // namespace

std::shared_ptr<const DevicePoll> PollOf(const GraphData& data, const Device& device) {
  auto it = data.Polls.find(device.ID);
  return it != data.Polls.end() ? it->second : device.Poll();
}

Result<GraphData> GetGraphData(const DeviceGraph& graph) {
  GraphData data{.Graph = &graph};
  for (const auto& [id, node] : graph.Devices()) {
    const Device& device = *node;
    auto poll = device.Poll();
    data.Polls.emplace(id, poll);
    if (!IsValid(poll->State.PowerReading)) continue;

    handleProduction(data, device, *poll);
    handleConsumption(data, device, *poll);
    if (!device.Config.IsMainMeter && !device.Config.IgnoreState && poll->State.RequestedCurrent) {
      data.Demanding.emplace(id, &device);
    }

    if (device.Config.IsMainMeter) {
      if (data.MainMeter != nullptr) {
        return fail(fmt::format("unable to set device '{}' as main meter. '{}' is already set", id,
                                data.MainMeter->ID));
      }
      data.MainMeter = &device;
    }
  }
  return data;
}

Current GetUnknownConsumption(const GraphData& data) {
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
