// Random sites for the property tests of the distributing strategies: trees
// of one to four levels below the grid connection, with sub-distributions,
// master chargers, meters, producers and chargers of every kind, random phase
// wiring, minima, maxima, readings, requests, priorities and charge modes.
//
// The shape and every value come from one seed. The device ids come from a
// second one: each id starts with the device's position among its siblings,
// so every naming keeps the order of every Children list (and so the order
// the strategies serve siblings in) while the graph's map yields the devices
// in a different order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "strategy/examplesite.h"

namespace loadwarden::strategy::testing {

// One generated site, in the form both strategies take it. The two parameter strings are JSON
// text, and a tag is keyed by the evse of its device, not by the device id.
struct RandomSite {
  std::vector<Node> nodes;  // the root first; nodes[i] is the same device under every naming
  std::optional<double> grid;
  std::string equalDistributionParams;
  std::string dynamicChargeModeParams;
  std::map<std::string, IdTag> tags;
  std::map<std::string, size_t> indexOf;  // id -> position in nodes

  // Prints one line per device, with "-" for an unset limit or request. Readings appear only as a
  // marker, and tags and ignoreState are left out.
  std::string Describe() const {
    std::string out = fmt::format("grid {}\nED params {}\nDCM params {}\n", grid ? fmt::format("{}", *grid) : "nil",
                                  equalDistributionParams, dynamicChargeModeParams);
    auto opt = [](const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
    for (const Node& n : nodes) {
      out += fmt::format("  {} parent {} kind {} min [{} {} {}] max [{} {} {}] req {} map [{} {} {}]{}{}{}\n", n.id,
                         n.parent.value_or("-"), static_cast<int>(n.kind), opt(n.min[0]), opt(n.min[1]),
                         opt(n.min[2]), opt(n.max[0]), opt(n.max[1]), opt(n.max[2]), opt(n.requested), n.mapping.L1,
                         n.mapping.L2, n.mapping.L3, n.mainMeter ? " main meter" : "", n.green ? " green" : "",
                         n.reading ? " reading" : "");
    }
    return out;
  }
};

class SiteGenerator {
 public:
  explicit SiteGenerator(uint64_t seed) : rng_(seed) {}

  // The site of `seed`, its devices named by `namingSeed`.
  static RandomSite Make(uint64_t seed, uint64_t namingSeed) {
    // build() draws everything from the first seed, while name() is const and has an engine of its
    // own, so two naming seeds give the same devices under different ids.
    SiteGenerator g(seed);
    g.build();
    return g.name(namingSeed);
  }

 private:
  // A device before it has an id. Its parent is an index into shapes_, SIZE_MAX for the root,
  // which name() turns into an id.
  struct Shape {
    Node node;
    size_t parent = SIZE_MAX;
    size_t rank = 0;
    std::optional<int64_t> priority;
    bool session = false;
    std::optional<std::string> mode;  // the tag's "charge_mode"; absent: a tag without it
  };

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  T pick(const std::vector<T>& values) {
    // The list must not be empty. A value listed several times is drawn that much more often.
    return values[static_cast<size_t>(between(0, static_cast<int>(values.size()) - 1))];
  }
  // A multiple of `step` from 0 to `hi`: grid(0.5, 30) is 0.5 times a whole number from 0 to 60.
  double grid(double step, double hi) { return step * between(0, static_cast<int>(hi / step)); }

  PhaseLimits nodeMaxima() {
    if (chance(0.4)) return {};
    const std::vector<std::optional<double>> values{std::nullopt, 6, 10, 12.34, 16, 20, 25, 32, 40, 63, 100};
    if (chance(0.6)) {
      const auto v = pick(values);
      return {v, v, v};
    }
    // The elements of a braced list are evaluated from left to right, so the seed also fixes which
    // phase gets which draw.
    return {pick(values), pick(values), pick(values)};
  }

  PhaseMapping mapping() {
    if (chance(0.7)) {
      std::vector<Phase> p{1, 2, 3};
      std::shuffle(p.begin(), p.end(), rng_);
      return {p[0], p[1], p[2]};
    }
    const std::vector<PhaseMapping> others{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {2, 0, 0}, {1, 2, 0}, {0, 3, 1}, {0, 0, 0}};
    return pick(others);
  }

  PowerReading consumption() {
    const std::array<double, 3> currents{grid(0.1, 16), grid(0.1, 16), grid(0.1, 16)};
    // The second list is 230 times the current of the same phase, so 10 gives 2300. Producers
    // negate these products and keep the currents themselves non-negative.
    return Ac(currents, {230 * currents[0], 230 * currents[1], 230 * currents[2]});
  }

  void charger(Shape& s) {
    Node& n = s.node;
    const double k = std::uniform_real_distribution<double>(0, 1)(rng_);
    n.kind = k < 0.85 ? Kind::Charger : k < 0.9 ? Kind::Uncontrollable : k < 0.95 ? Kind::None : Kind::Breaker;
    n.mapping = mapping();
    const std::vector<std::optional<double>> minima{std::nullopt, 0, 4, 6, 6, 6, 8, 10, 16};
    // 60 % get one minimum for all phases, 24 % (0.6 of the rest) a separate draw per phase, and
    // 16 % keep the default. Maxima are drawn independently, so a minimum of 16 can meet a maximum
    // of 6.
    if (chance(0.6)) {
      const auto v = pick(minima);
      n.min = {v, v, v};
    } else if (chance(0.6)) {
      n.min = {pick(minima), pick(minima), pick(minima)};
    }
    if (chance(0.02)) n.min[between(0, 2)] = -6;
    const std::vector<std::optional<double>> maxima{std::nullopt, 0, 6, 7.77, 10, 13.3, 16, 16, 16, 20, 32};
    if (chance(0.5)) {
      const auto v = pick(maxima);
      n.max = {v, v, v};
    } else {
      n.max = {pick(maxima), pick(maxima), pick(maxima)};
    }
    // A quarter leaves the request unset, 8 % ask for 0, 3 % for a negative value, and the others
    // for 1 to 100 in steps of 0.5.
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.25) {
      n.requested.reset();
    } else if (r < 0.33) {
      n.requested = 0;
    } else if (r < 0.36) {
      n.requested = -5;
    } else {
      n.requested = 1 + grid(0.5, 99);
    }
    if (chance(0.4)) n.reading = consumption();
    s.priority = chance(0.3) ? std::optional<int64_t>(between(-2, 2)) : std::nullopt;
    s.session = chance(0.7);
    if (s.session && chance(0.7)) s.mode = pick<std::string>({"now", "min_local", "local", "battery", "fast"});
  }

  // The children of shapes_[parent] at depth `depth` (the root is 0).
  void grow(size_t parent, int depth) {
    const int count = depth == 0 ? between(1, 6) : between(1, 5);
    // The cap counts the root and is tested before each device, so a device meant to nest can end
    // up without children.
    for (int i = 0; i < count && shapes_.size() < 70; ++i) {
      Shape s;
      s.parent = parent;
      s.rank = static_cast<size_t>(i);
      // With levels_ at 1 the root's children are leaves, as 0 + 1 < 1 fails; with 4, the last
      // parent whose children may nest is at depth 2.
      const bool canNest = depth + 1 < levels_;
      // One draw against rising bounds. A closed branch passes its share on: where nesting is not
      // allowed and the main meter exists, everything below 0.5 becomes a producer.
      const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
      bool nest = false;
      if (canNest && r < 0.3) {
        // A sub-distribution.
        s.node.kind = chance(0.85) ? Kind::Breaker : Kind::None;
        s.node.max = nodeMaxima();
        nest = true;
      } else if (canNest && r < 0.36) {
        // A master charger with chargers of its own.
        charger(s);
        // charger() has drawn a kind as well, so this has to follow it to make the parent a
        // Charger in every case.
        s.node.kind = Kind::Charger;
        nest = true;
      } else if (r < 0.42 && !hasMainMeter_) {
        hasMainMeter_ = true;
        s.node.kind = Kind::None;
        s.node.mainMeter = true;
        const double sign = chance(0.7) ? 1 : -1;
        const std::array<double, 3> currents{grid(0.1, 25), grid(0.1, 25), grid(0.1, 25)};
        s.node.reading = Ac(currents, {sign * 230 * currents[0], sign * 230 * currents[1], sign * 230 * currents[2]});
      } else if (r < 0.5) {
        // A producer, green or not.
        s.node.kind = chance(0.5) ? Kind::None : Kind::Breaker;
        s.node.green = chance(0.5);
        s.node.mapping = mapping();
        const std::array<double, 3> currents{grid(0.1, 30), grid(0.1, 30), grid(0.1, 30)};
        s.node.reading = Ac(currents, {-230 * currents[0], -230 * currents[1], -230 * currents[2]});
      } else if (r < 0.56) {
        // A load that is measured but not steered, possibly asking for current.
        s.node.kind = chance(0.5) ? Kind::None : Kind::Breaker;
        s.node.reading = consumption();
        if (chance(0.3)) s.node.requested = grid(0.5, 30);
      } else {
        charger(s);
      }
      s.node.ignoreState = chance(0.04);
      // Appended before its children, so a parent's index is lower than theirs. grow() takes the
      // index because a reference into shapes_ could dangle once the nested calls append.
      shapes_.push_back(s);
      if (nest) grow(shapes_.size() - 1, depth + 1);
    }
  }

  void build() {
    levels_ = between(1, 4);
    Shape root;
    root.node.kind = chance(0.5) ? Kind::Breaker : Kind::None;
    if (chance(0.35)) root.node.max = nodeMaxima();
    shapes_.push_back(root);
    grow(0, 0);
    grid_ = chance(0.03) ? std::nullopt : std::optional<double>(grid(0.5, 300));
    greenOnly_ = chance(0.2);
    defaultMode_ = pick<std::string>({"", "now", "local", "min_local", "battery", "fast"});
    paramsStyle_ = between(0, 9);
  }

  RandomSite name(uint64_t namingSeed) const {
    std::mt19937_64 naming(namingSeed);
    RandomSite site;
    site.grid = grid_;
    std::vector<std::string> ids;
    for (const Shape& s : shapes_) {
      std::string id;
      // Ranks run from 0 to 5, so the two-digit prefix sorts as text just as the numbers do; an id
      // looks like "03-00a1f2". A repeated id is drawn again, since indexOf needs unique keys.
      do {
        id = fmt::format("{:02d}-{:06x}", s.rank, naming() & 0xffffff);
      } while (site.indexOf.contains(id));
      site.indexOf.emplace(id, ids.size());
      ids.push_back(id);
    }
    std::string priorities;
    for (size_t i = 0; i < shapes_.size(); ++i) {
      const Shape& s = shapes_[i];
      Node n = s.node;
      n.id = ids[i];
      n.parent = s.parent == SIZE_MAX ? std::nullopt : std::optional<std::string>(ids[s.parent]);
      // Collects the members of a JSON object, such as "00-00a1f2": 1. Ids hold only hex digits
      // and a hyphen, so nothing needs escaping.
      if (s.priority) priorities += fmt::format("{}\"{}\": {}", priorities.empty() ? "" : ", ", n.id, *s.priority);
      if (s.session) {
        n.evse = "evse-" + n.id;
        IdTag tag{.ID = "tag-" + n.id, .Properties = std::vector<std::optional<IdTagProperty>>{}};
        if (s.mode) tag.Properties->push_back(IdTagProperty{.ID = "charge_mode", .Content = *s.mode});
        site.tags.emplace(*n.evse, tag);
      }
      site.nodes.push_back(n);
    }
    // Styles 0 and 1 ignore greenOnly_ and the priorities; 2 to 9, about eight sites in ten, use
    // them.
    switch (paramsStyle_) {
      case 0: site.equalDistributionParams = "null"; break;
      case 1: site.equalDistributionParams = "{}"; break;
      default:
        site.equalDistributionParams = fmt::format(R"({{"version": "1-0-0", "greenEnergyOnly": {}, "priorityDevices": {{{}}}}})",
                                                   greenOnly_, priorities);
    }
    site.dynamicChargeModeParams = paramsStyle_ == 0 ? "{}" : fmt::format(R"({{"defaultChargeMode": "{}"}})", defaultMode_);
    return site;
  }

  // The standard fixes the engine's sequence but leaves the algorithms of the distributions to the
  // library, so a seed may give another site elsewhere. Adding, dropping or moving a draw shifts
  // the later ones, and with them the digests in recorded_results_test.cc.
  std::mt19937_64 rng_;
  std::vector<Shape> shapes_;
  int levels_ = 1;
  bool hasMainMeter_ = false;
  std::optional<double> grid_;
  bool greenOnly_ = false;
  std::string defaultMode_;
  int paramsStyle_ = 0;
};

}  // namespace loadwarden::strategy::testing
