#include "tools/sitesim/traffic.h"

#include <algorithm>
#include <limits>

namespace loadwarden::sitesim {

Traffic::Traffic(TrafficOptions options) : options_(options), rng_(options.Seed) { nextArrival_ = nextGap(); }

double Traffic::nextGap() {
  // No arrivals at all is a site whose cars are all there from the start.
  if (!(options_.ArrivalsPerHour > 0)) return std::numeric_limits<double>::infinity();
  return exponential(3600 / options_.ArrivalsPerHour);
}

double Traffic::exponential(double mean) { return std::exponential_distribution<double>(1 / mean)(rng_); }

Car Traffic::randomCar() {
  auto pick = [&](std::initializer_list<double> values) {
    return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng_));
  };
  Car car;
  car.MaxCurrent = pick({10, 16, 16, 16, 32});
  car.ThreePhase = std::uniform_real_distribution<double>(0, 1)(rng_) < 0.8;
  car.CapacityKWh = pick({40, 60, 77, 100});
  car.EnergyKWh = car.CapacityKWh * std::uniform_real_distribution<double>(0.1, 0.8)(rng_);
  car.ResponseSeconds = options_.CarResponseSeconds;
  return car;
}

std::vector<TrafficEvent> Traffic::Step(Site& site, double t, double seconds,
                                        const std::function<void(double)>& passTo) {
  const double end = t + seconds;
  if (!started_) {
    // A run that starts in the morning has no cars of the night before.
    nextArrival_ += t;
    started_ = true;
  }
  std::vector<TrafficEvent> events;
  // Departures and arrivals in order of time, so that a charger freed in
  // this interval can take a car that comes after it.
  for (;;) {
    const auto leaving = std::ranges::min_element(departures_, {}, [](const auto& d) { return d.second; });
    const double nextDeparture = leaving != departures_.end() ? leaving->second : end;
    if (nextDeparture < end && nextDeparture <= nextArrival_) {
      if (passTo) passTo(nextDeparture);
      site.FindCharger(leaving->first)->PluggedIn.reset();
      events.push_back(TrafficEvent{nextDeparture, leaving->first, false});
      departures_.erase(leaving);
      continue;
    }
    if (nextArrival_ >= end) break;
    const double at = nextArrival_;
    nextArrival_ += nextGap();
    std::vector<Charger*> free;
    for (const Charger& c : site.Chargers()) {
      if (!c.PluggedIn) free.push_back(site.FindCharger(c.Id));
    }
    if (free.empty()) continue;
    Charger& charger = *free[std::uniform_int_distribution<size_t>(0, free.size() - 1)(rng_)];
    if (passTo) passTo(at);
    site.Plug(charger, randomCar(), at);
    departures_[charger.Id] = at + exponential(options_.MeanStaySeconds);
    events.push_back(TrafficEvent{at, charger.Id, true});
  }
  return events;
}

}  // namespace loadwarden::sitesim
