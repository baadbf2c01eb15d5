#include <gtest/gtest.h>

#include "strategy/demo.h"
#include "strategy/registry.h"
#include "strategy/testsite.h"

namespace loadwarden::strategy {
namespace {

using namespace testing;

TEST(DemoStrategy, EveryDeviceMayDrawItsMaximum) {
  DeviceConfigurationMap configs{{"grid", Config(std::nullopt)}, {"charger", Config("grid")}, {"meter", Config("grid")}};
  configs["grid"].MaxCurrentPhase1 = configs["grid"].MaxCurrentPhase2 = configs["grid"].MaxCurrentPhase3 = 32;
  configs["charger"].MaxCurrentPhase1 = 16;
  configs["charger"].MaxCurrentPhase3 = 6.5;
  auto graph = MakeDeviceGraph(configs, "grid");
  Poll(*graph, "charger", Reading(Ac({6, 6, 6}, {1380, 1380, 1380}), 16), Charger());

  // The grid limit, the parameters and the tags do not matter.
  auto targets = DemoStrategy().Execute(*graph, std::nullopt, RawJson{"not even json"}, {{"evse", IdTag{.ID = "t"}}});
  ASSERT_TRUE(targets.has_value());
  ASSERT_EQ(targets->size(), 3u);
  const std::map<std::string, std::string> want{{"grid", "{CurrentPhase1: 32, CurrentPhase2: 32, CurrentPhase3: 32}"},
                                                {"charger", "{CurrentPhase1: 16, CurrentPhase2: nil, CurrentPhase3: 6.5}"},
                                                {"meter", "{CurrentPhase1: nil, CurrentPhase2: nil, CurrentPhase3: nil}"}};
  for (const auto& [id, target] : *targets) {
    EXPECT_EQ(target.ToString(), want.at(id)) << id;
    EXPECT_FALSE(target.CurrentTotal.has_value()) << id;
  }
}

TEST(Registry, NamesMatchExactly) {
  const Registry registry = MakeRegistry();
  const Strategy* demo = registry.Find("DEMO");
  ASSERT_NE(demo, nullptr);
  EXPECT_NE(dynamic_cast<const DemoStrategy*>(demo), nullptr);
  for (const char* name : {"demo", "Demo", "DEMO ", ""}) EXPECT_EQ(registry.Find(name), nullptr) << name;
}

TEST(Registry, ARegistrationReplacesAnEarlierOneOfTheSameName) {
  Registry registry;
  auto first = std::make_shared<DemoStrategy>();
  auto second = std::make_shared<DemoStrategy>();
  registry.Register("X", first);
  registry.Register("X", second);
  EXPECT_EQ(registry.Find("X"), second.get());
}

}  // namespace
}  // namespace loadwarden::strategy
