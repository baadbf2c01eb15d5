// What flows through each fuse besides the chargers' own current, as a
// cycle's balance reckons it: the base a charger's limit comes on top of.
#pragma once

#include <vector>

#include "strategy/graphdata.h"
#include "strategy/nodelimits.h"

namespace loadwarden::strategy {

// By position in data.Index, on site phases. The grid connection carries the
// building's load and the devices nobody controls, less what the site
// produces (but never less than nothing); a fuse further down carries the
// uncontrolled devices beneath it (production there is not counted against
// it: a cloud takes it away faster than a cycle). Empty when the graph has
// no root.
std::vector<PhaseValues> UncontrolledDraw(const GraphData& data);

}  // namespace loadwarden::strategy
