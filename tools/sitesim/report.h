// How a run of a virtual site went: how often and how far its fuses were
// exceeded, how much energy the cars got, and how long the cars that came
// during the run waited for their first current. One line for a person, one
// JSON object for a program that compares runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/sitesim/model.h"

namespace loadwarden::sitesim {

// The most a fuse carried over its maximum.
struct Excess {
  std::string Fuse;
  int SitePhase = 0;
  double Amperes = 0;      // what it carried
  double Max = 0;          // its maximum
  double OverAmperes = 0;  // the difference
  double OverPercent = 0;  // of the maximum; infinite for a maximum of 0
  std::string Parts;       // what flowed through it on that phase then, part by part
};

struct RunReport {
  double SiteSeconds = 0;  // site time the run lasted
  uint64_t Steps = 0;
  uint64_t StepsExceeded = 0;             // steps in which some fuse carried more than its maximum
  std::optional<Excess> Worst;            // the largest excess, relative to its fuse
  double DeliveredKWh = 0;                // into the cars' batteries
  uint64_t CarsArrived = 0;               // cars that came during the run and found a charger
  uint64_t CarsCharged = 0;               // of them, those that drew current
  uint64_t CarsNeverCharged = 0;          // those that did not, gone or still there
  uint64_t CarsStillWaiting = 0;          // of those, the ones still plugged in at the end
  std::optional<double> MeanWaitSeconds;  // from arrival to first current, of the charged ones
  std::optional<double> LongestWaitSeconds;
};

template <class V>
void describe(V& v, Excess& r) {
  v.field("Fuse", r.Fuse);
  v.field("SitePhase", r.SitePhase);
  v.field("Amperes", r.Amperes);
  v.field("Max", r.Max);
  v.field("OverAmperes", r.OverAmperes);
  v.field("OverPercent", r.OverPercent);
  v.field("Parts", r.Parts);
}

template <class V>
void describe(V& v, RunReport& r) {
  v.field("SiteSeconds", r.SiteSeconds);
  v.field("Steps", r.Steps);
  v.field("StepsExceeded", r.StepsExceeded);
  v.field("Worst", r.Worst);
  v.field("DeliveredKWh", r.DeliveredKWh);
  v.field("CarsArrived", r.CarsArrived);
  v.field("CarsCharged", r.CarsCharged);
  v.field("CarsNeverCharged", r.CarsNeverCharged);
  v.field("CarsStillWaiting", r.CarsStillWaiting);
  v.field("MeanWaitSeconds", r.MeanWaitSeconds);
  v.field("LongestWaitSeconds", r.LongestWaitSeconds);
}

// Counts the steps in which a fuse was exceeded and keeps the worst excess.
// The worst is the largest share of its fuse's maximum: a fuse trips on
// how far it is loaded beyond its rating, not on amperes alone.
class ExcessTally {
 public:
  // One step, with every excess seen at any moment of it.
  void Step(const std::vector<Overload>& seen);
  uint64_t Steps() const { return steps_; }
  uint64_t StepsExceeded() const { return exceeded_; }
  const std::optional<Excess>& Worst() const { return worst_; }

 private:
  uint64_t steps_ = 0, exceeded_ = 0;
  std::optional<Excess> worst_;
};

// The report of a run that lasted `siteSeconds` on `site` so far.
RunReport MakeReport(const ExcessTally& tally, const Site& site, double siteSeconds);

// "a fuse was exceeded in 3 of 900 steps; worst 0.31 A (0.4 %) over grid on
// site phase 1; 41.2 kWh to cars; 7 cars came, 6 waited 12.0 s on average
// (at most 31.0 s) for their first current, 1 never got any"
std::string Summary(const RunReport& report);

}  // namespace loadwarden::sitesim
