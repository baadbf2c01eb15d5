#include "strategy/uncontrolled.h"

#include <algorithm>

#include "strategy/participants.h"

namespace loadwarden::strategy {

std::vector<PhaseValues> UncontrolledDraw(const GraphData& data) {
  const GraphIndex& index = *data.Index;
  if (index.Root() == kNoNode) return {};
  std::vector<PhaseValues> draw = OtherLoadBelow(data);
  draw.resize(index.Size(), PhaseValues{});
  // Rounded as the unknown consumption is, so that the order in which the
  // devices were summed cannot show.
  const Current base =
      RoundCurrent(GetUnknownConsumption(data) + data.ConsumedOther - data.ProducedGreen - data.ProducedOther);
  // Production gives back room the building takes, but no more: the control
  // cycle holds the chargers' targets alone to the maximum, and a cloud takes
  // the sun away faster than a cycle.
  draw[index.Root()] = PhaseValues{std::max(base.L1, 0.0), std::max(base.L2, 0.0), std::max(base.L3, 0.0)};
  return draw;
}

}  // namespace loadwarden::strategy
