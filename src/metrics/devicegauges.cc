#include "metrics/devicegauges.h"

namespace loadwarden::metrics {

DeviceGauges NewDeviceGauges() {
  return DeviceGauges{
      .TargetState = NewGaugeVec("device_target_state", {"id", "name", "part"}),
      .State = NewGaugeVec("device_state", {"id", "name", "part"}),
      .Failures = NewGaugeVec("device_failures", {"id", "name"}),
  };
}

void UpdateFailureMetrics(const GaugeVec& vec, const DeviceGraph& graph,
                          const std::map<std::string, Backoff>& failureRecords) {
  for (const auto& [id, node] : graph.Devices()) {
    const auto record = failureRecords.find(id);
    std::optional<double> count;
    if (record != failureRecords.end()) count = static_cast<double>(record->second.FailCount);
    UpdateGauge(vec, count, {id, node->Config.Name});
  }
}

void UpdateStateMetrics(const GaugeVec& vec, const DeviceGraph& graph) {
  for (const auto& [id, node] : graph.Devices()) {
    const std::string& name = node->Config.Name;
    // One read of the node, so all series of a device come from the same poll.
    const auto poll = node->Poll();
    const DeviceState& state = poll->State;
    UpdateGauge(vec, state.RequestedCurrent, {id, name, "requested_current"});

    const auto& reading = state.PowerReading;
    if (reading && !reading->AC) continue;  // a DC reading says nothing about the AC parts
    // Without a reading (a failed poll) every part is absent, so every series goes.
    const ThreePhasePowerReading ac = reading ? *reading->AC : ThreePhasePowerReading{};
    const auto set = [&](const char* part, std::optional<double> value) {
      UpdateGauge(vec, value, {id, name, part});
    };
    set("ac3_power_total", ac.Power.Total);
    set("ac3_power_l1", ac.Power.L1);
    set("ac3_power_l2", ac.Power.L2);
    set("ac3_power_l3", ac.Power.L3);
    set("ac3_current_l1", ac.Current.L1);
    set("ac3_current_l2", ac.Current.L2);
    set("ac3_current_l3", ac.Current.L3);
    set("ac3_current_total", ac.Current.Total());
  }
}

void UpdateTargetStateMetrics(const GaugeVec& vec, const DeviceGraph& graph,
                              const TargetStates& targets) {
  for (const auto& [id, target] : targets) {
    const Device* node = graph.GetDevice(id);
    if (node == nullptr) continue;
    const std::string& name = node->Config.Name;
    UpdateGauge(vec, target.CurrentPhase1, {id, name, "ac3_l1"});
    UpdateGauge(vec, target.CurrentPhase2, {id, name, "ac3_l2"});
    UpdateGauge(vec, target.CurrentPhase3, {id, name, "ac3_l3"});
    UpdateGauge(vec, target.CurrentTotal, {id, name, "ac3_total"});
  }
}

}  // namespace loadwarden::metrics
