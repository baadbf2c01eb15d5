// Properties of both distributing strategies over thousands of random sites.
// Every site comes from a seed; a failure names it, and the site is printed.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/codec.h"
#include "core/taskpool.h"
#include "service/service.h"
#include "strategy/dynamicchargemode/dynamicchargemode.h"
#include "strategy/equaldistribution/equaldistribution.h"
#include "strategy/limits.h"
#include "strategy/randomsite.h"

namespace loadwarden::strategy {
namespace {

using namespace testing;

constexpr uint64_t kFirstSeed = 0x10adda7a;
constexpr uint64_t kSites = 2500;

// Besides the fixed sites, every run tries as many new ones, from a seed of
// its own: printed, and taken from LOADWARDEN_SITE_SEED to repeat a run.
uint64_t runSeed() {
  static const uint64_t seed = []() -> uint64_t {
    if (const char* given = std::getenv("LOADWARDEN_SITE_SEED")) return std::strtoull(given, nullptr, 0);
    std::random_device random;
    return (uint64_t{random()} << 32) | uint64_t{random()};
  }();
  return seed;
}

enum class Which { EqualDistribution, DynamicChargeMode };

std::string nameOf(Which which) {
  return which == Which::EqualDistribution ? "EQUAL_DISTRIBUTION" : "DYNAMIC_CHARGE_MODE";
}

struct Outcome {
  std::shared_ptr<DeviceGraph> graph;
  Result<TargetStates> targets;
};

Outcome execute(Which which, const RandomSite& site) {
  static const equaldistribution::Strategy equal;
  static const dynamicchargemode::Strategy dynamic;
  Outcome out{Build(site.nodes), fail("not run")};
  if (which == Which::EqualDistribution) {
    out.targets = equal.Execute(*out.graph, site.grid, RawJson{site.equalDistributionParams}, site.tags);
  } else {
    out.targets = dynamic.Execute(*out.graph, site.grid, RawJson{site.dynamicChargeModeParams}, site.tags);
  }
  return out;
}

// What the chargers of the site may draw together, as the strategy sees it.
double availableTotal(Which which, const RandomSite& site, const GraphData& data) {
  if (which == Which::EqualDistribution) {
    const auto params = json::decode<equaldistribution::Params>(site.equalDistributionParams);
    return GetAvailableCurrent(data, *site.grid, params->GreenEnergyOnly).Total;
  }
  const auto pools = dynamicchargemode::GetAvailableCurrent(data, *site.grid);
  return pools.Grid.Total + pools.Local.Total;
}

bool onHundredths(double v) {
  const double cents = v * 100;
  return std::fabs(cents - std::round(cents)) < 1e-6;
}

// A car charges with no less than 6 A, nor less than its charger's
// configured minimum, and draws one current on all the phases it charges on
// (those wired, with a maximum above 0). So every phase of a charger's target
// is 0 or at least that floor, and the phases it charges on get current
// together or not at all. Returns whether some phase ended at its floor, so
// that the sites are known to put the floors to the test.
bool checkFloors(const std::string& id, const Device& device, const TargetDeviceState& t) {
  const DeviceConfiguration& c = device.Config;
  const double values[3] = {*t.CurrentPhase1, *t.CurrentPhase2, *t.CurrentPhase3};
  const std::optional<double> minima[3] = {c.MinCurrentPhase1, c.MinCurrentPhase2, c.MinCurrentPhase3};
  const std::optional<double> maxima[3] = {c.MaxCurrentPhase1, c.MaxCurrentPhase2, c.MaxCurrentPhase3};
  const Phase wiring[3] = {c.PhaseMapping.L1, c.PhaseMapping.L2, c.PhaseMapping.L3};
  const bool anyWired = std::ranges::any_of(wiring, [](Phase p) { return p >= 1 && p <= 3; });
  bool atFloor = false;
  int charging = 0, withCurrent = 0;
  for (int x = 0; x < 3; ++x) {
    const double floor = std::max(minima[x].value_or(0), 6.0);
    EXPECT_TRUE(values[x] == 0 || values[x] >= floor - 1e-9)
        << id << " phase " << x + 1 << " is " << values[x] << ", below " << floor;
    atFloor = atFloor || (values[x] > 0 && values[x] < floor + 0.005);
    const bool wired = !anyWired || (wiring[x] >= 1 && wiring[x] <= 3);
    if (wired && maxima[x] && *maxima[x] > 0) {
      ++charging;
      withCurrent += values[x] > 0;
    }
  }
  EXPECT_TRUE(withCurrent == 0 || withCurrent == charging)
      << id << " has current on " << withCurrent << " of the " << charging << " phases it charges on: " << t.ToString();
  return atFloor;
}

struct Reached {
  bool maximum = false;  // some node's maximum
  bool floor = false;    // some charger's floor
};

// Checks every property; returns whether some node's maximum and some
// charger's floor were reached, so that the sites are known to put both to
// the test.
Reached checkProperties(Which which, const RandomSite& site, const Outcome& outcome) {
  const DeviceGraph& graph = *outcome.graph;
  const TargetStates& targets = *outcome.targets;
  const auto data = GetGraphData(graph);
  EXPECT_TRUE(data.has_value());
  if (!data) return {};

  // Nodes with a device below them (or themselves) that asks for current.
  std::set<const Device*> demanding;
  for (const size_t position : data->Demanding) {
    const Device* device = &data->Index->Node(position);
    if (!(*PollOf(*data, *device)->State.RequestedCurrent > 0)) continue;
    for (const Device* node = device; node != nullptr && node != graph.Root(); node = node->Parent) {
      demanding.insert(node);
    }
  }

  std::map<const Device*, PhaseValues> below;  // targets of everything below a node
  double siteTotal = 0;
  Reached reached;
  for (const auto& [id, t] : targets) {
    const Device* device = graph.GetDevice(id);
    EXPECT_NE(device, nullptr) << id;
    const std::optional<double> values[4] = {t.CurrentPhase1, t.CurrentPhase2, t.CurrentPhase3, t.CurrentTotal};
    if (device == nullptr || !values[0] || !values[1] || !values[2] || !values[3]) {
      ADD_FAILURE() << id << " has no complete target: " << t.ToString();
      return {};
    }
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(std::isfinite(*values[i]) && *values[i] >= 0) << id << " field " << i << " is " << *values[i];
      EXPECT_TRUE(onHundredths(*values[i])) << id << " field " << i << " is " << *values[i];
    }
    const std::optional<double> maxima[3] = {device->Config.MaxCurrentPhase1, device->Config.MaxCurrentPhase2,
                                             device->Config.MaxCurrentPhase3};
    for (int x = 0; x < 3; ++x) {
      if (maxima[x]) {
        EXPECT_LE(*values[x], std::max(*maxima[x], 0.0)) << id << " phase " << x + 1;
      }
    }
    if (!demanding.contains(device)) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(*values[i], 0) << id << " asks for nothing, field " << i;
    }
    // Every device with a target distributes current: a charger.
    const auto& driver = PollOf(*data, *device)->Driver;
    EXPECT_TRUE(driver && driver->DistributeCurrent()) << id;
    reached.floor = checkFloors(id, *device, t) || reached.floor;
    // On the site phases the device's phases are wired to.
    for (const Device* node = device->Parent; node != nullptr; node = node->Parent) {
      PhaseValues& sum = below[node];
      for (int x = 0; x < 3; ++x) sum[device->Config.PhaseMapping.LoadedSitePhase(x + 1) - 1] += *values[x];
      if (node == graph.Root()) break;
    }
    siteTotal += *t.CurrentTotal;
  }

  // What the devices nobody controls draw below each node under the grid
  // connection (whose share of it the balance already holds).
  std::map<const Device*, PhaseValues> drawn;
  for (const GraphData::Load& load : data->OtherLoads) {
    const Device& device = data->Index->Node(load.Position);
    for (const Device* node = device.Parent; node != nullptr && node != graph.Root(); node = node->Parent) {
      PhaseValues& sum = drawn[node];
      sum[0] += load.OnSite.L1;
      sum[1] += load.OnSite.L2;
      sum[2] += load.OnSite.L3;
    }
  }

  // Every node's maxima hold over everything below it, not only over its
  // direct children, on every site phase, together with the uncontrolled
  // draw below it, and the control cycle's validation passes.
  for (const auto& [node, sum] : below) {
    const std::optional<double> maxima[3] = {node->Config.MaxCurrentPhase1, node->Config.MaxCurrentPhase2,
                                             node->Config.MaxCurrentPhase3};
    const PhaseValues others = drawn.contains(node) ? drawn.at(node) : PhaseValues{};
    for (int x = 0; x < 3; ++x) {
      if (maxima[x]) {
        EXPECT_LE(sum[x], *maxima[x] + 1e-9) << "below " << node->ID << " phase " << x + 1;
        EXPECT_LE(sum[x], std::max(*maxima[x] - others[x], 0.0) + 1e-9)
            << "below " << node->ID << " phase " << x + 1 << " with " << others[x] << " A drawn by others";
        const double load = sum[x] + others[x];
        reached.maximum = reached.maximum || (load > 0 && load > *maxima[x] - 0.011);
      }
    }
  }
  const auto valid = service::validateTargetState(targets, graph);
  EXPECT_TRUE(valid.has_value()) << valid.error().message();

  // Together the chargers get no more than the site has; rounding to the
  // nearest hundredth may add half a hundredth per target.
  const double available = std::max(availableTotal(which, site, *data), 0.0);
  const double rounding = which == Which::EqualDistribution ? 0.005 * static_cast<double>(targets.size()) : 0;
  EXPECT_LE(siteTotal, available + rounding + 1e-6);
  return reached;
}

// The same site under another naming: the graph's map yields the devices in
// another order, every Children list stays in the same order.
void checkOrderIndependence(Which which, uint64_t seed, const RandomSite& site, const TargetStates& targets) {
  const RandomSite renamed = SiteGenerator::Make(seed, ~seed);
  const Outcome other = execute(which, renamed);
  ASSERT_TRUE(other.targets.has_value()) << other.targets.error().message();
  ASSERT_EQ(other.targets->size(), targets.size());
  for (const auto& [id, t] : *other.targets) {
    const std::string& same = site.nodes[renamed.indexOf.at(id)].id;
    ASSERT_TRUE(targets.contains(same)) << same;
    const TargetDeviceState& u = targets.at(same);
    EXPECT_TRUE(t.Equals(u) && t.CurrentTotal == u.CurrentTotal) << same << ": " << t.ToString() << " against "
                                                                  << u.ToString();
  }
}

void checkSites(Which which, uint64_t firstSeed) {
  uint64_t distributing = 0, reachingMaxima = 0, reachingFloors = 0, failed = 0;
  for (uint64_t seed = firstSeed; seed < firstSeed + kSites; ++seed) {
    SCOPED_TRACE(fmt::format("{} site seed {}", nameOf(which), seed));
    const RandomSite site = SiteGenerator::Make(seed, seed);
    const Outcome outcome = execute(which, site);
    if (!site.grid) {
      ASSERT_FALSE(outcome.targets.has_value());
      EXPECT_TRUE(outcome.targets.error().message().ends_with("requires available grid current"));
      ++failed;
      continue;
    }
    ASSERT_TRUE(outcome.targets.has_value()) << outcome.targets.error().message() << "\n" << site.Describe();
    const Reached reached = checkProperties(which, site, outcome);
    reachingMaxima += reached.maximum;
    reachingFloors += reached.floor;
    checkOrderIndependence(which, seed, site, *outcome.targets);
    distributing += std::ranges::any_of(*outcome.targets, [](const auto& e) { return *e.second.CurrentTotal > 0; });
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << site.Describe() << Show(*outcome.targets);
      return;
    }
  }
  // The sites are not degenerate: many give current to somebody, in many
  // the maximum of some node is what stops the distribution, and in many a
  // charger ends at its floor.
  EXPECT_GT(distributing, kSites / 3);
  EXPECT_GT(reachingMaxima, kSites / 10);
  EXPECT_GT(reachingFloors, kSites / 20);
  EXPECT_GT(failed, 0u);
  std::printf("%s: %llu of %llu sites distribute current, %llu reach a node's maximum, %llu a charger's floor\n",
              nameOf(which).c_str(), static_cast<unsigned long long>(distributing),
              static_cast<unsigned long long>(kSites), static_cast<unsigned long long>(reachingMaxima),
              static_cast<unsigned long long>(reachingFloors));
}

TEST(EqualDistributionProperties, RandomSites) { checkSites(Which::EqualDistribution, kFirstSeed); }

TEST(DynamicChargeModeProperties, RandomSites) { checkSites(Which::DynamicChargeMode, kFirstSeed); }

TEST(EqualDistributionProperties, NewRandomSitesEveryRun) {
  std::printf("sites from seed %llu (LOADWARDEN_SITE_SEED repeats them)\n",
              static_cast<unsigned long long>(runSeed()));
  checkSites(Which::EqualDistribution, runSeed());
}

TEST(DynamicChargeModeProperties, NewRandomSitesEveryRun) {
  std::printf("sites from seed %llu (LOADWARDEN_SITE_SEED repeats them)\n",
              static_cast<unsigned long long>(runSeed()));
  checkSites(Which::DynamicChargeMode, runSeed());
}

// The control cycle's check against a plain count: random targets on random
// sites, every node's descendants summed one by one in whole hundredths on
// the site phases they are wired to. Both name the same first node and phase
// that is exceeded, in order of id, or both pass.
TEST(ValidateTargetStateProperties, AgreesWithABruteForceSum) {
  const uint64_t first = runSeed();
  std::printf("sites from seed %llu (LOADWARDEN_SITE_SEED repeats them)\n", static_cast<unsigned long long>(first));
  int failing = 0, passing = 0;
  for (uint64_t seed = first; seed < first + kSites; ++seed) {
    SCOPED_TRACE(fmt::format("site seed {}", seed));
    const RandomSite site = SiteGenerator::Make(seed, seed);
    const auto graph = Build(site.nodes);
    std::mt19937_64 rng(seed);
    auto cents = [&](int hi) { return static_cast<int64_t>(std::uniform_int_distribution<int>(0, hi)(rng)); };

    std::map<std::string, std::array<int64_t, 3>> given;  // in hundredths
    TargetStates targets;
    for (const auto& [id, node] : graph->Devices()) {
      if (cents(2) == 0) continue;
      std::array<int64_t, 3> t{cents(2000), cents(2000), cents(2000)};
      if (cents(4) == 0) t[static_cast<size_t>(cents(2))] = 0;
      given[id] = t;
      targets.insert_or_assign(id, TargetDeviceState{.CurrentPhase1 = static_cast<double>(t[0]) / 100,
                                                     .CurrentPhase2 = static_cast<double>(t[1]) / 100,
                                                     .CurrentPhase3 = static_cast<double>(t[2]) / 100});
    }

    std::string expected;
    for (const auto& [id, node] : graph->Devices()) {
      std::array<int64_t, 3> sum{};
      std::vector<const Device*> pending(node->Children.begin(), node->Children.end());
      while (!pending.empty()) {
        const Device* d = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), d->Children.begin(), d->Children.end());
        const auto it = given.find(d->ID);
        if (it == given.end()) continue;
        for (int x = 0; x < 3; ++x) sum[d->Config.PhaseMapping.LoadedSitePhase(x + 1) - 1] += it->second[x];
      }
      const std::optional<double> maxima[3] = {node->Config.MaxCurrentPhase1, node->Config.MaxCurrentPhase2,
                                               node->Config.MaxCurrentPhase3};
      for (int s = 0; s < 3 && expected.empty(); ++s) {
        if (maxima[s] && sum[s] > std::llround(std::max(*maxima[s], 0.0) * 100)) {
          expected = fmt::format("max current (phase {}) of device '{}' exceeded", s + 1, id);
        }
      }
      if (!expected.empty()) break;
    }

    const auto got = service::validateTargetState(targets, *graph);
    ASSERT_EQ(got ? "" : got.error().message(), expected) << site.Describe();
    ++(expected.empty() ? passing : failing);
  }
  // Both verdicts occur often.
  EXPECT_GT(failing, static_cast<int>(kSites) / 10);
  EXPECT_GT(passing, static_cast<int>(kSites) / 10);
}

// A backend may send a tree thousands of levels deep. A strategy call runs on
// a pool thread with a small stack; nothing along the way may take stack
// space per level.
TEST(DistributionProperties, AChainThousandsOfLevelsDeepFitsAPoolThreadsStack) {
  constexpr int kLevels = 6000;
  std::vector<Node> nodes{Grid(Each(100))};
  for (int i = 1; i < kLevels; ++i) {
    nodes.push_back(SubDistribution(fmt::format("n{:05d}", i), i == 1 ? "grid" : fmt::format("n{:05d}", i - 1),
                                    Each(63)));
  }
  nodes.push_back(StandardCharger("z", fmt::format("n{:05d}", kLevels - 1)));

  TaskPool pool;  // the stack the daemon's tasks have
  std::promise<std::string> done;
  pool.go([&] {
    const auto graph = Build(nodes);
    static const equaldistribution::Strategy equal;
    static const dynamicchargemode::Strategy dynamic;
    const auto e = equal.Execute(*graph, 96, RawJson{"{}"}, {});
    const auto d = dynamic.Execute(*graph, 96, RawJson{R"({"defaultChargeMode": "now"})"}, {});
    std::string out;
    if (!e || !d) {
      out = "failed";
    } else {
      out = e->at("z").ToString() + " " + d->at("z").ToString();
      if (!service::validateTargetState(*e, *graph) || !service::validateTargetState(*d, *graph)) out += " invalid";
    }
    done.set_value(out);
  });
  EXPECT_EQ(done.get_future().get(),
            "{CurrentPhase1: 16, CurrentPhase2: 16, CurrentPhase3: 16} "
            "{CurrentPhase1: 16, CurrentPhase2: 16, CurrentPhase3: 16}");
}

// Cycles overlap, so one strategy object serves several calls at once, each
// with its own graph, parameters and tags: every call gets what it would get
// alone.
TEST(DistributionProperties, OverlappingCallsKeepTheirOwnArguments) {
  static const equaldistribution::Strategy equal;
  static const dynamicchargemode::Strategy dynamic;
  struct Call {
    RandomSite site;
    std::shared_ptr<DeviceGraph> graph;
    TargetStates equal, dynamic;
  };
  std::vector<Call> calls;
  for (uint64_t seed = kFirstSeed; calls.size() < 24; ++seed) {
    RandomSite site = SiteGenerator::Make(seed, seed);
    if (!site.grid) continue;
    auto graph = Build(site.nodes);
    auto e = equal.Execute(*graph, site.grid, RawJson{site.equalDistributionParams}, site.tags);
    auto d = dynamic.Execute(*graph, site.grid, RawJson{site.dynamicChargeModeParams}, site.tags);
    ASSERT_TRUE(e.has_value() && d.has_value());
    calls.push_back(Call{std::move(site), std::move(graph), std::move(*e), std::move(*d)});
  }

  auto same = [](const TargetStates& a, const TargetStates& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, t] : a) {
      const auto it = b.find(id);
      if (it == b.end() || !t.Equals(it->second) || t.CurrentTotal != it->second.CurrentTotal) return false;
    }
    return true;
  };
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (size_t worker = 0; worker < 4; ++worker) {
    threads.emplace_back([&, worker] {
      for (int round = 0; round < 20; ++round) {
        for (size_t k = 0; k < calls.size(); ++k) {
          const Call& c = calls[(k * 7 + worker * 5 + static_cast<size_t>(round)) % calls.size()];
          auto e = equal.Execute(*c.graph, c.site.grid, RawJson{c.site.equalDistributionParams}, c.site.tags);
          auto d = dynamic.Execute(*c.graph, c.site.grid, RawJson{c.site.dynamicChargeModeParams}, c.site.tags);
          if (!e || !d || !same(*e, c.equal) || !same(*d, c.dynamic)) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace loadwarden::strategy
