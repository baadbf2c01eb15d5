#include "strategy/limits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

namespace loadwarden::strategy {

namespace {

constexpr double kUnlimited = std::numeric_limits<double>::infinity();

bool hasMaximum(const DeviceConfiguration& c) {
  return c.MaxCurrentPhase1 || c.MaxCurrentPhase2 || c.MaxCurrentPhase3;
}

const std::optional<double>& rawMaximum(const DeviceConfiguration& c, int phase) {
  return phase == 0 ? c.MaxCurrentPhase1 : phase == 1 ? c.MaxCurrentPhase2 : c.MaxCurrentPhase3;
}

}  // namespace

PhaseValues Headroom::Room(const Device& parent) const {
  PhaseValues room{kUnlimited, kUnlimited, kUnlimited};
  for (const Device* node = &parent; node != nullptr; node = node->Parent) {
    if (hasMaximum(node->Config)) {
      const auto maxima = PhaseMaximums(node->Config);
      const auto it = used_.find(node);
      for (int x = 0; x < 3; ++x) {
        if (!maxima[x]) continue;
        const double used = it != used_.end() ? it->second[x] : 0;
        room[x] = std::min(room[x], std::max(0.0, *maxima[x] - used));
      }
    }
    // Above the root is nothing the strategies distribute through.
    if (node == root_) break;
  }
  return room;
}

void Headroom::Use(const Device& parent, const PhaseValues& delta) {
  for (const Device* node = &parent; node != nullptr; node = node->Parent) {
    if (hasMaximum(node->Config)) {
      PhaseValues& used = used_[node];
      for (int x = 0; x < 3; ++x) used[x] += delta[x];
    }
    if (node == root_) break;
  }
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
  double given = 0;      // hundredths given back over all phases
};

double floorCents(double amperes) {
  // A limit like 0.29 A is 28.999999999999996 hundredths in floating point;
  // whether a sum of targets really fits is checked against the limit itself.
  return std::floor(amperes * 100 + 1e-6);
}

// Takes one hundredth at a time from the phase x of the slots that rounding
// raised most (the earlier in the tree on a tie), until `excess` hundredths
// are back or nothing is left to take. Returns how many were taken.
double giveBack(std::vector<Slot*> slots, int x, double excess) {
  // Slots live in one vector in tree order, so their addresses order them.
  auto before = [x](const Slot* a, const Slot* b) {
    if (a->raised[x] != b->raised[x]) return a->raised[x] < b->raised[x];
    return a > b;
  };
  std::priority_queue<Slot*, std::vector<Slot*>, decltype(before)> queue(before);
  for (Slot* s : slots) {
    if (s->cents[x] > 0) queue.push(s);
  }
  double taken = 0;
  while (taken < excess && !queue.empty()) {
    Slot* s = queue.top();
    queue.pop();
    s->cents[x] -= 1;
    s->raised[x] -= 1;
    s->given += 1;
    taken += 1;
    if (s->cents[x] > 0) queue.push(s);
  }
  return taken;
}

}  // namespace

TargetStates ToTargets(const DeviceGraph& graph, const CurrentOf& currentOf, Rounding rounding) {
  const auto index = IndexOf(graph);
  std::vector<const Current*> currents(index->Size());
  for (size_t p = 0; p < index->Size(); ++p) currents[p] = currentOf(index->Node(p));
  return ToTargets(*index, currents, rounding);
}

TargetStates ToTargets(const GraphIndex& index, std::span<const Current* const> currents, Rounding rounding) {
  auto toCents = [rounding](double amperes) {
    return rounding == Rounding::Nearest ? std::round(amperes * 100) : std::floor(amperes * 100);
  };

  // A subtree is a run of the pre-order, and a node's children are found by
  // jumping from one subtree to the next.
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
    for (int x = 0; x < 3; ++x) {
      s.cents[x] = toCents(phases[x]);
      s.raised[x] = s.cents[x] - phases[x] * 100;
    }
    slots.push_back(s);
  }
  for (size_t i = 0, k = 0; i < nodes.size(); ++i) {
    if (k < slots.size() && slots[k].position == nodes[i]) slotAt[i] = &slots[k++];
  }

  // A device's own maximum.
  for (Slot& s : slots) {
    const NodeLimits& limits = index.Limits(s.position);
    for (int x = 0; x < 3; ++x) {
      if (!limits.HasMax[x]) continue;
      const double maximum = limits.Max[x];
      const double limit = floorCents(maximum);
      if (s.cents[x] > limit) {
        s.given += s.cents[x] - limit;
        s.cents[x] = limit;
      }
      while (s.cents[x] > 0 && s.cents[x] / 100 > maximum) {
        s.cents[x] -= 1;
        s.given += 1;
      }
    }
  }

  // Every node's maximum over everything below it, deepest nodes first. A
  // leaf has nothing below it to hold back.
  std::vector<PhaseValues> below(nodes.size(), PhaseValues{});
  for (size_t i = nodes.size(); i-- > 0;) {
    const Device& node = index.Node(nodes[i]);
    const bool leaf = subtreeEnd[i] == i + 1;
    const NodeLimits& limits = index.Limits(nodes[i]);
    if (!leaf && limits.AnyMax()) {
      for (int x = 0; x < 3; ++x) {
        if (!limits.HasMax[x]) continue;
        const double limit = floorCents(limits.Max[x]);
        if (below[i][x] > limit) {
          std::vector<Slot*> inside;
          for (size_t j = i + 1; j < subtreeEnd[i]; ++j) {
            if (slotAt[j] != nullptr) inside.push_back(slotAt[j]);
          }
          below[i][x] -= giveBack(std::move(inside), x, below[i][x] - limit);
        }
        // The control cycle adds the targets of the direct children in their
        // order and compares the sum with the configured maximum as it is.
        const double configured = *rawMaximum(node.Config, x);
        for (;;) {
          double sum = 0;
          std::vector<Slot*> direct;
          for (size_t j = i + 1; j < subtreeEnd[i]; j = subtreeEnd[j]) {
            if (slotAt[j] == nullptr) continue;
            sum += slotAt[j]->cents[x] / 100;
            direct.push_back(slotAt[j]);
          }
          if (!(sum > configured)) break;
          if (giveBack(std::move(direct), x, 1) == 0) break;
          below[i][x] -= 1;
        }
      }
    }
    if (parentOf[i] != kNoNode) {
      PhaseValues& up = below[parentOf[i]];
      for (int x = 0; x < 3; ++x) up[x] += below[i][x] + (slotAt[i] != nullptr ? slotAt[i]->cents[x] : 0);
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
  for (int x = 0; x < 3; ++x) {
    delta[x] = minimum[x] - now[x];
    if ((limits.HasMax[x] && minimum[x] > limits.Max[x]) || delta[x] > room[x] + kNoise) return std::nullopt;
  }
  return delta;
}

}  // namespace loadwarden::strategy
