// The order of a cycle's writes and the reckoning of what cars may still
// draw, on the replaceable clock's timestamps: the plan alone, and a
// property run over random sites, targets, write failures and timings that
// checks every fuse against what a real car may draw at every moment.
#include "service/wireledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "core/graph.h"
#include "strategy/graphdata.h"

namespace loadwarden::service {
namespace {

using namespace std::chrono_literals;

const Timestamp kStart = Timestamp::fromUnix(1'800'000'000, 0);

TargetDeviceState target(double l1, double l2, double l3) { return {l1, l2, l3, l1 + l2 + l3}; }

PhaseValues phases(const TargetStates& targets, const std::string& id) {
  const auto it = targets.find(id);
  EXPECT_NE(it, targets.end()) << id;
  return it == targets.end() ? PhaseValues{-1, -1, -1} : PhasesOf(it->second);
}

// A 32 A fuse (the grid connection) with chargers a and b under it, 32 A each.
struct TwoChargers {
  TwoChargers() {
    DeviceConfigurationMap devices{
        {"grid", DeviceConfiguration{.DriverType = "BREAKER", .MaxCurrentPhase1 = 32, .MaxCurrentPhase2 = 32,
                                     .MaxCurrentPhase3 = 32}},
        {"a", DeviceConfiguration{.DriverType = "TEST", .ParentDeviceId = "grid", .MaxCurrentPhase1 = 32,
                                  .MaxCurrentPhase2 = 32, .MaxCurrentPhase3 = 32,
                                  .MinCurrentPhase1 = 6, .MinCurrentPhase2 = 6, .MinCurrentPhase3 = 6}},
        {"b", DeviceConfiguration{.DriverType = "TEST", .ParentDeviceId = "grid", .MaxCurrentPhase1 = 32,
                                  .MaxCurrentPhase2 = 32, .MaxCurrentPhase3 = 32}},
    };
    graph = MakeDeviceGraph(devices, "grid");
    index = strategy::IndexOf(*graph);
    uncontrolled.assign(index->Size(), PhaseValues{});
  }
  // Both chargers known at 16 A, written long enough ago that no car follows anything older.
  void knownAt16() {
    ledger.Record("a", {16, 16, 16}, true, kStart.add(-1h));
    ledger.Record("b", {16, 16, 16}, true, kStart.add(-1h));
  }
  WritePlan plan(const TargetStates& targets) const { return WritePlan(*index, uncontrolled, targets, ledger); }
  size_t position(const std::string& id) const { return index->Find(*graph->GetDevice(id)); }

  std::shared_ptr<DeviceGraph> graph;
  std::shared_ptr<const strategy::GraphIndex> index;
  std::vector<PhaseValues> uncontrolled;
  WireLedger ledger;
};

TEST(WritePlan, LowersGoFirstAndARaiseWaitsUntilTheCarsHaveFollowed) {
  TwoChargers site;
  site.knownAt16();
  const WritePlan plan = site.plan({{"a", target(8, 8, 8)}, {"b", target(24, 24, 24)}});
  ASSERT_EQ(plan.First().size(), 1u);
  EXPECT_EQ(phases(plan.First(), "a"), (PhaseValues{8, 8, 8}));

  site.ledger.Record("a", {8, 8, 8}, true, kStart);
  // a's car may draw 16 A for another 5 s: b keeps what it has.
  EXPECT_EQ(phases(plan.Second(site.ledger, kStart.add(4s)), "b"), (PhaseValues{16, 16, 16}));
  // Once it must have followed, b takes the room.
  EXPECT_EQ(phases(plan.Second(site.ledger, kStart.add(5s)), "b"), (PhaseValues{24, 24, 24}));
}

TEST(WritePlan, AFailedLoweringKeepsTheChargerAtItsOldLimit) {
  TwoChargers site;
  site.knownAt16();
  const WritePlan plan = site.plan({{"a", target(8, 8, 8)}, {"b", target(24, 24, 24)}});
  site.ledger.Record("a", {8, 8, 8}, false, kStart);
  EXPECT_EQ(site.ledger.InForce("a"), (PhaseValues{16, 16, 16}));
  EXPECT_EQ(phases(plan.Second(site.ledger, kStart.add(1h)), "b"), (PhaseValues{16, 16, 16}));
}

TEST(WritePlan, ARaiseIsCutToTheRoomTheUncontrolledDrawLeaves) {
  TwoChargers site;
  site.knownAt16();
  site.uncontrolled[site.index->Root()] = {4, 0, 10};
  // The strategy would not give this much; the plan holds anyway.
  const WritePlan plan = site.plan({{"a", target(16, 16, 16)}, {"b", target(20, 20, 20)}});
  EXPECT_EQ(phases(plan.First(), "a"), (PhaseValues{16, 16, 16}));
  site.ledger.Record("a", {16, 16, 16}, true, kStart);
  // Room left: 32 - 4 - 16 = 12 on L1, 16 on L2, 6 on L3; b holds 16 already.
  EXPECT_EQ(phases(plan.Second(site.ledger, kStart), "b"), (PhaseValues{16, 16, 16}));
  site.uncontrolled[site.index->Root()] = {0, 0, 0};
  const WritePlan roomy = site.plan({{"a", target(10, 10, 10)}, {"b", target(20, 20, 20)}});
  site.ledger.Record("a", {10, 10, 10}, true, kStart.add(1h));
  EXPECT_EQ(phases(roomy.Second(site.ledger, kStart.add(1h + 5s)), "b"), (PhaseValues{20, 20, 20}));
}

TEST(WritePlan, ARaiseThatCannotReachWhatACarNeedsWaits) {
  TwoChargers site;
  site.ledger.Record("a", {0, 0, 0}, true, kStart.add(-1h));
  site.ledger.Record("b", {30, 30, 30}, true, kStart.add(-1h));
  // a wants 6 A, but only 2 A are free while b's car may still draw 30.
  const WritePlan plan = site.plan({{"a", target(6, 6, 6)}, {"b", target(26, 26, 26)}});
  site.ledger.Record("b", {26, 26, 26}, true, kStart);
  EXPECT_EQ(phases(plan.Second(site.ledger, kStart.add(1s)), "a"), (PhaseValues{0, 0, 0}));
  EXPECT_EQ(phases(plan.Second(site.ledger, kStart.add(5s)), "a"), (PhaseValues{6, 6, 6}));
}

TEST(WritePlan, AChangeThatLowersOnePhaseAndRaisesAnotherLowersFirst) {
  TwoChargers site;
  site.ledger.Record("a", {16, 0, 0}, true, kStart.add(-1h));
  site.ledger.Record("b", {16, 16, 16}, true, kStart.add(-1h));
  const WritePlan plan = site.plan({{"a", target(0, 16, 0)}});
  EXPECT_EQ(phases(plan.First(), "a"), (PhaseValues{0, 0, 0}));
  site.ledger.Record("a", {0, 0, 0}, true, kStart);
  EXPECT_EQ(phases(plan.Second(site.ledger, kStart), "a"), (PhaseValues{0, 16, 0}));
}

TEST(WritePlan, AfterAStartAChargerIsToldNoMoreThanItsCarDrawsUntilItsLimitIsKnown) {
  TwoChargers site;
  // Nothing is known of what they hold; a's car draws 10 A, b has none.
  std::vector<double> drawing(site.index->Size(), 0.0);
  drawing[site.position("a")] = 10;
  const TargetStates targets{{"a", target(16, 16, 16)}, {"b", target(16, 16, 16)}};
  const WritePlan first(*site.index, site.uncontrolled, targets, site.ledger, drawing);
  EXPECT_EQ(phases(first.First(), "a"), (PhaseValues{10, 10, 10}));
  EXPECT_EQ(phases(first.First(), "b"), (PhaseValues{0, 0, 0}));
  site.ledger.Record("a", {10, 10, 10}, true, kStart);
  site.ledger.Record("b", {0, 0, 0}, true, kStart);
  // Each may still draw up to its maximum (32 A) until its car has followed: nothing rises.
  EXPECT_EQ(site.ledger.Reckoned("a", kStart.add(4s)), std::nullopt);
  const TargetStates early = first.Second(site.ledger, kStart.add(4s));
  EXPECT_EQ(phases(early, "a"), (PhaseValues{10, 10, 10}));
  EXPECT_EQ(phases(early, "b"), (PhaseValues{0, 0, 0}));
  EXPECT_EQ(site.ledger.Reckoned("a", kStart.add(5s)), (PhaseValues{10, 10, 10}));
  const TargetStates later = first.Second(site.ledger, kStart.add(5s));
  EXPECT_EQ(phases(later, "a"), (PhaseValues{16, 16, 16}));
  EXPECT_EQ(phases(later, "b"), (PhaseValues{16, 16, 16}));
}

TEST(WritePlan, AChargerThatNeverTookAWriteCountsAtItsMaximum) {
  TwoChargers site;
  site.ledger.Record("a", {10, 10, 10}, true, kStart.add(-1h));
  site.ledger.Record("b", {16, 16, 16}, false, kStart.add(-1h));
  EXPECT_EQ(site.ledger.InForce("b"), std::nullopt);
  EXPECT_EQ(WritePlan::Assumed(*site.index, site.position("b")), (PhaseValues{32, 32, 32}));
  const WritePlan plan = site.plan({{"a", target(16, 16, 16)}, {"b", target(16, 16, 16)}});
  EXPECT_EQ(phases(plan.First(), "b"), (PhaseValues{0, 0, 0}));
  site.ledger.Record("b", {0, 0, 0}, false, kStart);
  // b may draw 32 A: the fuse is full, a keeps its 10 A and b is told nothing more.
  const TargetStates second = plan.Second(site.ledger, kStart.add(1h));
  EXPECT_EQ(phases(second, "a"), (PhaseValues{10, 10, 10}));
  EXPECT_EQ(phases(second, "b"), (PhaseValues{0, 0, 0}));
}

TEST(WireLedger, AFailedRaiseMayHaveLanded) {
  WireLedger ledger;
  ledger.Record("c", {10, 10, 10}, true, kStart);
  ledger.Record("c", {16, 6, 10}, false, kStart.add(1s));
  EXPECT_EQ(ledger.InForce("c"), (PhaseValues{16, 10, 10}));
  ledger.Record("c", {8, 8, 8}, true, kStart.add(2s));
  EXPECT_EQ(ledger.Reckoned("c", kStart.add(6s)), (PhaseValues{16, 10, 10}));
  EXPECT_EQ(ledger.Reckoned("c", kStart.add(7s)), (PhaseValues{8, 8, 8}));
  ledger.Keep([](const std::string&) { return false; });
  EXPECT_FALSE(ledger.Has("c"));
}

// ---- Property: random sites, targets, failures and timings -----------------

struct Fuse {
  std::string id;
  std::string parent;  // empty: the grid connection
  PhaseValues max;
  PhaseValues uncontrolled;
};

struct Charger {
  std::string id;
  std::string parent;
  PhaseMapping wiring;
  PhaseValues max;  // on its own phases
};

// Every limit a charger's car may be following: from when its write
// started until a later write that succeeded has ended and the response
// time has passed (a failed write may have landed or not).
struct Candidate {
  PhaseValues limits;
  Timestamp from;
  std::optional<Timestamp> until;
};

class RandomWire {
 public:
  explicit RandomWire(uint64_t seed) : rng_(seed) {}

  void Run() {
    makeSite();
    Timestamp t = kStart;
    // Before the start the chargers hold limits of an earlier run, which fit.
    const std::map<std::string, PhaseValues> before = fitting();
    for (const Charger& c : chargers_) truth_[c.id].push_back({before.at(c.id), kStart.add(-1h), std::nullopt});
    // A car draws one current on every phase it uses, at most its limit on each.
    for (const Charger& c : chargers_) {
      double least = std::numeric_limits<double>::infinity();
      for (int x = 0; x < 3; ++x) {
        if (c.max[x] > 0) least = std::min(least, before.at(c.id)[x]);
      }
      drawing_[c.id] = least * between(0, 100) / 100.0;
    }
    for (int cycle = 0; cycle < 60; ++cycle) {
      const std::map<std::string, PhaseValues> targets = fitting();
      TargetStates asked;
      for (const auto& [id, v] : targets) asked.insert_or_assign(id, target(v[0], v[1], v[2]));
      std::vector<double> drawing(index_->Size(), 0.0);
      for (const Charger& c : chargers_) drawing[index_->Find(*graph_->GetDevice(c.id))] = drawing_.at(c.id);
      const WritePlan plan(*index_, uncontrolled_, asked, ledger_, drawing);
      const Timestamp afterFirst = round(plan.First(), t);
      const Timestamp afterSecond = round(plan.Second(ledger_, afterFirst), afterFirst);
      const Timestamp next = t.add(std::chrono::milliseconds(between(500, 10000)));
      t = next.before(afterSecond) ? afterSecond : next;
    }
    check();
  }

  std::string failure;

 private:
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  void makeSite() {
    fuses_.push_back({"grid", "", {double(between(16, 63)), double(between(16, 63)), double(between(16, 63))},
                      {double(between(0, 10)), double(between(0, 10)), double(between(0, 10))}});
    const int subs = between(0, 2);
    for (int i = 0; i < subs; ++i) {
      fuses_.push_back({fmt::format("sub{}", i), "grid",
                        {double(between(10, 40)), double(between(10, 40)), double(between(10, 40))},
                        {double(between(0, 5)), 0, double(between(0, 5))}});
    }
    const int n = between(2, 6);
    for (int i = 0; i < n; ++i) {
      Charger c{fmt::format("c{}", i), fuses_[static_cast<size_t>(between(0, subs))].id, {}, {}};
      if (chance(0.3)) {
        c.wiring = PhaseMapping{.L1 = between(1, 3)};  // single-phase, on some site phase
        c.max = {double(between(6, 32)), 0, 0};
      } else {
        const int shift = between(0, 2);
        c.wiring = PhaseMapping{.L1 = 1 + shift % 3, .L2 = 1 + (shift + 1) % 3, .L3 = 1 + (shift + 2) % 3};
        const double m = between(6, 32);
        c.max = {m, m, m};
      }
      chargers_.push_back(c);
    }
    DeviceConfigurationMap devices;
    for (const Fuse& f : fuses_) {
      DeviceConfiguration d{.DriverType = "BREAKER", .MaxCurrentPhase1 = f.max[0], .MaxCurrentPhase2 = f.max[1],
                            .MaxCurrentPhase3 = f.max[2]};
      if (!f.parent.empty()) d.ParentDeviceId = f.parent;
      devices.emplace(f.id, d);
    }
    for (const Charger& c : chargers_) {
      DeviceConfiguration d{.DriverType = "TEST", .ParentDeviceId = c.parent};
      d.PhaseMapping = c.wiring;
      d.MaxCurrentPhase1 = c.max[0];
      if (c.max[1] > 0) d.MaxCurrentPhase2 = c.max[1];
      if (c.max[2] > 0) d.MaxCurrentPhase3 = c.max[2];
      devices.emplace(c.id, d);
    }
    graph_ = MakeDeviceGraph(devices, "grid");
    index_ = strategy::IndexOf(*graph_);
    uncontrolled_.assign(index_->Size(), PhaseValues{});
    for (const Fuse& f : fuses_) uncontrolled_[index_->Find(*graph_->GetDevice(f.id))] = f.uncontrolled;
  }

  // The fuses a device's current flows through.
  std::vector<const Fuse*> above(const std::string& parent) const {
    std::vector<const Fuse*> out;
    for (std::string id = parent; !id.empty();) {
      const auto it = std::ranges::find(fuses_, id, &Fuse::id);
      out.push_back(&*it);
      id = it->parent;
    }
    return out;
  }

  bool under(const Charger& c, const Fuse& f) const {
    const std::vector<const Fuse*> fuses = above(c.parent);
    return std::ranges::find(fuses, &f) != fuses.end();
  }

  PhaseValues onSite(const Charger& c, const PhaseValues& own) const {
    PhaseValues site{};
    for (int x = 0; x < 3; ++x) site[c.wiring.LoadedSitePhase(x + 1) - 1] += own[x];
    return site;
  }

  // Random targets as a strategy gives them: within every charger's and
  // fuse's maximum with the uncontrolled draw, 0 or at least 6 A.
  std::map<std::string, PhaseValues> fitting() {
    std::map<std::string, PhaseValues> t;
    for (const Charger& c : chargers_) {
      const double share = chance(0.2) ? 0.0 : between(0, 100) / 100.0;
      for (int x = 0; x < 3; ++x) t[c.id][x] = std::floor(c.max[x] * share);
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (const Fuse& f : fuses_) {
        for (int s = 0; s < 3; ++s) {
          double sum = f.uncontrolled[s];
          for (const Charger& c : chargers_) {
            if (under(c, f)) sum += onSite(c, t[c.id])[s];
          }
          if (sum <= f.max[s] + 1e-9) continue;
          changed = true;
          for (const Charger& c : chargers_) {
            if (!under(c, f)) continue;
            for (int x = 0; x < 3; ++x) {
              if (c.wiring.LoadedSitePhase(x + 1) - 1 == s && t[c.id][x] > 0) t[c.id][x] = std::floor(t[c.id][x] / 2);
            }
          }
        }
      }
    }
    for (auto& [id, v] : t) {
      for (double& x : v) x = x < 6 ? 0 : x;
    }
    return t;
  }

  // Writes one round's targets side by side from `start`; returns when the last ended.
  Timestamp round(const TargetStates& targets, Timestamp start) {
    Timestamp last = start;
    for (const auto& [id, target] : targets) {
      const Timestamp from = start.add(std::chrono::milliseconds(between(0, 200)));
      const Timestamp end = from.add(std::chrono::milliseconds(between(0, 3000)));
      const bool ok = chance(0.8);
      const PhaseValues limits = PhasesOf(target);
      std::vector<Candidate>& candidates = truth_[id];
      if (ok) {
        for (Candidate& c : candidates) {
          if (!c.until) c.until = end.add(kCarResponseTime);
        }
      }
      candidates.push_back({limits, from, std::nullopt});
      starts_.push_back(from);
      ledger_.Record(id, limits, ok, end);
      if (last.before(end)) last = end;
    }
    return last;
  }

  void check() {
    for (const Timestamp& t : starts_) {
      for (const Fuse& f : fuses_) {
        PhaseValues sum = f.uncontrolled;
        for (const Charger& c : chargers_) {
          if (!under(c, f)) continue;
          PhaseValues highest{};
          for (const Candidate& k : truth_[c.id]) {
            if (!t.before(k.from) && (!k.until || t.before(*k.until))) {
              for (int x = 0; x < 3; ++x) highest[x] = std::max(highest[x], k.limits[x]);
            }
          }
          const PhaseValues load = onSite(c, highest);
          for (int s = 0; s < 3; ++s) sum[s] += load[s];
        }
        for (int s = 0; s < 3; ++s) {
          if (sum[s] > f.max[s] + 1e-6 && failure.empty()) {
            failure = fmt::format("{} carries {} A of {} on site phase {} at {} s", f.id, sum[s], f.max[s], s + 1,
                                  t.since(kStart).count() / 1e9);
          }
        }
      }
    }
  }

  std::mt19937_64 rng_;
  std::vector<Fuse> fuses_;
  std::vector<Charger> chargers_;
  std::shared_ptr<DeviceGraph> graph_;
  std::shared_ptr<const strategy::GraphIndex> index_;
  std::vector<PhaseValues> uncontrolled_;
  WireLedger ledger_;
  std::map<std::string, std::vector<Candidate>> truth_;
  std::vector<Timestamp> starts_;
  std::map<std::string, double> drawing_;  // what each car drew at the start
};

TEST(WritePlanProperty, NoFuseEverCarriesMoreThanItsMaximumOnTheWire) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    RandomWire wire(seed);
    wire.Run();
    ASSERT_EQ(wire.failure, "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace loadwarden::service
