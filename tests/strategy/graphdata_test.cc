/*
 * Checks how a site's polled readings become a current balance, and how a device graph is
 * flattened into an index of positions. Most balance tests build a graph, poll its devices, call
 * GetGraphData and then hand the result to GetUnknownConsumption and GetAvailableCurrent. Every
 * Current is written as total first, then phases 1 to 3. The last test needs no polling: it
 * compares GraphIndex with the parent and child links of the graph it was built from.
 */
#include <gtest/gtest.h>

#include "strategy/graphdata.h"
#include "strategy/testsite.h"

namespace loadwarden::strategy {
namespace {

using namespace testing;

// A grid connection with a main meter importing 10 A per phase, a PV inverter
// feeding 4 A per phase and a charger drawing 6 A per phase.
struct WorkedSite {
  // With greenPv the inverter's 4 A per phase move from ProducedOther to ProducedGreen; nothing
  // else in the site changes, so results for the two variants can be compared directly.
  explicit WorkedSite(bool greenPv = false) {
    DeviceConfigurationMap configs{{"grid", Config(std::nullopt)},
                                   {"meter", Config("grid")},
                                   {"pv", Config("grid")},
                                   {"charger", Config("grid")}};
    configs["meter"].IsMainMeter = true;
    configs["pv"].GreenEnergy = greenPv;
    graph = MakeDeviceGraph(configs, "grid");
    Poll(*graph, "meter", Reading(Ac({10, 10, 10}, {2300, 2300, 2300})), Breaker());
    // Currents are given as magnitudes; the negative power is what marks these 4 A as production.
    Poll(*graph, "pv", Reading(Ac({4, 4, 4}, {-920, -920, -920})), Breaker());
    // The Charger driver makes this device controllable, so its 6 A land in Consumed and not in
    // ConsumedOther.
    Poll(*graph, "charger", Reading(Ac({6, 6, 6}, {1380, 1380, 1380}), 16), Charger());
  }
  // Owns the graph. GetGraphData gets only a reference and its result points back into the graph,
  // so the site must outlive the data.
  std::shared_ptr<DeviceGraph> graph;
};

TEST(GraphData, WorkedSiteBalance) {
  WorkedSite site;
  auto data = GetGraphData(*site.graph);
  ASSERT_TRUE(data.has_value()) << data.error().message();

  EXPECT_EQ(data->Graph, site.graph.get());
  EXPECT_EQ(data->MainMeter, site.graph->GetDevice("meter"));
  EXPECT_EQ(data->ProducedOther, (Current{12, 4, 4, 4}));
  EXPECT_EQ(data->ProducedGreen, Current{});
  EXPECT_EQ(data->Consumed, (Current{18, 6, 6, 6}));
  EXPECT_EQ(data->ConsumedOther, Current{});
  // Per phase, 10 A imported plus 4 A produced is 14 A in use; the charger explains 6 A of it,
  // which leaves 8 A unknown.
  EXPECT_EQ(GetUnknownConsumption(*data), (Current{24, 8, 8, 8}));
  // The 96 A limit is a total, so 32 A per phase: 32 + 4 produced - 8 unknown = 28. The charger's
  // own 6 A are not subtracted, because they are part of what can be handed out again.
  EXPECT_EQ(GetAvailableCurrent(*data, 96, false), (Current{84, 28, 28, 28}));
}

TEST(GraphData, AvailableCurrentByEnergySource) {
  const struct {
    bool greenPv, greenEnergyOnly;
    Current want;
  } cases[] = {
      {true, false, {84, 28, 28, 28}},
      // Neither the grid nor other production counts; the result is not clamped.
      {true, true, {-12, -4, -4, -4}},
      {false, true, {-24, -8, -8, -8}},
  };
  for (const auto& c : cases) {
    WorkedSite site(c.greenPv);
    auto data = GetGraphData(*site.graph);
    ASSERT_TRUE(data.has_value());
    // Per phase, the first row is 32 + 4 - 8 = 28, the same as with PV that is not green.
    // Restricted to green energy it is 4 - 8 = -4 with green PV and 0 - 8 = -8 without, so callers
    // have to cope with negative values.
    EXPECT_EQ(GetAvailableCurrent(*data, 96, c.greenEnergyOnly), c.want)
        << "green PV " << c.greenPv << ", green only " << c.greenEnergyOnly;
  }
}

// Without a meter no unknown consumption can be derived, so it counts as zero and each phase
// offers 32 + 4 = 36 A, even though the charger is drawing 6 A.
TEST(GraphData, WithoutMainMeterTheGridLimitAndProductionAreAvailable) {
  auto graph = MakeDeviceGraph({{"grid", Config(std::nullopt)}, {"pv", Config("grid")}, {"charger", Config("grid")}},
                               "grid");
  Poll(*graph, "pv", Reading(Ac({4, 4, 4}, {-920, -920, -920})));
  Poll(*graph, "charger", Reading(Ac({6, 6, 6}, {1380, 1380, 1380})), Charger());
  auto data = GetGraphData(*graph);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->MainMeter, nullptr);
  EXPECT_EQ(GetUnknownConsumption(*data), Current{});
  EXPECT_EQ(GetAvailableCurrent(*data, 96, false), (Current{108, 36, 36, 36}));
}

// One device can produce and consume at once: phases 1 and 3 have negative power and add 5 A each
// to production, while phase 2 has positive power and adds 3 A to consumption. The totals are
// summed per side, 10 and 3, and not netted to 7.
TEST(GraphData, EachPhaseCountsByItsOwnSign) {
  auto graph = MakeDeviceGraph({{"grid", Config(std::nullopt)}, {"hybrid", Config("grid")}}, "grid");
  Poll(*graph, "hybrid", Reading(Ac({5, 3, 5}, {-1150, 690, -1150})));
  auto data = GetGraphData(*graph);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->ProducedOther, (Current{10, 5, 0, 5}));
  // No driver instance: not controllable.
  EXPECT_EQ(data->ConsumedOther, (Current{3, 0, 3, 0}));
  EXPECT_EQ(data->Consumed, Current{});
}

// A negative current invalidates the whole reading of "broken", and IgnoreState excludes
// "ignored"; both drop out of the sums and of the demanding devices despite asking for 16 A. A
// request of 0 still counts as demand, and so does a request without a reading.
TEST(GraphData, WhoEntersTheBalanceAndWhoDemands) {
  DeviceConfigurationMap configs{{"grid", Config(std::nullopt)}, {"meter", Config("grid")},
                                 {"broken", Config("grid")},     {"ignored", Config("grid")},
                                 {"idle", Config("grid")},       {"offline", Config("grid")}};
  configs["meter"].IsMainMeter = true;
  configs["ignored"].IgnoreState = true;
  auto graph = MakeDeviceGraph(configs, "grid");
  Poll(*graph, "meter", Reading(Ac({1, 1, 1}, {230, 230, 230}), 16));
  Poll(*graph, "broken", Reading(Ac({-1, 6, 6}, {230, 1380, 1380}), 16), Charger());
  Poll(*graph, "ignored", Reading(Ac({6, 6, 6}, {-1380, -1380, -1380}), 16), Charger());
  Poll(*graph, "idle", Reading(Ac({0, 0, 0}, {0, 0, 0}), 0), Charger());
  Poll(*graph, "offline", DeviceState{.RequestedCurrent = 8}, Charger());  // no reading at all is valid

  auto data = GetGraphData(*graph);
  ASSERT_TRUE(data.has_value());
  std::vector<std::string> demanding;
  // Demanding holds positions in the index, not ids, so they are only meaningful together with
  // data->Index.
  for (const size_t position : data->Demanding) demanding.push_back(data->Index->Node(position).ID);
  EXPECT_EQ(demanding, (std::vector<std::string>{"idle", "offline"}));
  // The main meter's own 1 A per phase must not show up here either; it enters only through the
  // unknown consumption below.
  for (const Current* sum : {&data->ProducedGreen, &data->ProducedOther, &data->Consumed, &data->ConsumedOther}) {
    EXPECT_EQ(*sum, Current{});
  }
  EXPECT_EQ(GetUnknownConsumption(*data), (Current{3, 1, 1, 1}));
}

TEST(GraphData, OnlyOneMainMeterWithAValidReading) {
  const struct {
    const char* name;
    PowerReading second;
    std::optional<std::string> error;
  } cases[] = {
      {"two valid", Ac({1, 1, 1}, {230, 230, 230}),
       "unable to set device 'meter2' as main meter. 'meter1' is already set"},
      {"second has a negative current", Ac({1, -1, 1}, {230, 230, 230}), std::nullopt},
      {"second has no power", Ac({1, 1, 1}, {}), std::nullopt},
  };
  // A second configured main meter is an error only if its reading is valid too. Otherwise it is
  // skipped and meter1's 2 A per phase stay the basis.
  for (const auto& c : cases) {
    DeviceConfigurationMap configs{
        {"grid", Config(std::nullopt)}, {"meter1", Config("grid")}, {"meter2", Config("grid")}};
    configs["meter1"].IsMainMeter = configs["meter2"].IsMainMeter = true;
    auto graph = MakeDeviceGraph(configs, "grid");
    Poll(*graph, "meter1", Reading(Ac({2, 2, 2}, {460, 460, 460})));
    Poll(*graph, "meter2", Reading(c.second));

    auto data = GetGraphData(*graph);
    if (c.error) {
      ASSERT_FALSE(data.has_value()) << c.name;
      EXPECT_EQ(data.error().message(), *c.error);
    } else {
      ASSERT_TRUE(data.has_value()) << c.name;
      EXPECT_EQ(data->MainMeter, graph->GetDevice("meter1")) << c.name;
      EXPECT_EQ(GetUnknownConsumption(*data), (Current{6, 2, 2, 2})) << c.name;
    }
  }
}

// A poll task may replace the main meter's state between the steps of a
// cycle; the cycle keeps working with the reading it balanced.
TEST(GraphData, LaterStepsUseTheReadingsTheBalanceSaw) {
  WorkedSite site;
  auto data = GetGraphData(*site.graph);
  ASSERT_TRUE(data.has_value());
  // The new reading differs on every phase and has a negative current, so reading the live state
  // again would not give the 8 A per phase expected below.
  Poll(*site.graph, "meter", Reading(Ac({-1, 50, 50}, {230, 230, 230})));
  EXPECT_EQ(GetUnknownConsumption(*data), (Current{24, 8, 8, 8}));
}

}  // namespace
}  // namespace loadwarden::strategy

namespace loadwarden::strategy {
namespace {

using namespace testing;

// grid ─┬─ b ─── d
//       └─ c
// "stray" names a parent that does not exist; x and y name each other, and
// the link of the smaller id (x) is cut.
TEST(GraphIndex, PositionsFollowTheMapAndLinksFollowTheTree) {
  auto graph = MakeDeviceGraph({{"grid", Config(std::nullopt)},
                                {"b", Config("grid")},
                                {"c", Config("grid")},
                                {"d", Config("b")},
                                {"stray", Config("nowhere")},
                                {"x", Config("y")},
                                {"y", Config("x")}},
                               "grid");
  const GraphIndex index(*graph);
  std::vector<std::string> ids;
  for (size_t p = 0; p < index.Size(); ++p) ids.push_back(index.Node(p).ID);
  // Positions follow the sorted ids, so the root is not at position 0, and devices that are not
  // connected to it still get one.
  ASSERT_EQ(ids, (std::vector<std::string>{"b", "c", "d", "grid", "stray", "x", "y"}));

  auto at = [&](const std::string& id) { return index.Find(*graph->GetDevice(id)); };
  for (size_t p = 0; p < index.Size(); ++p) EXPECT_EQ(at(ids[p]), p);
  // This device belongs to no graph, so the lookup has to report kNoNode instead of a position.
  const Device outside("outside", Config(std::nullopt));
  EXPECT_EQ(index.Find(outside), kNoNode);

  EXPECT_EQ(index.Root(), at("grid"));
  auto children = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const size_t c : index.Children(at(id))) out.push_back(index.Node(c).ID);
    return out;
  };
  EXPECT_EQ(children("grid"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(children("b"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(children("y"), (std::vector<std::string>{}));
  // Cutting x's link to its parent breaks the cycle in one place only: y remains a child of x,
  // while x is no longer a child of y.
  EXPECT_EQ(children("x"), (std::vector<std::string>{"y"}));
  // Beyond the hand-written cases, every position must agree with the graph's own pointers, in the
  // same child order; a device without a parent maps to kNoNode.
  for (size_t p = 0; p < index.Size(); ++p) {
    const Device* parent = index.Node(p).Parent;
    EXPECT_EQ(index.Parent(p), parent != nullptr ? at(parent->ID) : kNoNode) << ids[p];
    std::vector<std::string> want;
    for (const Device* child : index.Node(p).Children) want.push_back(child->ID);
    EXPECT_EQ(children(ids[p]), want) << ids[p];
  }
}

}  // namespace
}  // namespace loadwarden::strategy
