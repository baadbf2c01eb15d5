#include "strategy/limits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

namespace loadwarden::strategy {

namespace {

constexpr double kUnlimited = std::numeric_limits<double>::infinity();

}  // namespace

Headroom::Headroom(const GraphIndex& index) : index_(index), used_(index.Size(), PhaseValues{}) {}

PhaseValues Headroom::Room(size_t parent) const {
  PhaseValues room = Slack(parent);
  for (double& r : room) r = std::max(0.0, r);
  return room;
}

PhaseValues Headroom::Slack(size_t parent) const {
  PhaseValues slack{kUnlimited, kUnlimited, kUnlimited};
  for (size_t node = parent; node != kNoNode; node = index_.Parent(node)) {
    const NodeLimits& limits = index_.Limits(node);
    for (int s = 0; s < 3; ++s) {
      if (limits.HasMax[s]) slack[s] = std::min(slack[s], limits.Max[s] - used_[node][s]);
    }
  }
  return slack;
}

size_t Headroom::Tightest(size_t parent, int s) const {
  size_t tightest = kNoNode;
  double least = kUnlimited;
  for (size_t node = parent; node != kNoNode; node = index_.Parent(node)) {
    const NodeLimits& limits = index_.Limits(node);
    if (limits.HasMax[s] && limits.Max[s] - used_[node][s] < least) {
      least = limits.Max[s] - used_[node][s];
      tightest = node;
    }
  }
  return tightest;
}

void Headroom::Use(size_t parent, const PhaseValues& delta) { Use(parent, delta, kNoNode); }

void Headroom::Use(size_t parent, const PhaseValues& delta, size_t top) {
  for (size_t node = parent; node != kNoNode && node != top; node = index_.Parent(node)) {
    if (!index_.Limits(node).AnyMax()) continue;
    for (int s = 0; s < 3; ++s) used_[node][s] += delta[s];
  }
}

void Headroom::Settle(std::span<Move> moves) {
  if (moves.empty()) return;
  // What a device gives back is room for the others of the same pass.
  std::vector<PhaseValues> rises(moves.size());
  for (size_t j = 0; j < moves.size(); ++j) {
    Move& m = moves[j];
    const NodeLimits& limits = index_.Limits(m.position);
    PhaseValues fall{}, rise{};
    for (int x = 0; x < 3; ++x) {
      const double change = m.next[x] - m.now[x];
      (change < 0 ? fall : rise)[x] = change;
    }
    if (fall != PhaseValues{}) Use(index_.Parent(m.position), limits.OnSite(fall));
    rises[j] = limits.OnSite(rise);
  }

  // Deepest nodes first, so that a node sees the rises below it as the
  // fuses further down already cut them. A node's subtree is a run of the
  // pre-order, and so its devices are a run of the moves.
  const GraphIndex::PreOrder& tree = index_.Tree();
  auto stepOf = [](const Move& m) { return m.step; };
  std::vector<double> wants;
  for (size_t i = tree.Node.size(); i-- > 0;) {
    const size_t node = tree.Node[i];
    const NodeLimits& limits = index_.Limits(node);
    if (!limits.AnyMax()) continue;
    const size_t first =
        static_cast<size_t>(std::ranges::lower_bound(moves, i + 1, std::less<>(), stepOf) - moves.begin());
    const size_t last =
        static_cast<size_t>(std::ranges::lower_bound(moves, tree.End[i], std::less<>(), stepOf) - moves.begin());
    if (first == last) continue;
    for (int s = 0; s < 3; ++s) {
      if (!limits.HasMax[s]) continue;
      wants.clear();
      for (size_t j = first; j < last; ++j) {
        if (rises[j][s] > 0) wants.push_back(rises[j][s]);
      }
      const double level = FillLevel(wants, limits.Max[s] - used_[node][s]);
      if (std::isinf(level)) continue;
      for (size_t j = first; j < last; ++j) {
        const double rise = rises[j][s];
        if (!(rise > 0)) continue;
        Move& m = moves[j];
        const NodeLimits& own = index_.Limits(m.position);
        const double kept = rise > level ? level / rise : 1.0;
        for (int x = 0; x < 3; ++x) {
          if (own.Site[x] != s || !(m.next[x] > m.now[x])) continue;
          m.next[x] = m.now[x] + (m.next[x] - m.now[x]) * kept;
          m.hit[x] = true;
        }
        rises[j][s] = std::min(rise, level);
      }
    }
  }
  for (size_t j = 0; j < moves.size(); ++j) Use(index_.Parent(moves[j].position), rises[j]);
}

double FillLevel(std::vector<double> wants, double room) {
  room = std::max(0.0, room);
  double sum = 0;
  for (double w : wants) sum += w;
  if (sum <= room) return kUnlimited;
  std::sort(wants.begin(), wants.end());
  double left = room;
  for (size_t i = 0; i < wants.size(); ++i) {
    const double level = left / static_cast<double>(wants.size() - i);
    if (wants[i] > level) return std::max(0.0, level);
    left -= wants[i];
  }
  return kUnlimited;
}

namespace {

// One target on its way out, in hundredths of an ampere (whole numbers held
// in doubles, which are exact far beyond any current).
struct Slot {
  size_t position = 0;  // in the index
  double total = 0;     // the total as the strategy made it, in amperes
  PhaseValues cents{};
  PhaseValues raised{};  // how far rounding moved each phase up, in hundredths
  PhaseValues least{};   // the floor of each phase, in hundredths (NodeLimits::Floor, ChargingFloor)
  double given = 0;      // hundredths given back over all phases
};

// The most a limit allows in whole hundredths. A limit like 0.29 A is
// 28.999999999999996 hundredths in floating point; the control cycle allows
// the same noise when it compares sums with a maximum.
double floorCents(double amperes) { return std::floor(amperes * 100 + kNoise * 100); }

// The least a floor allows in whole hundredths: 7.77 A is 776.9999999999999
// hundredths in floating point, and still 777.
double ceilCents(double amperes) { return std::ceil(amperes * 100 - kNoise * 100); }

// One phase of one slot that may give back.
struct Giver {
  Slot* slot;
  int phase;
};

// A phase gives back down to its floor, never below it; one that is short of
// it already gets nothing in the end and may give all it holds.
bool canGive(const Slot& s, int phase) { return s.cents[phase] > 0 && s.cents[phase] != s.least[phase]; }

// Takes one hundredth at a time from the phases that rounding raised most
// (the earlier in the tree on a tie), until `excess` hundredths are back or
// nothing is left to take. Returns how many were taken.
double giveBack(const std::vector<Giver>& givers, double excess) {
  // Slots live in one vector in tree order, so their addresses order them.
  auto before = [](const Giver& a, const Giver& b) {
    if (a.slot->raised[a.phase] != b.slot->raised[b.phase]) return a.slot->raised[a.phase] < b.slot->raised[b.phase];
    if (a.slot != b.slot) return a.slot > b.slot;
    return a.phase > b.phase;
  };
  std::priority_queue<Giver, std::vector<Giver>, decltype(before)> queue(before);
  for (const Giver& g : givers) {
    if (canGive(*g.slot, g.phase)) queue.push(g);
  }
  double taken = 0;
  while (taken < excess && !queue.empty()) {
    const Giver g = queue.top();
    queue.pop();
    g.slot->cents[g.phase] -= 1;
    g.slot->raised[g.phase] -= 1;
    g.slot->given += 1;
    taken += 1;
    if (canGive(*g.slot, g.phase)) queue.push(g);
  }
  return taken;
}

// Nothing can give a hundredth more without falling below its floor: the
// devices last in the tree give back everything, on all their phases, until
// `sum` (the site phases below the node) holds `limit` on `phase`.
void giveWay(const GraphIndex& index, const std::vector<Giver>& givers, PhaseValues& sum, int phase, double limit) {
  for (auto g = givers.rbegin(); g != givers.rend() && sum[phase] > limit; ++g) {
    Slot& slot = *g->slot;
    if (slot.cents[g->phase] == 0) continue;
    const PhaseValues back = index.Limits(slot.position).OnSite(slot.cents);
    for (int s = 0; s < 3; ++s) sum[s] -= back[s];
    slot.given += slot.cents[0] + slot.cents[1] + slot.cents[2];
    slot.cents = {};
  }
}

}  // namespace

TargetStates ToTargets(const DeviceGraph& graph, const CurrentOf& currentOf, Rounding rounding) {
  const auto index = IndexOf(graph);
  std::vector<const Current*> currents(index->Size());
  for (size_t p = 0; p < index->Size(); ++p) currents[p] = currentOf(index->Node(p));
  return ToTargets(*index, currents, rounding);
}

TargetStates ToTargets(const GraphIndex& index, std::span<const Current* const> currents, Rounding rounding,
                       std::span<const PhaseValues> taken) {
  // Down, a current that arithmetic left a trifle below a whole hundredth
  // is that hundredth: 6 A come out of a sum of shares as 5.999999999999,
  // and a charger at its minimum must not fall below it.
  auto toCents = [rounding](double amperes) {
    return rounding == Rounding::Nearest ? std::round(amperes * 100) : std::floor(amperes * 100 + kNoise * 100);
  };

  // A subtree is a run of the pre-order.
  const std::vector<size_t>& nodes = index.Tree().Node;
  const std::vector<size_t>& parentOf = index.Tree().Parent;
  const std::vector<size_t>& subtreeEnd = index.Tree().End;

  // Slots in tree order, which also breaks ties when giving back.
  std::vector<Slot> slots;
  slots.reserve(nodes.size());
  std::vector<Slot*> slotAt(nodes.size(), nullptr);
  for (const size_t node : nodes) {
    const Current* c = currents[node];
    if (c == nullptr) continue;
    Slot s{.position = node, .total = c->Total};
    const PhaseValues phases = Phases(*c);
    const NodeLimits& limits = index.Limits(node);
    for (int x = 0; x < 3; ++x) {
      s.cents[x] = toCents(phases[x]);
      s.raised[x] = s.cents[x] - phases[x] * 100;
      s.least[x] = ceilCents(limits.Charges(x) ? limits.ChargingFloor : limits.Floor[x]);
    }
    slots.push_back(s);
  }
  for (size_t i = 0, k = 0; i < nodes.size(); ++i) {
    if (k < slots.size() && slots[k].position == nodes[i]) slotAt[i] = &slots[k++];
  }

  // A device's own maximum, on its own phases.
  for (Slot& s : slots) {
    const NodeLimits& limits = index.Limits(s.position);
    for (int x = 0; x < 3; ++x) {
      if (!limits.HasMax[x]) continue;
      const double limit = floorCents(limits.Max[x]);
      if (s.cents[x] > limit) {
        s.given += s.cents[x] - limit;
        s.cents[x] = limit;
      }
      // Never above it, not even by floating-point noise.
      while (s.cents[x] > 0 && s.cents[x] / 100 > limits.Max[x]) {
        s.cents[x] -= 1;
        s.given += 1;
      }
    }
  }

  // Every node's maximum over everything below it on the site phases,
  // deepest nodes first. A leaf has nothing below it to hold back.
  std::vector<PhaseValues> below(nodes.size(), PhaseValues{});
  std::vector<Giver> givers;
  for (size_t i = nodes.size(); i-- > 0;) {
    const bool leaf = subtreeEnd[i] == i + 1;
    const NodeLimits& limits = index.Limits(nodes[i]);
    if (!leaf && limits.AnyMax()) {
      for (int s = 0; s < 3; ++s) {
        if (!limits.HasMax[s]) continue;
        const double held = taken.empty() ? 0.0 : taken[nodes[i]][s];
        const double limit = std::max(0.0, floorCents(limits.Max[s] - held));
        if (below[i][s] <= limit) continue;
        givers.clear();
        for (size_t j = i + 1; j < subtreeEnd[i]; ++j) {
          if (slotAt[j] == nullptr) continue;
          const NodeLimits& own = index.Limits(nodes[j]);
          for (int x = 0; x < 3; ++x) {
            if (own.Site[x] == s) givers.push_back(Giver{slotAt[j], x});
          }
        }
        below[i][s] -= giveBack(givers, below[i][s] - limit);
        if (below[i][s] > limit) giveWay(index, givers, below[i], s, limit);
      }
    }
    if (parentOf[i] != kNoNode) {
      PhaseValues& up = below[parentOf[i]];
      for (int s = 0; s < 3; ++s) up[s] += below[i][s];
      if (slotAt[i] != nullptr) {
        const PhaseValues own = index.Limits(nodes[i]).OnSite(slotAt[i]->cents);
        for (int s = 0; s < 3; ++s) up[s] += own[s];
      }
    }
  }

  // A car draws one current on every phase it uses, the smallest its
  // charger's limits allow, and many chargers take a single current for all
  // their phases, derived from the total. Phases a fuse cut to less than the
  // others are therefore the device's current on all of them: a charger with
  // {7.41, 6.41, 7.71} takes 6.41 on each, and its total says so. Only
  // lowering, this keeps every fuse.
  for (Slot& s : slots) {
    const NodeLimits& limits = index.Limits(s.position);
    double pilot = std::numeric_limits<double>::infinity();
    int used = 0;
    for (int x = 0; x < 3; ++x) {
      if (limits.RestMaximum(x) > 0) {
        pilot = std::min(pilot, s.cents[x]);
        ++used;
      }
    }
    if (used < 2) continue;
    for (int x = 0; x < 3; ++x) {
      if (limits.RestMaximum(x) > 0 && s.cents[x] > pilot) {
        s.given += s.cents[x] - pilot;
        s.cents[x] = pilot;
      }
    }
  }

  // A car cannot charge with less than its floor: a charger whose current
  // on the phases it charges on fell short of it gets nothing on any phase,
  // and a phase it does not charge on keeps only a current that reaches the
  // phase's floor. Only lowering, this keeps every fuse.
  for (Slot& s : slots) {
    const NodeLimits& limits = index.Limits(s.position);
    bool fallsShort = false;
    for (int x = 0; x < 3; ++x) {
      fallsShort = fallsShort || (limits.Charges(x) && s.cents[x] > 0 && s.cents[x] < s.least[x]);
    }
    for (int x = 0; x < 3; ++x) {
      if (s.cents[x] > 0 && (fallsShort || s.cents[x] < s.least[x])) {
        s.given += s.cents[x];
        s.cents[x] = 0;
      }
    }
  }

  // Emitted in the order of the positions, which is the order of the ids, so
  // each target goes to the end of the result.
  std::vector<const Slot*> slotOf(index.Size(), nullptr);
  for (const Slot& s : slots) slotOf[s.position] = &s;
  TargetStates targets;
  targets.reserve(slots.size());
  for (size_t p = 0; p < index.Size(); ++p) {
    if (slotOf[p] == nullptr) continue;
    const Slot& s = *slotOf[p];
    // A device that gave something back draws no more in total than its phases now allow.
    double total = toCents(s.total);
    if (s.given > 0) total = std::min(total, s.cents[0] + s.cents[1] + s.cents[2]);
    targets.insert_or_assign(index.Node(p).ID, TargetDeviceState{.CurrentPhase1 = s.cents[0] / 100,
                                                                 .CurrentPhase2 = s.cents[1] / 100,
                                                                 .CurrentPhase3 = s.cents[2] / 100,
                                                                 .CurrentTotal = total / 100});
  }
  return targets;
}

std::optional<PhaseValues> MinimumIncrease(const NodeLimits& limits, const PhaseValues& minimum,
                                           const PhaseValues& now, const PhaseValues& room) {
  PhaseValues delta{};
  for (int x = 0; x < 3; ++x) delta[x] = minimum[x] - now[x];
  const PhaseValues onSite = limits.OnSite(delta);
  for (int s = 0; s < 3; ++s) {
    if (onSite[s] > room[s] + kNoise) return std::nullopt;
  }
  return delta;
}

}  // namespace loadwarden::strategy
