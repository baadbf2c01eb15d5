// Cars coming and going at a virtual site. Everything follows from a seed,
// so a rehearsal can be run again exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/sitesim/model.h"

namespace loadwarden::sitesim {

struct TrafficOptions {
  uint64_t Seed = 1;
  double ArrivalsPerHour = 6;         // over the whole site
  double MeanStaySeconds = 2 * 3600;  // how long a car stays plugged in
  double CarResponseSeconds = 0;      // how late every car follows a lowered limit
};

// A car plugged in or out.
struct TrafficEvent {
  double At;  // seconds since the start of the run
  std::string Charger;
  bool Arrived;  // false: left
};

class Traffic {
 public:
  explicit Traffic(TrafficOptions options);

  // Lets the cars of the interval [t, t + seconds) arrive and leave; the
  // first call's t is the start of the run, before which none came. An
  // arriving car takes a free charger picked at random; when every charger
  // is taken it drives on. A car leaves when its stay is over, full or not.
  // Before each coming or going, `passTo` (if any) is called with its time,
  // so that the site can be moved on to that moment first. Returns what
  // happened, in order of time.
  std::vector<TrafficEvent> Step(Site& site, double t, double seconds, const std::function<void(double)>& passTo = {});

 private:
  Car randomCar();
  double exponential(double mean);
  // The time to the next arrival; infinite when none are expected.
  double nextGap();

  TrafficOptions options_;
  std::mt19937_64 rng_;
  double nextArrival_;  // after the start of the run, once it started
  bool started_ = false;
  std::map<std::string, double> departures_;  // charger id -> when its car leaves
};

}  // namespace loadwarden::sitesim
