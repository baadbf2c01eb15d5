#include "tools/sitesim/traffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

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

std::vector<TrafficEvent> run(Site& site, TrafficOptions options, double hours, double step, double start = 0) {
  Traffic traffic(options);
  std::vector<TrafficEvent> all;
  for (double t = start; t < start + hours * 3600; t += step) {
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

// A run that starts at 9 o'clock has the same cars as one that starts at
// midnight, 9 hours later: none came before it started.
TEST(Traffic, TheFirstCarComesAfterTheRunStarts) {
  Site a = chargers(6), b = chargers(6);
  constexpr double kNine = 9 * 3600;
  const auto midnight = run(a, {.Seed = 5}, 12, 60);
  const auto nine = run(b, {.Seed = 5}, 12, 60, kNine);
  ASSERT_EQ(nine.size(), midnight.size());
  ASSERT_FALSE(nine.empty());
  for (size_t i = 0; i < nine.size(); ++i) {
    EXPECT_NEAR(nine[i].At, midnight[i].At + kNine, 1e-6);
    EXPECT_EQ(nine[i].Charger, midnight[i].Charger);
    EXPECT_EQ(nine[i].Arrived, midnight[i].Arrived);
  }
}

// The site is moved on to each coming and going before it happens, and every
// car comes with the site's response time and the moment it came.
TEST(Traffic, TheSiteIsMovedOnToEachComingAndGoing) {
  Site site = chargers(3);
  Traffic traffic({.Seed = 3, .ArrivalsPerHour = 20, .MeanStaySeconds = 600, .CarResponseSeconds = 5});
  std::vector<double> passed;
  std::vector<TrafficEvent> events;
  std::map<std::string, double> cameAt;  // of the car at each charger
  for (double t = 0; t < 4 * 3600; t += 900) {
    for (TrafficEvent& e : traffic.Step(site, t, 900, [&](double at) { passed.push_back(at); })) {
      if (e.Arrived) {
        cameAt[e.Charger] = e.At;
      } else {
        cameAt.erase(e.Charger);
      }
      events.push_back(std::move(e));
    }
    for (const Charger& c : site.Chargers()) {
      ASSERT_EQ(c.PluggedIn.has_value(), cameAt.contains(c.Id));
      if (!c.PluggedIn) continue;
      EXPECT_EQ(c.PluggedIn->ArrivedAt, cameAt[c.Id]);
      EXPECT_EQ(c.PluggedIn->ResponseSeconds, 5);
    }
  }
  ASSERT_GT(events.size(), 20u);
  ASSERT_EQ(passed.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(passed[i], events[i].At);
  EXPECT_EQ(site.Delivered().Arrived,
            static_cast<size_t>(std::ranges::count_if(events, [](const TrafficEvent& e) { return e.Arrived; })));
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
