// "DEMO": every device may draw its configured maximum. For demonstrations
// without a real site; it looks at nothing but the configuration.
#pragma once

#include "strategy/strategy.h"

namespace loadwarden::strategy {

class DemoStrategy final : public Strategy {
 public:
  // Never fails.
  Result<TargetStates> Execute(const DeviceGraph& graph, std::optional<double> availableGridCurrent,
                               const RawJson& parameters,
                               const std::map<std::string, IdTag>& idTags) const override;
};

}  // namespace loadwarden::strategy
