// Small sites described node by node, for the tables of worked examples of
// the distributing strategies: a node is a configuration, a driver and the
// state its poll left.
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strategy/strategy.h"
#include "strategy/testsite.h"

namespace loadwarden::strategy::testing {

// What drives a node.
enum class Kind {
  Charger,         // distributes current and is controllable
  Breaker,         // a sub-distribution: takes no share
  Uncontrollable,  // distributes current, but its consumption cannot be steered
  None,            // no driver instance yet
};

using PhaseLimits = std::array<std::optional<double>, 3>;

struct Node {
  std::string id;
  std::optional<std::string> parent;
  Kind kind = Kind::Charger;
  PhaseLimits min{};
  PhaseLimits max{};
  std::optional<double> requested;
  PhaseMapping mapping{1, 2, 3};
  std::optional<PowerReading> reading;
  bool green = false;
  bool mainMeter = false;
  bool ignoreState = false;
  std::optional<std::string> evse;
  std::string name;
};

inline PhaseLimits Each(double amperes) { return {amperes, amperes, amperes}; }

// The chargers of the worked examples: three-phase, minimum 6 A and maximum
// 16 A on each phase, asking for 48, directly under the grid connection.
inline Node StandardCharger(std::string id, std::optional<std::string> parent = "grid") {
  return Node{.id = std::move(id), .parent = std::move(parent), .min = Each(6), .max = Each(16), .requested = 48};
}

inline Node Grid(PhaseLimits max = {}) { return Node{.id = "grid", .kind = Kind::Breaker, .max = max}; }

inline Node SubDistribution(std::string id, std::string parent, PhaseLimits max = {}) {
  return Node{.id = std::move(id), .parent = std::move(parent), .kind = Kind::Breaker, .max = max};
}

// A PV inverter without a driver feeding the given currents on its phases.
inline Node Producer(std::string id, std::array<double, 3> currents, bool green = false) {
  Powers powers;
  for (int x = 0; x < 3; ++x) powers[x] = -230 * currents[x];
  return Node{.id = std::move(id), .parent = "grid", .kind = Kind::None, .reading = Ac(currents, powers), .green = green};
}

inline driver::DriverPtr DriverOf(Kind kind) {
  switch (kind) {
    case Kind::Charger: return Charger();
    case Kind::Breaker: return Breaker();
    case Kind::Uncontrollable: {
      class Driver final : public driver::Driver {
       public:
        Result<void> ApplyTargetState(const Context&, const TargetDeviceState&) override { return {}; }
        bool DistributeCurrent() const override { return true; }
        Result<DeviceMetadata> GetDeviceMetadata(const Context&) override { return DeviceMetadata{}; }
        Result<DeviceState> GetDeviceState(const Context&) override { return DeviceState{}; }
        Result<void> Init(const Context&, const RawJson&) override { return {}; }
        bool IsControllable() const override { return false; }
      };
      return std::make_shared<Driver>();
    }
    case Kind::None: return nullptr;
  }
  return nullptr;
}

inline DeviceConfiguration ConfigOf(const Node& n) {
  DeviceConfiguration c = Config(n.parent, n.mapping);
  c.Name = n.name.empty() ? n.id : n.name;
  c.MinCurrentPhase1 = n.min[0];
  c.MinCurrentPhase2 = n.min[1];
  c.MinCurrentPhase3 = n.min[2];
  c.MaxCurrentPhase1 = n.max[0];
  c.MaxCurrentPhase2 = n.max[1];
  c.MaxCurrentPhase3 = n.max[2];
  c.GreenEnergy = n.green;
  c.IsMainMeter = n.mainMeter;
  c.IgnoreState = n.ignoreState;
  c.EvseControllerId = n.evse;
  return c;
}

// The graph of the nodes with every node polled; the first node is the root.
inline std::shared_ptr<DeviceGraph> Build(const std::vector<Node>& nodes) {
  DeviceConfigurationMap configs;
  for (const Node& n : nodes) configs.emplace(n.id, ConfigOf(n));
  auto graph = MakeDeviceGraph(configs, nodes.empty() ? "" : nodes.front().id);
  for (const Node& n : nodes) {
    Poll(*graph, n.id, DeviceState{.PowerReading = n.reading, .RequestedCurrent = n.requested}, DriverOf(n.kind));
  }
  return graph;
}

// A target as {phase 1, phase 2, phase 3, total}.
using Want = std::array<double, 4>;
using Wants = std::map<std::string, Want>;

inline std::string Show(const TargetStates& targets) {
  std::string out;
  auto num = [](const std::optional<double>& v) {
    if (!v) return std::string("nil");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", *v);
    return std::string(buf);
  };
  for (const auto& [id, t] : targets) {
    out += id + " {" + num(t.CurrentPhase1) + ", " + num(t.CurrentPhase2) + ", " + num(t.CurrentPhase3) + ", " +
           num(t.CurrentTotal) + "}\n";
  }
  return out;
}

// Every target exactly as wanted: the same devices, all four values present
// and equal to the hundredth (as doubles, so 6.67 is the double nearest 6.67).
inline void ExpectTargets(const TargetStates& got, const Wants& want) {
  std::vector<std::string> gotIds, wantIds;
  for (const auto& [id, t] : got) gotIds.push_back(id);
  for (const auto& [id, w] : want) wantIds.push_back(id);
  ASSERT_EQ(gotIds, wantIds) << Show(got);
  for (const auto& [id, w] : want) {
    const TargetDeviceState& t = got.at(id);
    const std::optional<double> values[4] = {t.CurrentPhase1, t.CurrentPhase2, t.CurrentPhase3, t.CurrentTotal};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(values[i].has_value()) << id << " field " << i;
      EXPECT_EQ(*values[i], w[i]) << id << " field " << i << "\n" << Show(got);
    }
  }
}

}  // namespace loadwarden::strategy::testing
