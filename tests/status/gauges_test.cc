/*
 * Checks the operator metrics by reading the process's exposition text as a scraper would.
 * RecordCycle and RecordWriteFailure write to metrics shared by the whole process, so values left
 * by one test are still there in the next. Counters and the histogram are therefore compared as
 * differences between two scrapes, while gauges, which follow the newest record, are compared as
 * whole families. Further tests run recording and scraping on several threads at once and pass the
 * text to promtool.
 */
#include "status/gauges.h"

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/exposition.h"
#include "support/files.h"

namespace loadwarden::status {
namespace {

// The samples of a scrape of the process, by the text before the value:
// `name{label="value",...}` or `name`.
std::map<std::string, double> scrape() {
  std::map<std::string, double> samples;
  std::istringstream text(metrics::Exposition());
  for (std::string line; std::getline(text, line);) {
    // Lines starting with # carry help and type texts, not samples.
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, since a label value may hold spaces itself, as name="Charger 1"
    // does. This relies on samples without a timestamp, which would otherwise be read as the
    // value.
    const size_t space = line.rfind(' ');
    // stod throws on text that does not start with a number, so a malformed value fails the test
    // instead of being read as 0.
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// The samples of one metric: those whose name is exactly name.
std::map<std::string, double> family(const std::string& name) {
  std::map<std::string, double> found;
  for (const auto& [series, value] : scrape()) {
    // The brace keeps out longer names with the same beginning: asking for
    // site_cycle_duration_seconds does not return its _bucket series.
    if (series == name || series.starts_with(name + "{")) found.emplace(series, value);
  }
  return found;
}

// A labelled series may not exist before its first event, so a missing one counts as 0 and
// differences work from the first record on.
double valueOr0(const std::map<std::string, double>& samples, const std::string& series) {
  const auto it = samples.find(series);
  return it == samples.end() ? 0 : it->second;
}

Site siteWithCycle(Outcome result, double seconds) {
  Site site;
  site.LastCycle = Cycle{.DurationSeconds = seconds, .Result = result};
  return site;
}

// A maximum of none means that the phase has no limit; a load is always a number.
std::array<FusePhase, 3> phases(std::array<std::optional<double>, 3> max, std::array<double, 3> load) {
  std::array<FusePhase, 3> result;
  for (size_t i = 0; i < 3; ++i) result[i] = {.Max = max[i], .Load = load[i]};
  return result;
}

TEST(RecordCycle, CountsCyclesByOutcomeAndTimesThem) {
  // Taken first, because earlier tests in the same process may already have counted cycles.
  const auto before = scrape();
  const struct {
    std::optional<Outcome> result;  // none: a record before the first cycle ended
    double seconds;
  } cycles[] = {
      {Outcome::Applied, 0.004},
      {Outcome::Applied, 0.01},  // a bucket holds its bound
      {Outcome::DryRun, 0.3},
      {Outcome::InvalidTargetState, 2},
      {Outcome::InvalidTargetState, 0.02},
      {Outcome::StrategyError, 45},  // beyond the largest bound: +Inf only
      {Outcome::Applied, -1},        // a clock stepped back: counted as 0 s
      {std::nullopt, 7},
  };
  for (const auto& c : cycles) {
    Site site;
    // Without a result the site keeps no LastCycle, and such a record must count nowhere.
    if (c.result) site = siteWithCycle(*c.result, c.seconds);
    RecordCycle(site);
  }
  const auto after = scrape();
  const auto delta = [&](const std::string& series) { return valueOr0(after, series) - valueOr0(before, series); };

  // Eight records, of which the last has no cycle.
  EXPECT_EQ(delta("site_cycles_total"), 7);
  // Buckets are cumulative. Up to 0.01 s there are 0.004, 0.01 and the -1 taken as 0, which makes
  // 3; 0.02 brings 0.025 to 4, 0.3 brings 0.5 to 5, and 2 brings 2.5 to 6. The 45 s cycle is above
  // 30 and appears only in +Inf, the seventh.
  const struct {
    const char* series;
    double added;
  } expected[] = {
      {R"(site_cycles_not_applied_total{reason="dry_run"})", 1},
      {R"(site_cycles_not_applied_total{reason="invalid_target_state"})", 2},
      {R"(site_cycles_not_applied_total{reason="strategy_error"})", 1},
      {R"(site_cycles_not_applied_total{reason="invalid_strategy"})", 0},
      {R"(site_cycle_duration_seconds_bucket{le="0.01"})", 3},
      {R"(site_cycle_duration_seconds_bucket{le="0.025"})", 4},
      {R"(site_cycle_duration_seconds_bucket{le="0.5"})", 5},
      {R"(site_cycle_duration_seconds_bucket{le="2.5"})", 6},
      {R"(site_cycle_duration_seconds_bucket{le="30"})", 6},
      {R"(site_cycle_duration_seconds_bucket{le="+Inf"})", 7},
      {"site_cycle_duration_seconds_count", 7},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.series);
    // Needed beside the difference: delta reads a missing series as 0, so the expected 0 for
    // invalid_strategy would pass even if the series were absent.
    EXPECT_TRUE(after.contains(e.series));
    EXPECT_EQ(delta(e.series), e.added);
  }
  // The -1 s cycle adds nothing to the sum. The comparison has a tolerance because adding and
  // subtracting doubles rounds.
  EXPECT_NEAR(delta("site_cycle_duration_seconds_sum"), 0.004 + 0.01 + 0.3 + 2 + 0.02 + 45, 1e-9);
  // Applied cycles are not a reason; every reason is there, if only at 0.
  EXPECT_THAT(family("site_cycles_not_applied_total"),
              ::testing::ElementsAre(::testing::Key(R"(site_cycles_not_applied_total{reason="dry_run"})"),
                                     ::testing::Key(R"(site_cycles_not_applied_total{reason="invalid_strategy"})"),
                                     ::testing::Key(R"(site_cycles_not_applied_total{reason="invalid_target_state"})"),
                                     ::testing::Key(R"(site_cycles_not_applied_total{reason="strategy_error"})")));
}

// Each record sets exactly its fuse nodes' series and the grid's: a maximum
// that becomes absent and a node that leaves take theirs along.
TEST(RecordCycle, FuseAndGridGaugesFollowTheNewestRecord) {
  using Values = std::array<std::optional<double>, 3>;  // l1, l2, l3; none: no series
  using Series = std::map<std::string, double>;
  constexpr std::optional<double> none;
  // labels is what stands before phase: R"(id="x",name="y",)" or "".
  const auto perPhase = [](Series& into, const std::string& metric, const std::string& labels, const Values& values) {
    // Builds keys as they stand in a scrape, such as
    // site_node_max_amperes{id="sub",name="Garage",phase="l1"}. A value of none adds no key, so a
    // series that is still exported for it makes the maps differ.
    for (size_t i = 0; i < 3; ++i) {
      if (values[i]) into[metric + "{" + labels + "phase=\"l" + std::to_string(i + 1) + "\"}"] = *values[i];
    }
  };
  // The kind can be overridden to put a charger among the nodes; it has phases and maxima like a
  // fuse but must get no series.
  const auto fuse = [](std::string id, std::string name, Values max, std::array<double, 3> load,
                       NodeKind kind = NodeKind::Fuse) {
    return Node{.Id = std::move(id), .Name = std::move(name), .Kind = kind, .Phases = phases(max, load)};
  };
  struct Fuse {
    const char* labels;
    Values max, load;
  };
  // The steps build on each other and must stay in this order, since each one checks that series
  // set by the step before are gone. For the grid, a maximum per phase is used where given, a bare
  // Limit of 50 stands for 50 on each phase, and with neither there is no maximum while the loads
  // remain, at 0 for an empty Grid.
  const struct Step {
    const char* what;
    std::vector<Node> nodes;
    Grid grid;
    std::vector<Fuse> fuses;  // expected
    Values gridMax, gridLoad;
  } steps[] = {
      {"a root fuse, a fuse with no limit on l3, a charger with a maximum of its own",
       {fuse("root", "Main", {63, 63, 63}, {40, 41.5, 39}), fuse("sub", "Garage", {32, 32, none}, {16, 0, 2.25}),
        fuse("c1", "Charger 1", {16, 16, 16}, {16, 0, 0}, NodeKind::Charger)},
       {.Limit = 63, .Phases = phases({63, 63, 63}, {40, 41.5, 39})},
       {{R"(id="root",name="Main",)", {63, 63, 63}, {40, 41.5, 39}},
        {R"(id="sub",name="Garage",)", {32, 32, none}, {16, 0, 2.25}}},
       {63, 63, 63},
       {40, 41.5, 39}},
      {"the garage loses its l2 limit; the grid limit is given only as a whole",
       {fuse("root", "Main", {63, 63, 63}, {20, 21, 22}), fuse("sub", "Garage", {25, none, none}, {6, 7, 8})},
       {.Limit = 50, .Phases = phases({none, none, none}, {20, 21, 22})},
       {{R"(id="root",name="Main",)", {63, 63, 63}, {20, 21, 22}}, {R"(id="sub",name="Garage",)", {25, none, none}, {6, 7, 8}}},
       {50, 50, 50},
       {20, 21, 22}},
      {"the garage leaves, the root is renamed, no grid limit is configured",
       {fuse("root", "Mains", {40, 40, 40}, {1, 2, 3})},
       {.Phases = phases({none, none, none}, {1, 2, 3})},
       {{R"(id="root",name="Mains",)", {40, 40, 40}, {1, 2, 3}}},
       {none, none, none},
       {1, 2, 3}},
      {"a site without fuses",
       {fuse("c1", "Charger 1", {16, 16, 16}, {1, 1, 1}, NodeKind::Charger)},
       {},
       {},
       {none, none, none},
       {0, 0, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // No LastCycle is set: the gauges must follow the record even when it holds no finished cycle.
    Site site;
    site.Nodes = step.nodes;
    site.GridConnection = step.grid;
    RecordCycle(site);
    Series max, load, gridMax, gridLoad;
    for (const Fuse& f : step.fuses) {
      perPhase(max, "site_node_max_amperes", f.labels, f.max);
      perPhase(load, "site_node_load_amperes", f.labels, f.load);
    }
    perPhase(gridMax, "site_grid_max_amperes", "", step.gridMax);
    perPhase(gridLoad, "site_grid_load_amperes", "", step.gridLoad);
    // Comparing whole maps finds leftovers as well as missing or wrong values; looking up the
    // expected series one by one would miss a fuse that should have left.
    EXPECT_EQ(family("site_node_max_amperes"), max);
    EXPECT_EQ(family("site_node_load_amperes"), load);
    EXPECT_EQ(family("site_grid_max_amperes"), gridMax);
    EXPECT_EQ(family("site_grid_load_amperes"), gridLoad);
  }
}

// Writes fail on many threads while overlapping cycles add and remove fuse
// series and scrapes read them; under the sanitizers this shows any race.
TEST(RecordWriteFailure, CountsPerDeviceWhileCyclesAndScrapesRun) {
  const auto before = scrape();
  Site withGarage;
  withGarage.Nodes = {Node{.Id = "root", .Name = "Main", .Kind = NodeKind::Fuse, .Phases = phases({63, 63, 63}, {})},
                      Node{.Id = "sub", .Name = "Garage", .Kind = NodeKind::Fuse, .Phases = phases({32, 32, 32}, {})}};
  withGarage.GridConnection.Limit = 63;
  // Lacks the grid limit as well as the garage, so the grid's maximum comes and goes along with
  // the fuse's series.
  Site withoutGarage;
  withoutGarage.Nodes = {withGarage.Nodes[0]};

  std::atomic<bool> stop = false;
  std::vector<std::thread> background;
  for (const Site* site : {&withGarage, &withoutGarage}) {
    // The pointer is copied because the loop variable changes with each round, while stop is
    // shared by reference. Both sites outlive the threads, which are joined below.
    background.emplace_back([&, site] {
      while (!stop) RecordCycle(*site);
    });
  }
  background.emplace_back([&] {
    while (!stop) metrics::Exposition();
  });
  std::vector<std::thread> writers;
  // Two threads write for each device, 250 failures each, so each counter must rise by exactly
  // 500; a lost update would leave it lower.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 250; ++i) RecordWriteFailure(t % 2 == 0 ? "c1" : "c2", t % 2 == 0 ? "Charger 1" : "Charger 2");
    });
  }
  // The writers are joined before stop is set, so cycles and scrapes keep running against them
  // until the last failure is counted. The background threads then have to end before the final
  // scrape.
  for (std::thread& w : writers) w.join();
  stop = true;
  for (std::thread& b : background) b.join();

  const auto after = scrape();
  for (const char* series : {R"(device_write_failures_total{id="c1",name="Charger 1"})",
                             R"(device_write_failures_total{id="c2",name="Charger 2"})"}) {
    EXPECT_EQ(valueOr0(after, series) - valueOr0(before, series), 500) << series;
  }
  // Whichever cycle ended last set the fuses: the root is there either way.
  EXPECT_TRUE(after.contains(R"(site_node_max_amperes{id="root",name="Main",phase="l1"})"));
}

// promtool's lint (names, units, counter suffixes, help texts) has nothing to
// say about these metrics.
TEST(OperatorGauges, PassPromtoolCheckMetrics) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  Site site = siteWithCycle(Outcome::DryRun, 0.2);
  // The quotes in the name must be escaped in the label for promtool to parse the scrape, and the
  // third phase has no maximum.
  site.Nodes = {Node{.Id = "root", .Name = "Main \"quoted\"", .Kind = NodeKind::Fuse,
                     .Phases = phases({63, 63, std::nullopt}, {1, 2, 3})}};
  site.GridConnection.Limit = 63;
  RecordCycle(site);
  // Gives the failure counter a sample even when this test runs alone.
  RecordWriteFailure("c1", "Charger 1");

  loadwarden::testing::TempDir dir;
  const auto in = dir.path() / "scrape.txt";
  const auto out = dir.path() / "promtool.txt";
  loadwarden::testing::writeFile(in, metrics::Exposition());
  const int status = std::system(("promtool check metrics <" + in.string() + " >" + out.string() + " 2>&1").c_str());
  // The exit status below has a meaning only if the shell ended normally, not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  const std::string report = loadwarden::testing::readFile(out);
  // 0: clean; 3: lint problems, which must be none of ours. Anything else:
  // promtool could not read the scrape at all.
  ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << report;
  // Exit code 3 may come from other metrics of the process, so the report is searched for these
  // prefixes; site_cycle covers both the duration and the two counters.
  for (const char* name : {"site_node_", "site_grid_", "site_cycle", "device_write_failures"}) {
    EXPECT_THAT(report, ::testing::Not(::testing::HasSubstr(name))) << report;
  }
  // The search above would also pass if the metrics were not exported at all, so their help lines
  // are looked for in the text promtool was given. The space after the name keeps a longer name
  // from matching.
  const std::string scrape = loadwarden::testing::readFile(in);
  for (const char* name : {"site_node_max_amperes", "site_node_load_amperes", "site_grid_max_amperes",
                           "site_grid_load_amperes", "site_cycle_duration_seconds", "site_cycles_total",
                           "site_cycles_not_applied_total", "device_write_failures_total"}) {
    EXPECT_THAT(scrape, ::testing::HasSubstr(std::string("# HELP ") + name + " ")) << name;
  }
}

}  // namespace
}  // namespace loadwarden::status
