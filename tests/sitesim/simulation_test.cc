#include "tools/sitesim/simulation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace loadwarden::sitesim {
namespace {

// grid 3 × 40 A ─ a building drawing 24 A on site phase 1
//              ├ c2: a three-phase car
//              ├ c3: a single-phase charger on site phase 1
//              └ sub 3 × 16 A ─ c1: a single-phase charger on site phase 3
// Every car can take 32 A, and follows a lowered limit 5 s late.
SiteFile slowSite() {
  SiteFile site;
  site.Network = 44;
  // A port of this process's own: test programs run side by side.
  site.Port = static_cast<uint16_t>(20000 + ::getpid() % 20000);
  site.Traffic = TrafficSpec{.ArrivalsPerHour = 0, .CarResponseSeconds = 5};
  site.Fuses = {FuseSpec{.Id = "grid", .Max = {40, 40, 40}},
                FuseSpec{.Id = "sub", .Parent = "grid", .Max = {16, 16, 16}}};
  site.BaseLoads = {BaseLoadSpec{.Id = "building", .Parent = "grid", .Mean = {24, 0, 0}}};
  const CarSpec car{.MaxCurrent = 32, .CapacityKWh = 1000, .EnergyKWh = 0};
  site.Chargers = {ChargerSpec{.Id = "c1", .Parent = "sub", .Driver = "COMPLEO", .Wiring = {3, 0, 0}, .Car = car},
                   ChargerSpec{.Id = "c2", .Parent = "grid", .Driver = "COMPLEO", .Car = car},
                   ChargerSpec{.Id = "c3", .Parent = "grid", .Driver = "COMPLEO", .Wiring = {1, 0, 0}, .Car = car}};
  return site;
}

bool has(const std::vector<Overload>& over, const std::string& fuse, int phase, double amperes) {
  return std::ranges::any_of(
      over, [&](const Overload& o) { return o.Fuse == fuse && o.SitePhase == phase && o.Amperes == amperes; });
}

// The grid's site phase 1 carries 40 A. Then c2's limit falls from 16 to
// 6 A while c3's rises from 0 to 10 A and c1's from 0 to 18 A: phase 1
// carries 50 A until c2's car follows 5 s later, the sub-distribution's
// phase 3 18 A from then on. A step of 10 s sees both, though at its end
// only the second is left; the first is the larger share of its fuse.
TEST(Simulation, AStepChecksEveryFuseOnEveryPhaseAtEveryMomentOfIt) {
  auto sim = Simulation::Make(slowSite());
  ASSERT_TRUE(sim.has_value()) << sim.error().message();
  Simulation& s = **sim;
  {
    std::lock_guard lock(s.Shared()->mu);
    s.Shared()->site.FindCharger("c2")->Limit = {16, 16, 16};
  }
  s.Advance(1);
  EXPECT_TRUE(s.StepOverloads().empty());
  {
    std::lock_guard lock(s.Shared()->mu);
    Site& site = s.Shared()->site;
    site.SetLimit(*site.FindCharger("c2"), {6, 6, 6}, s.Shared()->t);
    site.SetLimit(*site.FindCharger("c3"), {10, 0, 0}, s.Shared()->t);
    site.SetLimit(*site.FindCharger("c1"), {18, 0, 0}, s.Shared()->t);
  }
  s.Advance(10);

  const auto step = s.StepOverloads();
  EXPECT_EQ(step.size(), 2u);
  EXPECT_TRUE(has(step, "grid", 1, 50)) << s.View();
  EXPECT_TRUE(has(step, "sub", 3, 18)) << s.View();
  const auto now = s.Overloads();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(has(now, "sub", 3, 18));

  const RunReport r = s.Report();
  EXPECT_EQ(r.Steps, 2u);
  EXPECT_EQ(r.StepsExceeded, 1u);
  EXPECT_EQ(r.SiteSeconds, 11);
  ASSERT_TRUE(r.Worst.has_value());
  EXPECT_EQ(r.Worst->Fuse, "grid");
  EXPECT_EQ(r.Worst->SitePhase, 1);
  EXPECT_EQ(r.Worst->OverAmperes, 10);
  EXPECT_EQ(r.Worst->OverPercent, 25);
}

}  // namespace
}  // namespace loadwarden::sitesim
