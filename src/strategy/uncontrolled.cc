#include "strategy/uncontrolled.h"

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
  draw[index.Root()] = PhaseValues{base.L1, base.L2, base.L3};
  return draw;
}

}  // namespace loadwarden::strategy
