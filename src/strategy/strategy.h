// The contract of a load distribution strategy: from the polled device tree
// to the current each device may draw in this cycle.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/graph.h"
#include "core/records.h"
#include "core/targetstates.h"
#include "strategy/current.h"

namespace loadwarden::strategy {

using loadwarden::TargetStates;

class Strategy {
 public:
  virtual ~Strategy() = default;

  // One object serves every cycle, and cycles overlap, so Execute is const:
  // whatever it derives from its arguments lives in the call alone.
  //
  // availableGridCurrent is the total over the three phases the grid
  // connection may supply (96 for 3 x 32 A); idTags maps a charge controller
  // id to the tag that authorised its running transaction.
  virtual Result<TargetStates> Execute(const DeviceGraph& graph, std::optional<double> availableGridCurrent,
                                       const RawJson& parameters,
                                       const std::map<std::string, IdTag>& idTags) const = 0;
};

}  // namespace loadwarden::strategy
