// The physics behind a virtual site: what flows through every fuse of the
// site and what every meter measures, given the limits written to the
// chargers, the cars plugged into them, the building's base load and the
// sun. Time is seconds since the start of a run, so a rehearsal can run
// faster than the wall clock.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace loadwarden::sitesim {

inline constexpr double kVolts = 230;

// Amperes on phases 1, 2 and 3: of a device, or of the site.
using Phases = std::array<double, 3>;

// The least pilot current a car charges with (IEC 61851-1): below it the
// charge stops.
inline constexpr double kMinimumPilot = 6;

// A car at a charger. It draws one current on every phase it uses, the
// pilot current: the smallest of the charger's limits on those phases (0
// when that is below kMinimumPilot), never more than its own maximum.
//
// A car takes a raised pilot current at once but follows a lowered one only
// ResponseSeconds later (IEC 61851-1 allows up to 5 s): at time t it draws
// the highest pilot current signalled to it at any moment in
// [t - ResponseSeconds, t], counting from when it came.
struct Car {
  double MaxCurrent = 16;  // per phase
  bool ThreePhase = true;  // otherwise it draws on the charger's L1 only
  double CapacityKWh = 60;
  double EnergyKWh = 30;  // in the battery now; a full battery draws nothing
  double ResponseSeconds = 0;

  // When it came during the run; none for a car there from the start.
  std::optional<double> ArrivedAt;
  // When it first drew current.
  std::optional<double> FirstCurrentAt;

  // Pilot currents lowered since, each of which the car may still draw
  // until a moment; Site::Advance drops those whose moment has passed.
  struct Lag {
    double Until;
    double Current;
  };
  std::vector<Lag> Lagging;
};

// A fuse of the site's distribution: the grid connection (no parent) or a
// sub-distribution. Its maximum bounds what flows through it on each site phase.
struct Fuse {
  std::string Id;
  std::string Parent;  // empty for the grid connection
  std::array<std::optional<double>, 3> Max;
};

struct Charger {
  std::string Id;
  std::string Parent;   // the fuse it hangs under
  PhaseMapping Wiring;  // the site phase of each of its phases; 0: not connected
  // As last written, on its own phases. Set it through Site::SetLimit so that
  // a slow car follows a lowering late; set directly it holds from the start.
  Phases Limit{};
  // Switched to charge on its L1 only: a three-phase car then draws on L1 alone.
  bool OnePhase = false;
  std::optional<Car> PluggedIn;
};

// The building's own load: a mean on each site phase that swings with a period.
struct BaseLoad {
  std::string Id;
  std::string Parent;
  Phases Mean{};
  Phases Swing{};
  double PeriodSeconds = 3600;
};

// A PV inverter: feeds its peak current on each of its phases at midday, and
// nothing at night.
struct PvInverter {
  std::string Id;
  std::string Parent;
  PhaseMapping Wiring;
  double PeakCurrent = 0;  // per phase
  double DayStartSeconds = 0;
  double DayLengthSeconds = 12 * 3600;
};

// A meter measures everything that flows through the fuse it sits at.
struct Meter {
  std::string Id;
  std::string At;       // the fuse whose flow it measures
  PhaseMapping Wiring;  // the site phase each of its own phases measures
};

// A fuse carrying more than its maximum on a site phase.
struct Overload {
  std::string Fuse;
  int SitePhase;  // 1, 2 or 3
  double Amperes;
  double Max;
  // What flows through it on that phase, part by part, e.g. "building
  // 14.20 A, alfen-1 16.00 A (limit 16.00 A, following 20.00 A), roof-pv
  // -3.10 A": why it was exceeded.
  std::string Parts;
};

// What the site gave the cars over a run, and how long the cars that came
// during it waited for their first current.
struct Ledger {
  double DeliveredKWh = 0;  // into every car's battery
  size_t Arrived = 0;       // cars that came during the run
  size_t Charged = 0;       // of them, those that drew current
  double WaitSeconds = 0;   // summed over those, from arrival to first current
  double LongestWaitSeconds = 0;
};

class Site {
 public:
  // Each part names its parent (or, for a meter, its fuse), which must be
  // there already; ids are unique across the site.
  Result<void> Add(Fuse fuse);
  Result<void> Add(Charger charger);
  Result<void> Add(BaseLoad load);
  Result<void> Add(PvInverter pv);
  Result<void> Add(Meter meter);

  Charger* FindCharger(const std::string& id);
  const std::vector<Charger>& Chargers() const { return chargers_; }
  const std::vector<Fuse>& Fuses() const { return fuses_; }
  const std::vector<Meter>& Meters() const { return meters_; }
  const std::vector<PvInverter>& PvInverters() const { return pvs_; }
  const std::vector<BaseLoad>& BaseLoads() const { return loads_; }

  // What the car at the charger draws now on the charger's own phases.
  static Phases Draw(const Charger& charger);

  // Writes the charger's limits at time t, the site's time now; `onePhase`:
  // it was switched to charge on its L1 only.
  void SetLimit(Charger& charger, const Phases& limit, double t, bool onePhase = false);

  // Plugs a car that arrives at time t, the site's time now, into the
  // charger; it counts among the arrivals of the ledger.
  void Plug(Charger& charger, Car car, double t);

  // What flows through the fuse at time t on each site phase: positive when
  // drawn from the grid, negative when fed into it.
  Result<Phases> Flow(const std::string& fuse, double t) const;

  // What the meter measures on its own phases at time t, signed as Flow.
  Result<Phases> Measure(const std::string& meter, double t) const;

  // What the PV inverter feeds at time t on each of its own phases (0 or
  // more; 0 on a phase that is not connected).
  Result<Phases> Feed(const std::string& pv, double t) const;

  // Every fuse over its maximum at time t.
  std::vector<Overload> Overloads(double t) const;

  // Lets the `seconds` from time t on pass: the cars charge with what they
  // draw, and slow cars follow the limits lowered before. Calls `look` at t
  // and at every moment after at which a car follows a lowering, each time
  // with the draws that hold from then on.
  void Advance(double t, double seconds, const std::function<void(double)>& look = {});

  const Ledger& Delivered() const { return ledger_; }

 private:
  bool known(const std::string& id) const;
  // The parts flowing through the fuse on the site phase (0, 1 or 2) at time t.
  std::string partsOf(const std::string& fuse, size_t sitePhase, double t) const;
  // Whether `node` is the fuse `fuse` or lies below it.
  bool below(const std::string& node, const std::string& fuse) const;
  const Fuse* findFuse(const std::string& id) const;
  // Adds a part that hangs under (or, for a meter, sits at) `fuse`.
  template <class Part>
  Result<void> addUnder(std::vector<Part>& parts, Part part, const std::string& fuse, const char* kind);
  // Notes when a car that came during the run first draws current.
  void noteFirstCurrent(Charger& charger, double t);
  // The first moment after t at which a car follows a lowering; infinite when none will.
  double nextLag(double t) const;

  std::vector<Fuse> fuses_;
  std::vector<Charger> chargers_;
  std::vector<BaseLoad> loads_;
  std::vector<PvInverter> pvs_;
  std::vector<Meter> meters_;
  Ledger ledger_;
};

}  // namespace loadwarden::sitesim
