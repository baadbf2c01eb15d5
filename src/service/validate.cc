// The last check before any limit leaves the controller: no fuse of the tree
// may carry more than its maximum.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "service/service.h"

namespace loadwarden::service {

namespace {

// Targets are whole hundredths of an ampere, and a sum of them is not always
// exact in floating point (0.1 + 0.2 is 0.30000000000000004): a sum that
// meets a maximum only by such noise meets it.
constexpr double kNoise = 1e-9;

}  // namespace

Result<void> validateTargetState(const TargetStates& targets, const DeviceGraph& graph) {
  // Current flows through every ancestor of a device, so its target counts
  // at each of them, on the site phases its own phases are wired to.
  std::unordered_map<const Device*, std::array<double, 3>> below;
  for (const auto& [id, target] : targets) {
    const Device* device = graph.GetDevice(id);
    if (device == nullptr || device->Parent == nullptr) continue;
    const std::optional<double> phases[3] = {target.CurrentPhase1, target.CurrentPhase2, target.CurrentPhase3};
    std::array<double, 3> load{};
    for (int x = 0; x < 3; ++x) load[device->Config.PhaseMapping.LoadedSitePhase(x + 1) - 1] += phases[x].value_or(0);
    // Parent links never form a cycle: the graph cuts them.
    for (const Device* node = device->Parent; node != nullptr; node = node->Parent) {
      std::array<double, 3>& sum = below[node];
      for (int s = 0; s < 3; ++s) sum[s] += load[s];
    }
  }
  for (const auto& [id, node] : graph.Devices()) {
    const auto it = below.find(node.get());
    if (it == below.end()) continue;
    const std::optional<double> maxima[3] = {node->Config.MaxCurrentPhase1, node->Config.MaxCurrentPhase2,
                                             node->Config.MaxCurrentPhase3};
    for (int phase = 0; phase < 3; ++phase) {
      // A negative maximum allows nothing, as the strategies read it: zero
      // targets pass. Not "sum > max", so that a NaN target fails.
      if (maxima[phase] && !(it->second[phase] <= std::max(*maxima[phase], 0.0) + kNoise)) {
        return fail(fmt::format("max current (phase {}) of device '{}' exceeded", phase + 1, id));
      }
    }
  }
  return {};
}

}  // namespace loadwarden::service
