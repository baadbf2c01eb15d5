#include "tools/sitesim/traffic.h"

#include <gtest/gtest.h>

#include <map>

namespace loadwarden::sitesim {
namespace {

Site chargers(int n) {
  Site site;
  EXPECT_TRUE(site.Add(Fuse{.Id = "grid"}).has_value());
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(site.Add(Charger{.Id = "c" + std::to_string(i), .Parent = "grid", .Wiring = {1, 2, 3}}).has_value());
  }
  return site;
}

std::vector<TrafficEvent> run(Site& site, TrafficOptions options, double hours, double step) {
  Traffic traffic(options);
  std::vector<TrafficEvent> all;
  for (double t = 0; t < hours * 3600; t += step) {
    for (TrafficEvent& e : traffic.Step(site, t, step)) {
      EXPECT_GE(e.At, t);
      EXPECT_LT(e.At, t + step);
      all.push_back(std::move(e));
    }
  }
  return all;
}

// Ten hours of a busy site: every car takes a free charger and leaves it
// before the next one comes, events come in order of time, and the chargers'
// plugs match the events.
TEST(Traffic, CarsComeToFreeChargersAndLeave) {
  Site site = chargers(4);
  const auto events = run(site, {.Seed = 7, .ArrivalsPerHour = 8, .MeanStaySeconds = 3600}, 10, 60);
  std::map<std::string, bool> occupied;
  int arrivals = 0, departures = 0;
  double last = 0;
  for (const TrafficEvent& e : events) {
    EXPECT_GE(e.At, last);
    last = e.At;
    EXPECT_NE(occupied[e.Charger], e.Arrived) << e.Charger << " at " << e.At;
    occupied[e.Charger] = e.Arrived;
    (e.Arrived ? arrivals : departures)++;
  }
  // About 80 cars come in ten hours; with four chargers and an hour's stay
  // some drive on.
  EXPECT_GT(arrivals, 20);
  EXPECT_GT(departures, 20);
  for (const Charger& c : site.Chargers()) EXPECT_EQ(c.PluggedIn.has_value(), occupied[c.Id]) << c.Id;
  for (const Charger& c : site.Chargers()) {
    if (!c.PluggedIn) continue;
    EXPECT_GT(c.PluggedIn->MaxCurrent, 0);
    EXPECT_LE(c.PluggedIn->EnergyKWh, c.PluggedIn->CapacityKWh);
  }
}

// A rehearsal can be repeated: the same seed gives the same cars at the same
// times, whatever step the run takes.
TEST(Traffic, TheSameSeedGivesTheSameDay) {
  Site a = chargers(6), b = chargers(6);
  const auto coarse = run(a, {.Seed = 42}, 24, 600);
  const auto fine = run(b, {.Seed = 42}, 24, 60);
  ASSERT_EQ(coarse.size(), fine.size());
  ASSERT_FALSE(coarse.empty());
  for (size_t i = 0; i < coarse.size(); ++i) {
    EXPECT_EQ(coarse[i].At, fine[i].At);
    EXPECT_EQ(coarse[i].Charger, fine[i].Charger);
    EXPECT_EQ(coarse[i].Arrived, fine[i].Arrived);
  }
}

}  // namespace
}  // namespace loadwarden::sitesim
