#include "tools/sitesim/model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace loadwarden::sitesim {
namespace {

constexpr double kHour = 3600;

Car ThreePhaseCar(double max) { return Car{.MaxCurrent = max, .ThreePhase = true}; }
Car SinglePhaseCar(double max) { return Car{.MaxCurrent = max, .ThreePhase = false}; }

// grid (3 × 63 A) ─ main meter, base load {5, 3, 2}, PV (10 A per phase at midday)
//                ├ c3: single-phase charger, its L1 on site phase 3
//                └ sub ─ sub meter (its L1 measures site phase 2, L2 phase 3, L3 phase 1)
//                      ├ c1: L1-L2-L3 on site phases 1-2-3
//                      └ c2: L1-L2-L3 on site phases 2-3-1
Site MakeSite() {
  Site site;
  auto must = [](Result<void> r) { ASSERT_TRUE(r.has_value()) << r.error().message(); };
  must(site.Add(Fuse{.Id = "grid", .Max = {63, 63, 63}}));
  must(site.Add(Fuse{.Id = "sub", .Parent = "grid", .Max = {32, 32, 32}}));
  must(site.Add(Meter{.Id = "main", .At = "grid", .Wiring = {1, 2, 3}}));
  must(site.Add(Meter{.Id = "submeter", .At = "sub", .Wiring = {2, 3, 1}}));
  must(site.Add(BaseLoad{.Id = "building", .Parent = "grid", .Mean = {5, 3, 2}}));
  must(site.Add(PvInverter{.Id = "pv", .Parent = "grid", .Wiring = {1, 2, 3}, .PeakCurrent = 10}));
  must(site.Add(Charger{.Id = "c1", .Parent = "sub", .Wiring = {1, 2, 3}}));
  must(site.Add(Charger{.Id = "c2", .Parent = "sub", .Wiring = {2, 3, 1}}));
  must(site.Add(Charger{.Id = "c3", .Parent = "grid", .Wiring = {3, 0, 0}}));
  return site;
}

TEST(SiteModel, MetersMeasureWhatFlowsBelowThem) {
  const struct {
    std::string name;
    double t;
    std::map<std::string, Phases> limits;
    std::map<std::string, Car> cars;
    Phases main, sub;
  } cases[] = {
      {"no cars at night: the building alone", 18 * kHour, {}, {}, {5, 3, 2}, {0, 0, 0}},
      {"no cars at midday: PV feeds more than the building draws", 6 * kHour, {}, {}, {-5, -7, -8}, {0, 0, 0}},
      {"a limit and no car: nothing flows", 18 * kHour, {{"c1", {16, 16, 16}}}, {}, {5, 3, 2}, {0, 0, 0}},
      // c1 draws 16 on site phases 1-3; c2's single-phase car draws 10 on
      // c2's L1, site phase 2; c3's car 20 on site phase 3. The sub meter
      // sees site phase 2 on its L1.
      {"cars draw up to the limit on the site phases they are wired to",
       18 * kHour,
       {{"c1", {16, 16, 16}}, {"c2", {10, 16, 16}}, {"c3", {32, 0, 0}}},
       {{"c1", ThreePhaseCar(32)}, {"c2", SinglePhaseCar(16)}, {"c3", SinglePhaseCar(20)}},
       {21, 29, 38},
       {26, 16, 16}},
      // One pilot current for all phases: the smallest limit; never above the car's own maximum.
      {"a three-phase car takes the smallest of its limits",
       18 * kHour,
       {{"c1", {16, 8, 16}}, {"c2", {32, 32, 32}}},
       {{"c1", ThreePhaseCar(32)}, {"c2", ThreePhaseCar(11)}},
       {5 + 8 + 11, 3 + 8 + 11, 2 + 8 + 11},
       {19, 19, 19}},
      // c3 has one connected phase: a three-phase car draws on it alone.
      {"a three-phase car at a single-phase charger",
       18 * kHour,
       {{"c3", {16, 16, 16}}},
       {{"c3", ThreePhaseCar(32)}},
       {5, 3, 18},
       {0, 0, 0}},
      {"a limit of zero stops the car",
       18 * kHour,
       {{"c1", {0, 16, 16}}},
       {{"c1", ThreePhaseCar(16)}},
       {5, 3, 2},
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site = MakeSite();
    for (const auto& [id, limit] : c.limits) site.FindCharger(id)->Limit = limit;
    for (const auto& [id, car] : c.cars) site.FindCharger(id)->PluggedIn = car;
    const auto main = site.Measure("main", c.t);
    const auto sub = site.Measure("submeter", c.t);
    ASSERT_TRUE(main.has_value() && sub.has_value());
    for (size_t x = 0; x < 3; ++x) {
      EXPECT_NEAR((*main)[x], c.main[x], 1e-9) << "main meter L" << x + 1;
      EXPECT_NEAR((*sub)[x], c.sub[x], 1e-9) << "sub meter L" << x + 1;
    }
  }
}

TEST(SiteModel, CarsChargeUntilTheirBatteryIsFull) {
  Site site = MakeSite();
  Charger& c1 = *site.FindCharger("c1");
  c1.Limit = {16, 16, 16};
  c1.PluggedIn = Car{.MaxCurrent = 32, .CapacityKWh = 60, .EnergyKWh = 50};
  // 3 × 16 A at 230 V for half an hour: 5.52 kWh.
  site.Advance(0.5 * kHour);
  EXPECT_NEAR(c1.PluggedIn->EnergyKWh, 55.52, 1e-9);
  // Another hour would be 11.04 kWh more; the battery stops at 60, and a full car draws nothing.
  site.Advance(kHour);
  EXPECT_EQ(c1.PluggedIn->EnergyKWh, 60);
  EXPECT_EQ(Site::Draw(c1), (Phases{0, 0, 0}));
}

TEST(SiteModel, FusesOverTheirMaximumAreReported) {
  Site site = MakeSite();
  site.FindCharger("c1")->Limit = {32, 32, 32};
  site.FindCharger("c1")->PluggedIn = ThreePhaseCar(32);
  site.FindCharger("c2")->Limit = {16, 16, 16};
  site.FindCharger("c2")->PluggedIn = SinglePhaseCar(16);
  // sub carries 32, 48, 32: its phase 2 is over by 16.
  const auto over = site.Overloads(18 * kHour);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].Fuse, "sub");
  EXPECT_EQ(over[0].SitePhase, 2);
  EXPECT_EQ(over[0].Amperes, 48);
  EXPECT_EQ(over[0].Max, 32);

  // Current fed into the grid loads a fuse as well.
  Site sunny;
  ASSERT_TRUE(sunny.Add(Fuse{.Id = "grid", .Max = {5, 63, 63}}).has_value());
  ASSERT_TRUE(sunny.Add(PvInverter{.Id = "pv", .Parent = "grid", .Wiring = {1, 2, 3}, .PeakCurrent = 10}).has_value());
  const auto fed = sunny.Overloads(6 * kHour);
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].SitePhase, 1);
  EXPECT_NEAR(fed[0].Amperes, 10, 1e-9);
}

TEST(SiteModel, PartsMustHangUnderAFuseAndHaveTheirOwnId) {
  Site site = MakeSite();
  const struct {
    std::string name;
    Result<void> got;
    std::string error;
  } cases[] = {
      {"a second grid connection", site.Add(Fuse{.Id = "grid2"}),
       "fuse 'grid2': the site has a grid connection already"},
      {"a fuse under nothing", site.Add(Fuse{.Id = "f", .Parent = "nowhere"}),
       "fuse 'f': no fuse 'nowhere' to hang under"},
      {"a charger under a charger", site.Add(Charger{.Id = "c9", .Parent = "c1"}), "charger 'c9': no fuse 'c1'"},
      {"a taken id", site.Add(BaseLoad{.Id = "c1", .Parent = "grid"}), "base load 'c1': the id is empty or taken"},
      {"a meter at no fuse", site.Add(Meter{.Id = "m", .At = "pv"}), "meter 'm': no fuse 'pv'"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().message(), c.error) << c.name;
  }
  EXPECT_FALSE(site.Measure("nometer", 0).has_value());
}

}  // namespace
}  // namespace loadwarden::sitesim
