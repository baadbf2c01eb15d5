// Strategy parameters as a site configuration carries them, run the way one
// control cycle runs them: the configuration makes the device tree, the
// input's device states stand in for a poll, the configured strategy computes
// the targets from its StrategyParameters and the ID tags of the running
// sessions, and the targets are validated against the tree's maxima. The
// input is one document:
//
//   {"Config": <site configuration>, "States": {id: <device state>},
//    "Sessions": {charge controller id: <ID tag>}}
//
// Every target a strategy hands out must be a finite, non-negative current,
// and each strategy's parameter record must survive a round trip.
#include <cmath>
#include <map>
#include <string>

#include "common.h"
#include "core/context.h"
#include "core/graph.h"
#include "driver/factory.h"
#include "drivers.h"
#include "service/service.h"
#include "strategy/dynamicchargemode/dynamicchargemode.h"
#include "strategy/equaldistribution/equaldistribution.h"
#include "strategy/registry.h"

namespace lw = loadwarden;
namespace strategy = loadwarden::strategy;
using lw::fuzz::fault;

namespace {

struct Site {
  lw::SiteConfiguration Config;
  std::map<std::string, lw::DeviceState> States;
  std::map<std::string, lw::IdTag> Sessions;
};

template <class V>
void describe(V& v, Site& r) {
  v.field("Config", r.Config);
  v.field("States", r.States);
  v.field("Sessions", r.Sessions);
}

// The driver a poll would have left in the node: made by the factory and,
// where that reaches no device, initialised with the node's parameters (some
// families take part in the distribution or not by them).
lw::driver::DriverPtr driverOf(const lw::DeviceConfiguration& config) {
  const lw::fuzz::Family* family = lw::fuzz::findFamily(config.DriverType);
  if (family == nullptr) return nullptr;
  auto made = lw::driver::MakeDriver("device", config.DriverType, lw::fuzz::discardLogger());
  if (!made) return nullptr;
  if (!family->initReachesDevice && !(*made)->Init(lw::Context::background(), config.DriverParams)) return nullptr;
  return *made;
}

void checkTarget(const std::string& id, const std::optional<double>& value) {
  if (value && !(std::isfinite(*value) && *value >= 0)) {
    fault("a strategy handed out a current that is no finite, non-negative number",
          id + ": " + lw::json::formatGeneral(*value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const strategy::Registry registry = strategy::MakeRegistry();

  auto site = lw::json::decode<Site>(lw::fuzz::text(data, size));
  if (!site) return 0;
  const lw::SiteConfiguration& config = site->Config;
  if (!config.StrategyParameters.empty()) {
    lw::fuzz::decodesStably<strategy::equaldistribution::Params>(config.StrategyParameters.text,
                                                                 "EQUAL_DISTRIBUTION parameters");
    lw::fuzz::decodesStably<strategy::dynamicchargemode::Params>(config.StrategyParameters.text,
                                                                  "DYNAMIC_CHARGE_MODE parameters");
  }
  const strategy::Strategy* chosen = registry.Find(config.Strategy);
  if (chosen == nullptr) return 0;

  const lw::DeviceConfigurationMap none;
  const auto graph = lw::MakeDeviceGraph(config.DeviceConfigurations ? *config.DeviceConfigurations : none,
                                         config.RootDeviceID);
  for (const auto& [id, device] : graph->Devices()) {
    auto state = site->States.find(id);
    device->SetPoll(lw::DevicePoll{.State = state == site->States.end() ? lw::DeviceState{} : state->second,
                                   .Driver = driverOf(device->Config)});
  }

  auto targets = chosen->Execute(*graph, config.AvailableGridCurrent, config.StrategyParameters, site->Sessions);
  if (!targets) return 0;
  for (const auto& [id, target] : *targets) {
    if (graph->GetDevice(id) == nullptr) fault("a strategy handed current to an unknown device", id);
    checkTarget(id, target.CurrentPhase1);
    checkTarget(id, target.CurrentPhase2);
    checkTarget(id, target.CurrentPhase3);
    checkTarget(id, target.CurrentTotal);
  }
  (void)lw::service::validateTargetState(*targets, *graph);
  return 0;
}
