#include "tools/sitesim/model.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/sitesim/report.h"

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
      // A pilot signal below 6 A stops the charge.
      {"a limit below 6 A stops the car",
       18 * kHour,
       {{"c1", {16, 5.9, 16}}, {"c3", {6, 0, 0}}},
       {{"c1", ThreePhaseCar(16)}, {"c3", SinglePhaseCar(16)}},
       {5, 3, 2 + 6},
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

// What a car at c1 (wired 1-2-3) draws on its L1 over time while limits
// are written and cars come. Each moment is reached by Advance, then its
// limit is written or its car plugged in, then the draw is taken.
TEST(SiteModel, ASlowCarFollowsALoweredLimitLateAndARaisedOneAtOnce) {
  struct Moment {
    double t;
    std::optional<Phases> write;  // the limit written at t
    std::optional<Car> plug;      // a car arriving at t
    double draw;
    bool onePhase = false;  // the write switches the charger to its L1 alone
  };
  auto car = [](double max, double response, bool threePhase = true) {
    return Car{.MaxCurrent = max, .ThreePhase = threePhase, .ResponseSeconds = response};
  };
  const struct {
    std::string name;
    Phases before;  // the limit in force when the first car came
    std::vector<Moment> moments;
  } cases[] = {
      {"a car of no delay follows at once",
       {16, 16, 16},
       {{0, std::nullopt, car(32, 0), 16}, {1, Phases{10, 10, 10}, std::nullopt, 10}}},
      {"a lowering takes effect 5 s after it was written, a raise at once",
       {16, 16, 16},
       {{0, std::nullopt, car(32, 5), 16},
        {10, Phases{10, 10, 10}, std::nullopt, 16},
        {14.9, std::nullopt, std::nullopt, 16},
        {15, std::nullopt, std::nullopt, 10},
        {20, Phases{20, 20, 20}, std::nullopt, 20}}},
      {"a limit below 6 A stops the car as late as any lowering",
       {16, 16, 16},
       {{0, std::nullopt, car(32, 5), 16},
        {10, Phases{5, 5, 5}, std::nullopt, 16},
        {14, std::nullopt, std::nullopt, 16},
        {15, std::nullopt, std::nullopt, 0}}},
      {"the highest limit of the last 5 s holds",
       {16, 16, 16},
       {{0, std::nullopt, car(32, 5), 16},
        {10, Phases{10, 10, 10}, std::nullopt, 16},
        {11, Phases{12, 12, 12}, std::nullopt, 16},
        {12, Phases{8, 8, 8}, std::nullopt, 16},
        {15, std::nullopt, std::nullopt, 12},
        {16.5, std::nullopt, std::nullopt, 12},
        {17, std::nullopt, std::nullopt, 8}}},
      {"one pilot current for all phases: lowering one phase lowers it",
       {16, 16, 16},
       {{0, std::nullopt, car(32, 5), 16},
        {10, Phases{16, 7, 16}, std::nullopt, 16},
        {15, std::nullopt, std::nullopt, 7}}},
      {"a phase the single-phase car does not use does not hold it up",
       {16, 16, 16},
       {{0, std::nullopt, car(32, 5, false), 16},
        {10, Phases{16, 0, 0}, std::nullopt, 16},
        {11, Phases{9, 0, 0}, std::nullopt, 16},
        {16, std::nullopt, std::nullopt, 9}}},
      {"never more than the car's own maximum",
       {16, 16, 16},
       {{0, std::nullopt, car(13, 5), 13},
        {10, Phases{10, 10, 10}, std::nullopt, 13},
        {15, std::nullopt, std::nullopt, 10}}},
      {"a car that comes after a lowering takes the limit in force",
       {16, 16, 16},
       {{0, Phases{10, 10, 10}, std::nullopt, 0}, {2, std::nullopt, car(32, 5), 10}}},
      {"switching to one phase interrupts the charge: the car starts again at the new current",
       {16, 16, 16},
       {{0, std::nullopt, car(32, 5), 16}, {10, Phases{10, 0, 0}, std::nullopt, 10, true}}},
      {"a raise from below 6 A starts a waiting car at once",
       {0, 0, 0},
       {{0, std::nullopt, car(32, 5), 0}, {3, Phases{6, 6, 6}, std::nullopt, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site = MakeSite();
    Charger& c1 = *site.FindCharger("c1");
    c1.Limit = c.before;
    double now = 0;
    for (const Moment& m : c.moments) {
      site.Advance(now, m.t - now);
      now = m.t;
      if (m.write) site.SetLimit(c1, *m.write, m.t, m.onePhase);
      if (m.plug) site.Plug(c1, *m.plug, m.t);
      EXPECT_EQ(Site::Draw(c1)[0], m.draw) << "at " << m.t << " s";
    }
  }
}

// A step is looked at whenever a draw changes within it, and the cars
// charge with what they draw until then.
TEST(SiteModel, AStepIsLookedAtWheneverADrawFalls) {
  Site site = MakeSite();
  Charger& c1 = *site.FindCharger("c1");
  c1.Limit = {16, 16, 16};
  site.Plug(c1, Car{.MaxCurrent = 32, .CapacityKWh = 100, .EnergyKWh = 0, .ResponseSeconds = 5}, 0);
  site.SetLimit(c1, {10, 10, 10}, 100);
  site.SetLimit(c1, {8, 8, 8}, 102);
  std::vector<std::pair<double, double>> looked;  // when, and the sub-distribution's load on site phase 1
  site.Advance(100, 60, [&](double t) { looked.emplace_back(t, (*site.Flow("sub", t))[0]); });
  EXPECT_EQ(looked, (std::vector<std::pair<double, double>>{{100, 16}, {105, 10}, {107, 8}}));
  // 3 phases × 230 V × (16 A for 5 s, 10 A for 2 s, 8 A for 53 s)
  EXPECT_NEAR(site.Delivered().DeliveredKWh, 3 * 230 * (16 * 5 + 10 * 2 + 8 * 53) / 3.6e6, 1e-12);
}

// The ledger: what the cars got, and how long the cars that came waited for
// their first current; the report names the worst excess of a fuse.
TEST(SiteModel, TheReportTellsTheWaitsTheEnergyAndTheWorstExcess) {
  Site site = MakeSite();
  Charger& c1 = *site.FindCharger("c1");
  Charger& c2 = *site.FindCharger("c2");
  Charger& c3 = *site.FindCharger("c3");
  c3.PluggedIn = ThreePhaseCar(16);  // there from the start: no arrival
  c3.Limit = {10, 0, 0};
  c2.Limit = {16, 16, 16};
  site.Advance(0, 10);
  site.Plug(c1, ThreePhaseCar(16), 10);  // no limit yet: it waits
  site.Advance(10, 10);
  site.Plug(c2, SinglePhaseCar(16), 20);  // charges at once
  site.Advance(20, 20);
  site.SetLimit(c1, {16, 16, 16}, 40);  // 30 s after c1's car came
  site.SetLimit(c1, {4, 4, 4}, 40);
  site.Advance(40, 20);
  site.SetLimit(c1, {16, 16, 16}, 60);  // its current again, not its first
  c2.PluggedIn.reset();
  site.SetLimit(c2, {0, 0, 0}, 60);
  site.Plug(c2, ThreePhaseCar(16), 60);  // gets nothing
  site.Advance(60, 3540);
  // c1: 16 A on three phases from 60 s to the hour (its car follows at
  // once); c2: 16 A on one phase for 40 s; c3: 10 A on one phase for the hour.
  const double kwh = 230 * (16.0 * 3 * 3540 + 16 * 40 + 10 * 3600) / 3.6e6;
  EXPECT_NEAR(site.Delivered().DeliveredKWh, kwh, 1e-9);

  ExcessTally tally;
  tally.Step({});
  tally.Step({Overload{"sub", 2, 34, 32}, Overload{"grid", 1, 64, 63}});
  tally.Step({Overload{"grid", 3, 66, 63}});
  const RunReport r = MakeReport(tally, site, 3600);
  EXPECT_EQ(r.Steps, 3u);
  EXPECT_EQ(r.StepsExceeded, 2u);
  ASSERT_TRUE(r.Worst.has_value());
  EXPECT_EQ(r.Worst->Fuse, "sub");  // 6.25 % over its maximum, where grid's 3 A are 4.8 %
  EXPECT_EQ(r.Worst->SitePhase, 2);
  EXPECT_EQ(r.Worst->OverAmperes, 2);
  EXPECT_EQ(r.CarsArrived, 3u);
  EXPECT_EQ(r.CarsCharged, 2u);
  EXPECT_EQ(r.CarsNeverCharged, 1u);
  EXPECT_EQ(r.CarsStillWaiting, 1u);
  EXPECT_EQ(r.MeanWaitSeconds, 15.0);  // 30 and 0 s
  EXPECT_EQ(r.LongestWaitSeconds, 30.0);
  EXPECT_EQ(r.DeliveredKWh, site.Delivered().DeliveredKWh);
  EXPECT_EQ(Summary(r), "a fuse was exceeded in 2 of 3 steps; worst 2.00 A (6.2 %) over sub on site phase 2; " +
                            fmt::format("{:.2f}", kwh) +
                            " kWh to cars; 3 cars came, 2 waited 15.0 s on average (at most 30.0 s) for their first "
                            "current, 1 never got any (1 still waiting)");
}

TEST(SiteModel, CarsChargeUntilTheirBatteryIsFull) {
  Site site = MakeSite();
  Charger& c1 = *site.FindCharger("c1");
  c1.Limit = {16, 16, 16};
  c1.PluggedIn = Car{.MaxCurrent = 32, .CapacityKWh = 60, .EnergyKWh = 50};
  // 3 × 16 A at 230 V for half an hour: 5.52 kWh.
  site.Advance(0, 0.5 * kHour);
  EXPECT_NEAR(c1.PluggedIn->EnergyKWh, 55.52, 1e-9);
  // Another hour would be 11.04 kWh more; the battery stops at 60, and a full car draws nothing.
  site.Advance(0.5 * kHour, kHour);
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
