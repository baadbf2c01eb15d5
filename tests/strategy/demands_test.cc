#include <gtest/gtest.h>

#include "strategy/demands.h"
#include "strategy/testsite.h"

namespace loadwarden::strategy {
namespace {

using namespace testing;

// grid ─┬─ sub ─┬─ c1
//       │       └─ c2
//       ├─ c3
//       └─ c4
// and "stray", whose parent is not configured.
std::shared_ptr<DeviceGraph> site() {
  auto graph = MakeDeviceGraph({{"grid", Config(std::nullopt)},
                                {"sub", Config("grid")},
                                {"c1", Config("sub")},
                                {"c2", Config("sub")},
                                {"c3", Config("grid")},
                                {"c4", Config("grid")},
                                {"stray", Config("nowhere")}},
                               "grid");
  Poll(*graph, "c1", DeviceState{.RequestedCurrent = 16});
  Poll(*graph, "c2", DeviceState{.RequestedCurrent = 10});
  Poll(*graph, "c3", DeviceState{.RequestedCurrent = 8});
  Poll(*graph, "c4", DeviceState{.RequestedCurrent = 0});
  Poll(*graph, "stray", DeviceState{.RequestedCurrent = 5});
  return graph;
}

TEST(CalculateDemands, SumsUpTheTreePerPriorityButNotIntoTheRoot) {
  auto graph = site();
  auto data = GetGraphData(*graph);
  ASSERT_TRUE(data.has_value());

  const auto demands = CalculateDemands(*data, {{"c1", 5}, {"c2", 5}, {"c3", 2}, {"unknown", 9}});
  EXPECT_EQ(demands.Priorities, (std::vector<int64_t>{5, 2, 0}));
  EXPECT_EQ(demands.ByPriority.at(5), (Demands{{"c1", 16}, {"c2", 10}, {"sub", 26}}));
  EXPECT_EQ(demands.ByPriority.at(2), (Demands{{"c3", 8}}));
  EXPECT_EQ(demands.ByPriority.at(0), (Demands{{"c4", 0}, {"stray", 5}}));
}

TEST(CalculateDemands, WithoutPrioritiesEveryDeviceIsAtZero) {
  auto graph = site();
  auto data = GetGraphData(*graph);
  ASSERT_TRUE(data.has_value());

  const auto demands = CalculateDemands(*data, {});
  EXPECT_EQ(demands.Priorities, (std::vector<int64_t>{0}));
  EXPECT_EQ(demands.ByPriority.at(0),
            (Demands{{"c1", 16}, {"c2", 10}, {"sub", 26}, {"c3", 8}, {"c4", 0}, {"stray", 5}}));
}

TEST(CalculateDemands, ADemandingRootOnlyOpensItsPriority) {
  auto graph = MakeDeviceGraph({{"grid", Config(std::nullopt)}}, "grid");
  Poll(*graph, "grid", DeviceState{.RequestedCurrent = 20});
  auto data = GetGraphData(*graph);
  ASSERT_TRUE(data.has_value());

  const auto demands = CalculateDemands(*data, {{"grid", 3}});
  EXPECT_EQ(demands.Priorities, (std::vector<int64_t>{3}));
  EXPECT_TRUE(demands.ByPriority.at(3).empty());
}

}  // namespace
}  // namespace loadwarden::strategy
