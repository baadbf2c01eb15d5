// Both distributing strategies on many sites, every bit of every result
// folded into one digest per group of sites and compared with digests
// recorded from a known good build. A rework of the strategies' data
// structures for speed must not move a single target by a single bit, nor
// change what the gauges show; the worked examples and the properties would
// not notice a change in the last bit of a share. Only a change of what the
// strategies decide records them anew, and says so.
//
// The digests assume IEEE double arithmetic as the compiler emits it for
// x86-64 (no fused multiply-add); on another machine they may need recording
// anew from a known good build.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metrics/gauges.h"
#include "strategy/dynamicchargemode/dynamicchargemode.h"
#include "strategy/equaldistribution/equaldistribution.h"
#include "strategy/randomsite.h"

namespace loadwarden::strategy {
namespace {

using namespace testing;

// FNV-1a over everything it is given.
class Digest {
 public:
  void Add(std::string_view text) {
    for (const char c : text) byte(static_cast<uint8_t>(c));
    byte(0);
  }
  void Add(std::optional<double> v) {
    byte(v.has_value());
    if (v) {
      const uint64_t bits = std::bit_cast<uint64_t>(*v);
      for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(bits >> (8 * i)));
    }
  }
  std::string Hex() const { return fmt::format("{:016x}", hash_); }

 private:
  void byte(uint8_t b) {
    hash_ ^= b;
    hash_ *= 0x100000001b3;
  }
  uint64_t hash_ = 0xcbf29ce484222325;
};

std::optional<double> gaugeValue(const metrics::GaugeVec& vec, const prometheus::Labels& labels) {
  if (!vec.family->Has(labels)) return std::nullopt;
  return vec.family->Add(labels).Value();
}

void addTargets(Digest& digest, const Result<TargetStates>& targets) {
  if (!targets) {
    digest.Add("error: " + targets.error().message());
    return;
  }
  for (const auto& [id, t] : *targets) {
    digest.Add(id);
    for (const auto& v : {t.CurrentPhase1, t.CurrentPhase2, t.CurrentPhase3, t.CurrentTotal}) digest.Add(v);
  }
}

void addCurrentGauges(Digest& digest, const metrics::GaugeVec& vec, const std::vector<std::string>& variables) {
  for (const std::string& variable : variables) {
    for (const char* part : {"total", "l1", "l2", "l3"}) {
      digest.Add(gaugeValue(vec, {{"variable", variable}, {"part", part}}));
    }
  }
}

struct Site {
  std::vector<Node> nodes;
  std::optional<double> grid;
  std::string equalDistributionParams;
  std::string dynamicChargeModeParams;
  std::map<std::string, IdTag> tags;
};

// Runs both strategies on the site and adds their targets and gauges.
void addSite(Digest& equalDigest, Digest& dynamicDigest, const Site& site) {
  static const equaldistribution::Strategy equal;
  static const dynamicchargemode::Strategy dynamic;
  static const metrics::GaugeVec equalGauges =
      metrics::NewGaugeVec("strategy_state_equal_distribution", {"variable", "part"});
  static const metrics::GaugeVec dynamicGauges =
      metrics::NewGaugeVec("strategy_state_dynamic_charge_mode", {"variable", "part"});
  static const metrics::GaugeVec deviceGauges =
      metrics::NewGaugeVec("strategy_state_dynamic_charge_mode_device_state", {"id", "name", "part"});

  const auto graph = Build(site.nodes);
  const auto e = equal.Execute(*graph, site.grid, RawJson{site.equalDistributionParams}, site.tags);
  addTargets(equalDigest, e);
  if (e) addCurrentGauges(equalDigest, equalGauges, {"consumed", "consumed_other", "produced_green", "produced_other",
                                                     "available"});

  const auto d = dynamic.Execute(*graph, site.grid, RawJson{site.dynamicChargeModeParams}, site.tags);
  addTargets(dynamicDigest, d);
  if (!d) return;
  addCurrentGauges(dynamicDigest, dynamicGauges, {"consumed", "consumed_other", "produced_green", "produced_other",
                                                  "availableTotal", "availableLocal", "availableGrid"});
  // The series of every device that asks for current was set by this call.
  for (const Node& n : site.nodes) {
    if (!n.requested || !(*n.requested > 0)) continue;
    const std::string name = n.name.empty() ? n.id : n.name;
    dynamicDigest.Add(n.id);
    dynamicDigest.Add(gaugeValue(deviceGauges, {{"id", n.id}, {"name", name}, {"part", "charge_mode"}}));
  }
}

// Larger sites than the property tests build: a few hundred to a few
// thousand chargers under sub-distributions two levels deep, so that the
// rest runs many passes over long lists and many targets meet in groups.
class LargeSite {
 public:
  static Site Make(uint64_t seed, int chargers) {
    LargeSite s(seed);
    return s.build(chargers);
  }

 private:
  explicit LargeSite(uint64_t seed) : rng_(seed) {}

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  T pick(const std::vector<T>& values) {
    return values[static_cast<size_t>(between(0, static_cast<int>(values.size()) - 1))];
  }

  PhaseLimits limits(const std::vector<std::optional<double>>& values) {
    if (chance(0.7)) return Each(*pick(values));
    return {pick(values), pick(values), pick(values)};
  }

  Node charger(std::string id, std::string parent) {
    Node n{.id = std::move(id), .parent = std::move(parent)};
    const double k = std::uniform_real_distribution<double>(0, 1)(rng_);
    n.kind = k < 0.92 ? Kind::Charger : k < 0.96 ? Kind::Uncontrollable : Kind::None;
    if (chance(0.15)) n.mapping = pick<PhaseMapping>({{1, 0, 0}, {0, 2, 0}, {2, 3, 1}, {3, 1, 2}, {1, 2, 0}});
    if (chance(0.9)) n.min = limits({0, 4, 6, 6, 6, 8, 10});
    if (chance(0.95)) n.max = limits({6, 10, 13.3, 16, 16, 16, 20, 32});
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.1) {
      n.requested.reset();
    } else if (r < 0.15) {
      n.requested = 0;
    } else {
      n.requested = pick<double>({6, 16, 18, 32, 48, 48, 48, 96, 7.5});
    }
    if (chance(0.6)) {
      const double a = 0.5 * between(0, 32);
      n.reading = Ac({a, a, a}, {230 * a, 230 * a, 230 * a});
    }
    n.evse = "evse-" + n.id;
    if (chance(0.1)) n.name = "charger " + n.id;
    return n;
  }

  Site build(int chargers) {
    Site site;
    site.nodes.push_back(Node{.id = "grid", .kind = Kind::Breaker});
    if (chance(0.5)) site.nodes.front().max = Each(30.0 * chargers);
    const double import = 0.1 * between(0, 4000);
    site.nodes.push_back(Node{.id = "meter", .parent = "grid", .kind = Kind::None,
                              .reading = Ac({import, import, import}, {230 * import, 230 * import, 230 * import}),
                              .mainMeter = true});
    const double pv = 0.01 * chargers * between(0, 300);
    site.nodes.push_back(Producer("pv", {pv, pv, pv}, chance(0.5)));

    const int subs = between(5, 60);
    std::vector<std::string> parents{"grid"};
    for (int s = 0; s < subs; ++s) {
      const std::string id = fmt::format("sub-{:03d}", s);
      const std::string parent = s > 0 && chance(0.3) ? parents[static_cast<size_t>(between(1, s))] : "grid";
      Node sub = SubDistribution(id, parent);
      const double perSub = static_cast<double>(chargers) / subs;
      if (chance(0.5)) sub.max = Each(std::round(perSub * pick<double>({4, 6, 8, 12, 20})));
      if (chance(0.05)) sub.kind = Kind::None;
      site.nodes.push_back(sub);
      parents.push_back(id);
    }
    std::string priorities;
    const std::vector<std::string> modes{"now", "min_local", "local", "battery", "fast"};
    for (int i = 0; i < chargers; ++i) {
      const std::string& parent = parents[static_cast<size_t>(between(0, subs))];
      Node n = charger(fmt::format("{}-charger-{:05d}", parent, i), parent);
      if (chance(0.3)) {
        priorities += fmt::format("{}\"{}\": {}", priorities.empty() ? "" : ", ", n.id, between(-1, 2));
      }
      if (chance(0.8)) {
        IdTag tag{.ID = "tag-" + n.id, .Properties = std::vector<std::optional<IdTagProperty>>{}};
        if (chance(0.1)) tag.Properties->push_back(std::nullopt);
        if (chance(0.9)) tag.Properties->push_back(IdTagProperty{.ID = "charge_mode", .Content = pick(modes)});
        site.tags.emplace(*n.evse, tag);
      }
      site.nodes.push_back(std::move(n));
    }
    site.grid = 0.5 * between(0, 40 * chargers);
    site.equalDistributionParams =
        fmt::format(R"({{"greenEnergyOnly": {}, "priorityDevices": {{{}}}}})", chance(0.15), priorities);
    site.dynamicChargeModeParams = fmt::format(R"({{"defaultChargeMode": "{}"}})", pick(modes));
    return site;
  }

  std::mt19937_64 rng_;
};

TEST(RecordedResults, RandomSites) {
  Digest equal, dynamic;
  for (uint64_t seed = 0x5eed0000; seed < 0x5eed0000 + 1500; ++seed) {
    RandomSite random = SiteGenerator::Make(seed, seed ^ 0xa5a5);
    addSite(equal, dynamic,
            Site{std::move(random.nodes), random.grid, std::move(random.equalDistributionParams),
                 std::move(random.dynamicChargeModeParams), std::move(random.tags)});
  }
  EXPECT_EQ(equal.Hex(), "237395407114ffcc");
  EXPECT_EQ(dynamic.Hex(), "4c05cf25e7925ca4");
}

TEST(RecordedResults, LargeSites) {
  const struct {
    uint64_t seed;
    int chargers;
    std::string equal, dynamic;
  } cases[] = {
      {1, 200, "68c80ba1e73d0ab2", "282a764d9b3ca547"},
      {2, 500, "32e76471808a7a10", "e097028e51beb419"},
      {3, 1000, "93aa72f44b08ffba", "eb413e9d83d2268c"},
      {4, 1000, "53379f73c4d2512f", "cf9e2711e92e69b0"},
      {5, 3000, "51a739209a26fc58", "7557a333b69dee28"},
  };
  for (const auto& c : cases) {
    Digest equal, dynamic;
    addSite(equal, dynamic, LargeSite::Make(c.seed, c.chargers));
    EXPECT_EQ(equal.Hex(), c.equal) << "seed " << c.seed;
    EXPECT_EQ(dynamic.Hex(), c.dynamic) << "seed " << c.seed;
  }
}

}  // namespace
}  // namespace loadwarden::strategy
