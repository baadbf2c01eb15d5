/*
 * Copies the three configured phase maxima of each device in the graph into a target under its id.
 */
#include "strategy/demo.h"

namespace loadwarden::strategy {

Result<TargetStates> DemoStrategy::Execute(const DeviceGraph& graph, std::optional<double>, const RawJson&,
                                           const std::map<std::string, IdTag>&) const {
  TargetStates targets;
  for (const auto& [id, device] : graph.Devices()) {
    const DeviceConfiguration& c = device->Config;
    // Devices are not filtered by kind, and maxima are not checked against each other or a shared
    // limit.
    targets.insert_or_assign(id, TargetDeviceState{.CurrentPhase1 = c.MaxCurrentPhase1,
                                          .CurrentPhase2 = c.MaxCurrentPhase2,
                                          .CurrentPhase3 = c.MaxCurrentPhase3});
  }
  return targets;
}

}  // namespace loadwarden::strategy
