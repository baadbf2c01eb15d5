/*
 * Models the currents of a site as a tree of fuses with chargers, base loads, PV inverters and
 * meters hung under them. Add builds the tree from the grid connection down, and Plug and SetLimit
 * change what a charger's car does. Flow sums the signed currents below a fuse, and Measure and
 * Overloads are derived from it. Advance moves time on in stretches of constant car draw, fills
 * the batteries and keeps the ledger. Time is passed in by the caller, and no method here locks,
 * so callers on several threads must guard the site themselves.
 */
#include "tools/sitesim/model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

namespace loadwarden::sitesim {

namespace {

// The site phase (0, 1 or 2) a device phase is wired to; none when it is not connected.
std::optional<int> sitePhase(const PhaseMapping& wiring, int phase) {
  // Device phases count from 0, the wiring from 1: with L1 wired to 2, device phase 0 gives site
  // phase 1. A wiring value outside 1 to 3 means not connected.
  const Phase p = phase == 0 ? wiring.L1 : phase == 1 ? wiring.L2 : wiring.L3;
  if (p < 1 || p > 3) return std::nullopt;
  return static_cast<int>(p) - 1;
}

void addOnSite(Phases& site, const PhaseMapping& wiring, const Phases& device) {
  for (int x = 0; x < 3; ++x) {
    // Adds rather than assigns, so device phases wired to the same site phase sum up there.
    if (const auto s = sitePhase(wiring, x)) site[static_cast<size_t>(*s)] += device[static_cast<size_t>(x)];
  }
}

// What a PV inverter feeds per phase at time t: a half sine over the day.
double feedOf(const PvInverter& pv, double t) {
  // fmod keeps the sign of its first argument, so a time before the day's start is moved up by 24
  // hours. With the start at 21600 s, a day length of 43200 s and t = 0, -21600 becomes 64800, f
  // is 1.5 and the feed is 0. At f = 0.5 it is the peak.
  const double intoDay = std::fmod(t - pv.DayStartSeconds, 24 * 3600.0);
  const double f = (intoDay < 0 ? intoDay + 24 * 3600.0 : intoDay) / pv.DayLengthSeconds;
  return f < 1 ? pv.PeakCurrent * std::sin(std::numbers::pi * f) : 0.0;
}

}  // namespace

bool Site::known(const std::string& id) const {
  // Ids are unique across all kinds of parts, so a meter cannot share a fuse's id either.
  auto has = [&](const auto& parts) { return std::ranges::any_of(parts, [&](const auto& p) { return p.Id == id; }); };
  return has(fuses_) || has(chargers_) || has(loads_) || has(pvs_) || has(meters_);
}

const Fuse* Site::findFuse(const std::string& id) const {
  // The pointer leads into the vector and may dangle once another fuse is added.
  const auto it = std::ranges::find(fuses_, id, &Fuse::Id);
  return it == fuses_.end() ? nullptr : &*it;
}

// A fuse counts as below itself, so parts hung directly under it are included in its flow. An
// unknown node is below nothing.
bool Site::below(const std::string& node, const std::string& fuse) const {
  // Fuses are added below fuses that exist, so the walk ends at the grid connection.
  for (const Fuse* f = findFuse(node); f != nullptr; f = f->Parent.empty() ? nullptr : findFuse(f->Parent)) {
    if (f->Id == fuse) return true;
  }
  return false;
}

Result<void> Site::Add(Fuse fuse) {
  // An empty id is refused because an empty Parent marks the grid connection.
  if (fuse.Id.empty() || known(fuse.Id)) return fail("fuse '" + fuse.Id + "': the id is empty or taken");
  if (fuse.Parent.empty()) {
    // Only one fuse may lack a parent. As any other needs an existing parent, the first fuse added
    // has to be the grid connection.
    if (std::ranges::any_of(fuses_, [](const Fuse& f) { return f.Parent.empty(); })) {
      return fail("fuse '" + fuse.Id + "': the site has a grid connection already");
    }
  } else if (findFuse(fuse.Parent) == nullptr) {
    return fail("fuse '" + fuse.Id + "': no fuse '" + fuse.Parent + "' to hang under");
  }
  fuses_.push_back(std::move(fuse));
  return {};
}

template <class Part>
Result<void> Site::addUnder(std::vector<Part>& parts, Part part, const std::string& fuse, const char* kind) {
  if (part.Id.empty() || known(part.Id)) {
    return fail(std::string(kind) + " '" + part.Id + "': the id is empty or taken");
  }
  if (findFuse(fuse) == nullptr) return fail(std::string(kind) + " '" + part.Id + "': no fuse '" + fuse + "'");
  parts.push_back(std::move(part));
  return {};
}

Result<void> Site::Add(Charger charger) {
  // Copied first, because the move empties the charger and the order in which the arguments are
  // evaluated is not fixed. The other overloads below do the same.
  const std::string parent = charger.Parent;
  return addUnder(chargers_, std::move(charger), parent, "charger");
}

Result<void> Site::Add(BaseLoad load) {
  const std::string parent = load.Parent;
  return addUnder(loads_, std::move(load), parent, "base load");
}

Result<void> Site::Add(PvInverter pv) {
  const std::string parent = pv.Parent;
  return addUnder(pvs_, std::move(pv), parent, "PV inverter");
}

Result<void> Site::Add(Meter meter) {
  const std::string at = meter.At;
  return addUnder(meters_, std::move(meter), at, "meter");
}

Charger* Site::FindCharger(const std::string& id) {
  // The pointer is good only until another charger is added, which may move the vector's elements.
  const auto it = std::ranges::find(chargers_, id, &Charger::Id);
  return it == chargers_.end() ? nullptr : &*it;
}

namespace {

// How many of the charger's phases, from L1 on, the car draws on.
int usedPhases(const Charger& charger, const Car& car) { return car.ThreePhase && !charger.OnePhase ? 3 : 1; }

// The pilot current the charger signals to its car under its limit: the
// smallest limit among the wired phases the car uses, 0 when it is below
// what a car charges with; none when the car uses no wired phase.
std::optional<double> pilotOf(const Charger& charger, const Car& car) {
  std::optional<double> pilot;
  for (int x = 0; x < usedPhases(charger, car); ++x) {
    // A phase that is not wired carries nothing, so its limit must not lower the pilot.
    if (!sitePhase(charger.Wiring, x)) continue;
    const double limit = charger.Limit[static_cast<size_t>(x)];
    pilot = std::min(pilot.value_or(limit), limit);
  }
  // Limits of 16, 10 and 13 A give 10. The negated comparison also turns a NaN into 0.
  if (pilot && !(*pilot >= kMinimumPilot)) pilot = 0.0;
  return pilot;
}

}  // namespace

Phases Site::Draw(const Charger& charger) {
  if (!charger.PluggedIn) return {};
  const Car& car = *charger.PluggedIn;
  if (car.EnergyKWh >= car.CapacityKWh) return {};
  const std::optional<double> pilot = pilotOf(charger, car);
  if (!pilot) return {};
  double current = *pilot;
  // A car still following an earlier, higher pilot draws that current. Draw takes no time, so a
  // lag counts until Advance removes it, even when its Until has passed.
  for (const Car::Lag& lag : car.Lagging) current = std::max(current, lag.Current);
  current = std::min(current, car.MaxCurrent);
  if (!(current > 0)) return {};
  Phases draw{};
  for (int x = 0; x < usedPhases(charger, car); ++x) {
    // The car draws the same current on every wired phase it uses; the others stay at 0.
    if (sitePhase(charger.Wiring, x)) draw[static_cast<size_t>(x)] = current;
  }
  return draw;
}

void Site::SetLimit(Charger& charger, const Phases& limit, double t, bool onePhase) {
  // Has to be taken before the limit and the phase setting are overwritten, as pilotOf reads both.
  const std::optional<double> before = charger.PluggedIn ? pilotOf(charger, *charger.PluggedIn) : std::nullopt;
  const bool switched = onePhase != charger.OnePhase;
  charger.Limit = limit;
  charger.OnePhase = onePhase;
  if (charger.PluggedIn) {
    Car& car = *charger.PluggedIn;
    // Switching phases interrupts the charge: the car starts again at the
    // new pilot current, on the phases it now has.
    if (switched) {
      car.Lagging.clear();
    } else if (car.ResponseSeconds > 0 && pilotOf(charger, car).value_or(0) < before.value_or(0)) {
      // Only a lowering leaves a lag; a raise takes effect at once. With a 5 s response, 16 A
      // lowered to 10 at t = 0 and to 8 at t = 2 leaves 16 until 5 and 10 until 7, so the car
      // draws 16, then 10, then 8. The pilot is never below 0 after pilotOf's check, so a lowering
      // implies that before holds a value.
      car.Lagging.push_back(Car::Lag{.Until = t + car.ResponseSeconds, .Current = *before});
    }
  }
  noteFirstCurrent(charger, t);
}

void Site::Plug(Charger& charger, Car car, double t) {
  // It comes to the pilot current signalled now, whatever was signalled before.
  car.ArrivedAt = t;
  // A car may be passed in with traces of an earlier stay; left in place, they would keep it out
  // of the ledger's waits or make it draw an old current.
  car.FirstCurrentAt.reset();
  car.Lagging.clear();
  charger.PluggedIn = std::move(car);
  ++ledger_.Arrived;
  noteFirstCurrent(charger, t);
}

void Site::noteFirstCurrent(Charger& charger, double t) {
  // A car is noted once only, so calling this after every change and in every step of Advance does
  // not count it twice.
  if (!charger.PluggedIn || charger.PluggedIn->FirstCurrentAt) return;
  Car& car = *charger.PluggedIn;
  const Phases draw = Draw(charger);
  if (!(draw[0] + draw[1] + draw[2] > 0)) return;
  car.FirstCurrentAt = t;
  // A car without an arrival time has no wait to measure. Its first current is still marked, but
  // the ledger leaves it out.
  if (!car.ArrivedAt) return;
  // Plugged in at 100 and first given current at 130, a car adds 30 s to the waits.
  const double wait = t - *car.ArrivedAt;
  ++ledger_.Charged;
  ledger_.WaitSeconds += wait;
  ledger_.LongestWaitSeconds = std::max(ledger_.LongestWaitSeconds, wait);
}

double Site::nextLag(double t) const {
  double next = std::numeric_limits<double>::infinity();
  for (const Charger& c : chargers_) {
    if (!c.PluggedIn) continue;
    for (const Car::Lag& lag : c.PluggedIn->Lagging) {
      // Strictly later than t, so that each step of Advance moves forward. Without such a lag the
      // result is infinity, and the step runs to the end.
      if (lag.Until > t) next = std::min(next, lag.Until);
    }
  }
  return next;
}

Result<Phases> Site::Flow(const std::string& fuse, double t) const {
  if (findFuse(fuse) == nullptr) return fail("no fuse '" + fuse + "'");
  // Indexed by site phase: what is drawn counts positive, what is fed in negative.
  Phases flow{};
  for (const Charger& c : chargers_) {
    if (below(c.Parent, fuse)) addOnSite(flow, c.Wiring, Draw(c));
  }
  for (const BaseLoad& l : loads_) {
    if (!below(l.Parent, fuse)) continue;
    const double wave = std::sin(2 * std::numbers::pi * t / l.PeriodSeconds);
    // Base loads are given in site phases and need no wiring. The floor at 0 keeps a large swing
    // from feeding in: a mean of 5 with a swing of 8 gives 13 A at a quarter of the period and 0
    // at three quarters.
    for (size_t s = 0; s < 3; ++s) flow[s] += std::max(0.0, l.Mean[s] + l.Swing[s] * wave);
  }
  for (const PvInverter& pv : pvs_) {
    if (!below(pv.Parent, fuse)) continue;
    const double feed = feedOf(pv, t);
    addOnSite(flow, pv.Wiring, {-feed, -feed, -feed});
  }
  return flow;
}

std::string Site::partsOf(const std::string& fuse, size_t phase, double t) const {
  std::string parts;
  auto add = [&](const std::string& text) { parts += (parts.empty() ? "" : ", ") + text; };
  for (const BaseLoad& l : loads_) {
    if (!below(l.Parent, fuse)) continue;
    // The same formula as in Flow; change both together, or the parts listed no longer add up to
    // the flow reported.
    const double wave = std::sin(2 * std::numbers::pi * t / l.PeriodSeconds);
    add(fmt::format("{} {:.2f} A", l.Id, std::max(0.0, l.Mean[phase] + l.Swing[phase] * wave)));
  }
  for (const Charger& c : chargers_) {
    if (!below(c.Parent, fuse)) continue;
    const Phases draw = Draw(c);
    for (size_t x = 0; x < 3; ++x) {
      // An unconnected phase has no value and so never equals the one asked for. A draw above 0
      // also proves that a car is plugged in, which the lines below rely on.
      if (sitePhase(c.Wiring, static_cast<int>(x)) != static_cast<int>(phase) || !(draw[x] > 0)) continue;
      std::string text = fmt::format("{} {:.2f} A (limit {:.2f} A", c.Id, draw[x], c.Limit[x]);
      for (const Car::Lag& lag : c.PluggedIn->Lagging) text += fmt::format(", following {:.2f} A", lag.Current);
      if (c.PluggedIn->ArrivedAt && t - *c.PluggedIn->ArrivedAt < 60) {
        text += fmt::format(", came {:.1f} s ago", t - *c.PluggedIn->ArrivedAt);
      }
      add(text + ")");
    }
  }
  for (const PvInverter& pv : pvs_) {
    if (!below(pv.Parent, fuse)) continue;
    for (int x = 0; x < 3; ++x) {
      if (sitePhase(pv.Wiring, x) == static_cast<int>(phase)) add(fmt::format("{} {:.2f} A", pv.Id, -feedOf(pv, t)));
    }
  }
  return parts;
}

Result<Phases> Site::Feed(const std::string& pv, double t) const {
  const auto it = std::ranges::find(pvs_, pv, &PvInverter::Id);
  if (it == pvs_.end()) return fail("no PV inverter '" + pv + "'");
  // The feed is returned positive and by the inverter's own phases, whereas Flow subtracts it by
  // site phase.
  const double feed = feedOf(*it, t);
  Phases out{};
  for (int x = 0; x < 3; ++x) {
    if (sitePhase(it->Wiring, x)) out[static_cast<size_t>(x)] = feed;
  }
  return out;
}

Result<Phases> Site::Measure(const std::string& meter, double t) const {
  const auto it = std::ranges::find(meters_, meter, &Meter::Id);
  if (it == meters_.end()) return fail("no meter '" + meter + "'");
  auto flow = Flow(it->At, t);
  if (!flow) return fail(flow.error());
  Phases reading{};
  for (int x = 0; x < 3; ++x) {
    // Translates back from site phases to the meter's own: a meter with L1 wired to 2 shows site
    // phase 2 as its first value. Phases not wired read 0.
    if (const auto s = sitePhase(it->Wiring, x)) reading[static_cast<size_t>(x)] = (*flow)[static_cast<size_t>(*s)];
  }
  return reading;
}

std::vector<Overload> Site::Overloads(double t) const {
  std::vector<Overload> over;
  for (const Fuse& f : fuses_) {
    // Flow fails only for an unknown fuse, and this one comes from the list itself, so the result
    // can be used unchecked.
    const Phases flow = *Flow(f.Id, t);
    // A phase without a maximum is not checked, and a current exactly at the maximum is no
    // overload. Phases are reported from 1.
    for (size_t s = 0; s < 3; ++s) {
      // A fuse carries the current whichever way it flows.
      if (f.Max[s] && std::fabs(flow[s]) > *f.Max[s]) {
        over.push_back(Overload{f.Id, static_cast<int>(s) + 1, std::fabs(flow[s]), *f.Max[s], partsOf(f.Id, s, t)});
      }
    }
  }
  return over;
}

void Site::Advance(double t, double seconds, const std::function<void(double)>& look) {
  const double end = t + seconds;
  // The draws hold from one moment at which a car follows a lowering to the next.
  for (;;) {
    for (Charger& c : chargers_) noteFirstCurrent(c, t);
    // Called at the start of each stretch, before its energy is counted, and not for the final
    // moment. With seconds = 0 it is called once and no energy is added.
    if (look) look(t);
    const double next = std::min(end, nextLag(t));
    for (Charger& c : chargers_) {
      if (!c.PluggedIn) continue;
      const Phases draw = Draw(c);
      Car& car = *c.PluggedIn;
      // Ampere times volt times seconds gives joules, and 3.6e6 of them make one kWh: 16 A on
      // three phases for 3600 s at 230 V is 11.04 kWh.
      const double kwh = kVolts * (draw[0] + draw[1] + draw[2]) * (next - t) / 3.6e6;
      // A car that fills up within the stretch stops at its capacity, and only what fitted is
      // booked as delivered. The max below keeps a car that came in above its capacity from
      // reducing the ledger.
      const double charged = std::min(car.CapacityKWh, car.EnergyKWh + kwh);
      ledger_.DeliveredKWh += std::max(0.0, charged - car.EnergyKWh);
      car.EnergyKWh = charged;
    }
    t = next;
    for (Charger& c : chargers_) {
      // Removes exactly the lags nextLag no longer reports at this t, so the next Draw falls to
      // the lower current. It runs before the return, so that lags ending at the final moment are
      // gone as well.
      if (c.PluggedIn) std::erase_if(c.PluggedIn->Lagging, [&](const Car::Lag& lag) { return lag.Until <= t; });
    }
    if (t >= end) return;
  }
}

}  // namespace loadwarden::sitesim
