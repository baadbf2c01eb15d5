/*
 * Condenses a run into a report and one line of text. Step is fed the overloads of each step and
 * keeps a running count and the worst excess; MakeReport then joins that tally with the site's
 * ledger and its plugged-in cars, and Summary words the result, leaving out clauses that have
 * nothing to tell.
 */
#include "tools/sitesim/report.h"

#include <fmt/core.h>

#include <limits>

namespace loadwarden::sitesim {

namespace {

Excess excessOf(const Overload& o) {
  const double over = o.Amperes - o.Max;
  return Excess{.Fuse = o.Fuse,
                .SitePhase = o.SitePhase,
                .Amperes = o.Amperes,
                .Max = o.Max,
                .OverAmperes = over,
                .OverPercent = o.Max > 0 ? 100 * over / o.Max : std::numeric_limits<double>::infinity(),
                .Parts = o.Parts};
}

// 2 A over a 16 A fuse (12.5 %) ranks above 5 A over a 63 A fuse (7.9 %). Two fuses with a maximum
// of 0 are both infinitely over, so amperes decide between them.
bool worse(const Excess& a, const Excess& b) {
  if (a.OverPercent != b.OverPercent) return a.OverPercent > b.OverPercent;
  return a.OverAmperes > b.OverAmperes;
}

}  // namespace

void ExcessTally::Step(const std::vector<Overload>& seen) {
  ++steps_;
  if (seen.empty()) return;
  ++exceeded_;
  for (const Overload& o : seen) {
    const Excess e = excessOf(o);
    // On a full tie the earlier excess stays.
    if (!worst_ || worse(e, *worst_)) worst_ = e;
  }
}

RunReport MakeReport(const ExcessTally& tally, const Site& site, double siteSeconds) {
  const Ledger& ledger = site.Delivered();
  RunReport r{.SiteSeconds = siteSeconds,
              .Steps = tally.Steps(),
              .StepsExceeded = tally.StepsExceeded(),
              .Worst = tally.Worst(),
              .DeliveredKWh = ledger.DeliveredKWh,
              .CarsArrived = ledger.Arrived,
              .CarsCharged = ledger.Charged,
              .CarsNeverCharged = ledger.Arrived - ledger.Charged};
  for (const Charger& c : site.Chargers()) {
    // Cars there from the start have no ArrivedAt and are not counted as waiting.
    if (c.PluggedIn && c.PluggedIn->ArrivedAt && !c.PluggedIn->FirstCurrentAt) ++r.CarsStillWaiting;
  }
  // With no charged car both waits stay unset, which avoids a division by zero and makes Summary
  // skip the clause. 72 s summed over 6 cars gives a mean of 12 s.
  if (ledger.Charged > 0) {
    r.MeanWaitSeconds = ledger.WaitSeconds / static_cast<double>(ledger.Charged);
    r.LongestWaitSeconds = ledger.LongestWaitSeconds;
  }
  return r;
}

std::string Summary(const RunReport& r) {
  std::string text = fmt::format("a fuse was exceeded in {} of {} steps", r.StepsExceeded, r.Steps);
  if (r.Worst) {
    text += fmt::format("; worst {:.2f} A ({:.1f} %) over {} on site phase {}", r.Worst->OverAmperes,
                        r.Worst->OverPercent, r.Worst->Fuse, r.Worst->SitePhase);
  }
  text += fmt::format("; {:.2f} kWh to cars; {} {} came", r.DeliveredKWh, r.CarsArrived,
                      r.CarsArrived == 1 ? "car" : "cars");
  if (r.MeanWaitSeconds) {
    text += fmt::format(", {} waited {:.1f} s on average (at most {:.1f} s) for their first current", r.CarsCharged,
                        *r.MeanWaitSeconds, r.LongestWaitSeconds.value_or(0));
  }
  if (r.CarsNeverCharged > 0) {
    text += fmt::format(", {} never got any", r.CarsNeverCharged);
    if (r.CarsStillWaiting > 0) text += fmt::format(" ({} still waiting)", r.CarsStillWaiting);
  }
  return text;
}

}  // namespace loadwarden::sitesim
