// Small sites for the strategy tests: graphs built from configurations whose
// nodes get states the way the poll tasks give them.
#pragma once

#include <array>
#include <memory>
#include <ostream>
#include <optional>
#include <string>

#include "core/graph.h"
#include "driver/breaker/breaker.h"
#include "driver/driver.h"
#include "strategy/current.h"

namespace loadwarden::strategy {

// Lets failed expectations show currents as {Total, L1, L2, L3}.
inline void PrintTo(const Current& c, std::ostream* os) {
  *os << "{" << c.Total << ", " << c.L1 << ", " << c.L2 << ", " << c.L3 << "}";
}

}  // namespace loadwarden::strategy

namespace loadwarden::strategy::testing {

inline DeviceConfiguration Config(std::optional<std::string> parent, PhaseMapping mapping = {1, 2, 3}) {
  DeviceConfiguration c;
  c.ParentDeviceId = std::move(parent);
  c.PhaseMapping = mapping;
  return c;
}

// A charger as far as the balance cares: a driver whose consumption can be steered.
class ChargerDriver final : public driver::Driver {
 public:
  Result<void> ApplyTargetState(const Context&, const TargetDeviceState&) override { return {}; }
  bool DistributeCurrent() const override { return true; }
  Result<DeviceMetadata> GetDeviceMetadata(const Context&) override { return DeviceMetadata{}; }
  Result<DeviceState> GetDeviceState(const Context&) override { return DeviceState{}; }
  Result<void> Init(const Context&, const RawJson&) override { return {}; }
  bool IsControllable() const override { return true; }
};

inline driver::DriverPtr Charger() { return std::make_shared<ChargerDriver>(); }
inline driver::DriverPtr Breaker() { return std::make_shared<driver::breaker::BreakerDriver>(); }

using Powers = std::array<std::optional<double>, 3>;

inline PowerReading Ac(std::array<double, 3> currents, Powers powers, std::optional<double> total = std::nullopt) {
  ThreePhasePowerReading ac;
  ac.Current = {currents[0], currents[1], currents[2]};
  ac.Power = {powers[0], powers[1], powers[2], total};
  return PowerReading{.AC = ac};
}

inline PowerReading Dc(std::optional<double> current, std::optional<double> power) {
  return PowerReading{.DC = SimplePowerReading{.Current = current, .Power = power}};
}

inline DeviceState Reading(PowerReading reading, std::optional<double> requested = std::nullopt) {
  return DeviceState{.PowerReading = std::move(reading), .RequestedCurrent = requested};
}

inline void Poll(const DeviceGraph& graph, const std::string& id, DeviceState state,
                 driver::DriverPtr driver = nullptr) {
  graph.GetDevice(id)->SetPoll(DevicePoll{.State = std::move(state), .Driver = std::move(driver)});
}

}  // namespace loadwarden::strategy::testing
