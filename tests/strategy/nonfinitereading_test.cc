// A device that reports an infinite current (a scale factor register left at
// 0x7FFF does it) must not turn the site balance infinite: its reading is
// invalid and stays out of it, so two chargers still share no more than the
// grid limit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "service/service.h"
#include "strategy/dynamicchargemode/dynamicchargemode.h"
#include "strategy/equaldistribution/equaldistribution.h"
#include "strategy/examplesite.h"

namespace loadwarden::strategy {
namespace {

using namespace testing;

TEST(NonFiniteReading, TwoChargersShareNoMoreThanTheGridLimit) {
  constexpr double kGrid = 20;
  const double inf = std::numeric_limits<double>::infinity();
  Node charging = StandardCharger("A");
  charging.reading = Ac({inf, 6, 6}, {1380, 1380, 1380});
  Node producing = Producer("pv", {4, 4, 4});
  producing.reading = Ac({inf, 4, 4}, {-920, -920, -920});
  // A charger's consumption counts only against a main meter's reading.
  const Node meter{.id = "meter", .parent = "grid", .kind = Kind::None, .reading = Ac({2, 2, 2}, {460, 460, 460}),
                   .mainMeter = true};
  Node infMeter = meter;
  infMeter.reading = Ac({inf, 2, 2}, {460, 460, 460});
  Node nanMeter = meter;
  nanMeter.reading = Ac({2, 2, 2}, {460, 460, 460}, std::nan(""));

  const struct {
    const char* name;
    std::vector<Node> nodes;
  } sites[] = {
      {"a charger draws +Inf", {Grid(), meter, charging, StandardCharger("B")}},
      {"a producer feeds +Inf", {Grid(), producing, StandardCharger("A"), StandardCharger("B")}},
      {"the main meter reads +Inf", {Grid(), infMeter, StandardCharger("A"), StandardCharger("B")}},
      {"the main meter's total power is NaN", {Grid(), nanMeter, StandardCharger("A"), StandardCharger("B")}},
  };
  const struct {
    const char* name;
    std::shared_ptr<const Strategy> strategy;
    std::string params;
  } strategies[] = {
      {"equal distribution", std::make_shared<equaldistribution::Strategy>(), "{}"},
      {"dynamic charge mode", std::make_shared<dynamicchargemode::Strategy>(), R"({"defaultChargeMode": "now"})"},
  };
  for (const auto& s : strategies) {
    for (const auto& site : sites) {
      SCOPED_TRACE(::testing::Message() << s.name << ", " << site.name);
      const auto graph = Build(site.nodes);
      const auto targets = s.strategy->Execute(*graph, kGrid, RawJson{s.params}, {});
      ASSERT_TRUE(targets.has_value()) << targets.error().message();
      EXPECT_EQ(targets->size(), 2u) << Show(*targets);
      double total = 0;
      for (const auto& [id, t] : *targets) {
        for (const auto& v : {t.CurrentPhase1, t.CurrentPhase2, t.CurrentPhase3, t.CurrentTotal}) {
          ASSERT_TRUE(v.has_value()) << id;
          EXPECT_TRUE(std::isfinite(*v)) << id;
        }
        total += *t.CurrentTotal;
      }
      EXPECT_LE(total, kGrid) << Show(*targets);
      EXPECT_TRUE(service::validateTargetState(*targets, *graph).has_value());
    }
  }
}

}  // namespace
}  // namespace loadwarden::strategy
