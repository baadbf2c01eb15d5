#include "service/wireledger.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "driver/common/chargelimit/chargelimit.h"
#include "strategy/limits.h"

namespace loadwarden::service {

using strategy::kNoNode;

PhaseValues PhasesOf(const TargetDeviceState& target) {
  return {target.CurrentPhase1.value_or(0), target.CurrentPhase2.value_or(0), target.CurrentPhase3.value_or(0)};
}

namespace {

PhaseValues Highest(const PhaseValues& a, const PhaseValues& b) {
  return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2])};
}

PhaseValues Lowest(const PhaseValues& a, const PhaseValues& b) {
  return {std::min(a[0], b[0]), std::min(a[1], b[1]), std::min(a[2], b[2])};
}

// The target with other phase currents; absent phases stay absent, and the
// total, where there is one, is their sum.
TargetDeviceState WithPhases(const TargetDeviceState& target, const PhaseValues& phases) {
  TargetDeviceState t = target;
  std::optional<double>* fields[3] = {&t.CurrentPhase1, &t.CurrentPhase2, &t.CurrentPhase3};
  double total = 0;
  for (int x = 0; x < 3; ++x) {
    if (*fields[x]) *fields[x] = phases[x];
    total += fields[x]->value_or(0);
  }
  if (t.CurrentTotal) t.CurrentTotal = total;
  return t;
}

// Hundredths of an ampere, rounded down: a cut raise must not round up into
// room it was not given.
double DownToHundredths(double amperes) { return std::floor(amperes * 100 + 1e-6) / 100; }

}  // namespace

std::optional<PhaseValues> WireLedger::Reckoned(const std::string& id, Timestamp now) const {
  const auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.inForce) return std::nullopt;
  const Entry& e = it->second;
  if (e.unknownUntil && now.before(*e.unknownUntil)) return std::nullopt;
  PhaseValues reckoned = *e.inForce;
  for (const Following& f : e.following) {
    if (now.before(f.until)) reckoned = Highest(reckoned, f.limits);
  }
  return reckoned;
}

std::optional<PhaseValues> WireLedger::InForce(const std::string& id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? std::nullopt : it->second.inForce;
}

void WireLedger::Record(const std::string& id, const PhaseValues& limits, bool succeeded, Timestamp at) {
  Entry& e = entries_[id];
  // What no car can follow any more is of no use.
  std::erase_if(e.following, [&](const Following& f) { return !at.before(f.until); });
  if (e.unknownUntil && !at.before(*e.unknownUntil)) e.unknownUntil.reset();
  if (!succeeded) {
    // Either limit may be in force now; an unknown one stays unknown.
    if (e.inForce) e.inForce = Highest(*e.inForce, limits);
    return;
  }
  const Timestamp until = at.add(response_);
  if (e.inForce) {
    e.following.push_back({until, *e.inForce});
  } else {
    e.unknownUntil = until;
  }
  e.inForce = limits;
}

void WireLedger::Keep(const std::function<bool(const std::string&)>& configured) {
  std::erase_if(entries_, [&](const auto& entry) { return !configured(entry.first); });
}

PhaseValues WritePlan::Assumed(const strategy::GraphIndex& index, size_t position) {
  const strategy::NodeLimits& limits = index.Limits(position);
  PhaseValues assumed{};
  for (int x = 0; x < 3; ++x) {
    if (!limits.Draws[x]) continue;
    if (limits.HasMax[x]) {
      assumed[x] = limits.Max[x];
      continue;
    }
    const int s = limits.Site[x];
    double smallest = std::numeric_limits<double>::infinity();
    for (size_t node = index.Parent(position); node != kNoNode; node = index.Parent(node)) {
      const strategy::NodeLimits& above = index.Limits(node);
      if (above.HasMax[s]) smallest = std::min(smallest, above.Max[s]);
    }
    assumed[x] = std::isfinite(smallest) ? smallest : 0.0;
  }
  return assumed;
}

WritePlan::WritePlan(const strategy::GraphIndex& index, std::span<const PhaseValues> uncontrolled,
                     const TargetStates& targets, const WireLedger& ledger, std::span<const double> drawing)
    : index_(index), uncontrolled_(uncontrolled.begin(), uncontrolled.end()), targeted_(index.Size(), false) {
  uncontrolled_.resize(index.Size(), PhaseValues{});
  // By id, as the index orders its positions.
  std::map<std::string_view, size_t> positions;
  for (size_t p = 0; p < index.Size(); ++p) positions.emplace(index.Node(p).ID, p);

  for (const auto& [id, target] : targets) {
    const auto found = positions.find(id);
    // Not in the graph: no fuse of ours is known to carry it.
    if (found == positions.end()) {
      first_.insert_or_assign(id, target);
      continue;
    }
    const size_t p = found->second;
    targeted_[p] = true;
    const PhaseValues wanted = PhasesOf(target);
    PhaseValues base;
    const std::optional<PhaseValues> inForce = ledger.InForce(id);
    if (inForce) {
      base = *inForce;
    } else {
      // A car draws one current on every phase it uses, and no more than
      // its limit: telling it no more than that on every phase lowers it.
      const double level = p < drawing.size() ? std::max(drawing[p], 0.0) : 0.0;
      base = {level, level, level};
    }
    const std::array phasesOf{0, 1, 2};
    const bool raises = std::ranges::any_of(phasesOf, [&](int x) { return wanted[x] > base[x]; });
    if (!raises) {
      first_.insert_or_assign(id, target);
      continue;
    }
    const PhaseValues kept = Lowest(wanted, base);
    // Told at once, so that its limit is known as soon as can be.
    if (!inForce || std::ranges::any_of(phasesOf, [&](int x) { return wanted[x] < base[x]; })) {
      first_.insert_or_assign(id, WithPhases(target, kept));
    }
    raises_.push_back(Raise{.id = id, .position = p, .target = target, .kept = kept});
  }
}

TargetStates WritePlan::Second(const WireLedger& ledger, Timestamp now) const {
  TargetStates second;
  if (raises_.empty()) return second;

  strategy::Headroom room(index_);
  for (size_t p = 0; p < index_.Size(); ++p) {
    if (uncontrolled_[p] != PhaseValues{}) room.Use(p, uncontrolled_[p], index_.Parent(p));
  }
  // Every charger at what it may draw now, the raised ones at their old limits.
  std::vector<PhaseValues> reckoned(index_.Size());
  for (size_t p = 0; p < index_.Size(); ++p) {
    const std::string& id = index_.Node(p).ID;
    if (!targeted_[p] && !ledger.Has(id)) continue;
    reckoned[p] = ledger.Reckoned(id, now).value_or(Assumed(index_, p));
    room.Use(index_.Parent(p), index_.Limits(p).OnSite(reckoned[p]));
  }

  // A phase may rise only where every fuse above it holds what is reckoned
  // below it already: up to what the charger may already draw at no cost,
  // beyond that as far as the room allows.
  std::vector<PhaseValues> slack(raises_.size());
  for (size_t i = 0; i < raises_.size(); ++i) slack[i] = room.Slack(index_.Parent(raises_[i].position));
  auto open = [&](size_t i, int x) { return slack[i][index_.Limits(raises_[i].position).Site[x]] >= 0; };

  // The raises as moves of one pass, in the tree's pre-order, so the fuses
  // share out what room there is fairly; a charger outside the root's tree
  // takes what the fuses above it leave.
  const strategy::GraphIndex::PreOrder& tree = index_.Tree();
  std::vector<size_t> stepOf(index_.Size(), kNoNode);
  for (size_t step = 0; step < tree.Node.size(); ++step) stepOf[tree.Node[step]] = step;
  std::vector<strategy::Move> moves;
  std::vector<PhaseValues> granted(raises_.size());
  for (size_t i = 0; i < raises_.size(); ++i) {
    const Raise& r = raises_[i];
    const PhaseValues& held = reckoned[r.position];
    const PhaseValues wanted = PhasesOf(r.target);
    PhaseValues next = held;
    for (int x = 0; x < 3; ++x) {
      if (open(i, x)) next[x] = std::max(held[x], wanted[x]);
    }
    if (stepOf[r.position] == kNoNode) {
      const strategy::NodeLimits& limits = index_.Limits(r.position);
      const PhaseValues free = room.Room(index_.Parent(r.position));
      PhaseValues rise{};
      for (int x = 0; x < 3; ++x) rise[x] = std::min(next[x] - held[x], free[limits.Site[x]]);
      room.Use(index_.Parent(r.position), limits.OnSite(rise));
      for (int x = 0; x < 3; ++x) granted[i][x] = held[x] + rise[x];
      continue;
    }
    moves.push_back(strategy::Move{.position = r.position, .step = stepOf[r.position], .now = held, .next = next});
  }
  std::ranges::sort(moves, {}, &strategy::Move::step);
  room.Settle(moves);
  std::vector<size_t> raiseAt(index_.Size(), kNoNode);
  for (size_t i = 0; i < raises_.size(); ++i) raiseAt[raises_[i].position] = i;
  for (const strategy::Move& m : moves) granted[raiseAt[m.position]] = m.next;

  for (size_t i = 0; i < raises_.size(); ++i) {
    const Raise& r = raises_[i];
    const strategy::NodeLimits& limits = index_.Limits(r.position);
    const PhaseValues wanted = PhasesOf(r.target);
    const PhaseValues& held = reckoned[r.position];
    // What is in force after the first round: a failed write there left the old limit.
    const PhaseValues kept = Lowest(wanted, ledger.InForce(r.id).value_or(r.kept));
    PhaseValues limit{};
    bool usable = true;
    for (int x = 0; x < 3; ++x) {
      if (!open(i, x)) {
        limit[x] = kept[x];
      } else if (wanted[x] <= held[x]) {
        limit[x] = wanted[x];
      } else {
        limit[x] = std::min(wanted[x], std::max(held[x], DownToHundredths(granted[i][x])));
      }
      // A car charges with one current on all its phases: at least the
      // highest floor among them, and never less than 6 A.
      const double least = std::max({limits.Floor[x], limits.ChargingFloor, driver::chargelimit::kMinimumCurrent});
      if (limits.Draws[x] && wanted[x] >= least && limit[x] < least) usable = false;
    }
    // A raise cut below what a car can charge with buys nothing: the charger
    // keeps what it has, and the raise waits.
    if (!usable) limit = kept;
    second.insert_or_assign(r.id, WithPhases(r.target, limit));
  }
  return second;
}

}  // namespace loadwarden::service
