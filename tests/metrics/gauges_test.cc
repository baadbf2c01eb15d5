#include "metrics/gauges.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/exposition.h"
#include "series.h"

namespace loadwarden::metrics {
namespace {

using testing::seriesValue;

TEST(UpdateGauge, SetsReplacesAndDeletesOneSeries) {
  const GaugeVec vec = NewGaugeVec("test_update_gauge", {"site", "part"});
  UpdateGauge(vec, 16, {"s1", "l1"});
  UpdateGauge(vec, 6.5, {"s1", "l2"});
  EXPECT_EQ(seriesValue("test_update_gauge", {{"site", "s1"}, {"part", "l1"}}), 16);

  UpdateGauge(vec, -3, {"s1", "l1"});
  EXPECT_EQ(seriesValue("test_update_gauge", {{"site", "s1"}, {"part", "l1"}}), -3);

  UpdateGauge(vec, std::nullopt, {"s1", "l1"});
  EXPECT_EQ(seriesValue("test_update_gauge", {{"site", "s1"}, {"part", "l1"}}), std::nullopt);
  UpdateGauge(vec, std::nullopt, {"s1", "l1"});  // deleting what is not there: nothing happens
  UpdateGauge(vec, std::nullopt, {"never", "set"});
  EXPECT_EQ(seriesValue("test_update_gauge", {{"site", "s1"}, {"part", "l2"}}), 6.5);
}

TEST(NewGaugeVec, SameNameAndLabelsIsTheSameVector) {
  const GaugeVec first = NewGaugeVec("test_registered_twice", {"a"}, "Registered by two parts.");
  const GaugeVec second = NewGaugeVec("test_registered_twice", {"a"}, "Registered by two parts.");
  EXPECT_EQ(first.family, second.family);
  EXPECT_EQ(first.mu, second.mu);
  UpdateGauge(first, 1, {"x"});
  UpdateGauge(second, 2, {"x"});
  EXPECT_EQ(seriesValue("test_registered_twice", {{"a", "x"}}), 2);
  EXPECT_THAT(Exposition(), ::testing::HasSubstr("# HELP test_registered_twice Registered by two parts.\n"));
}

TEST(UpdateCurrent, FourSeriesPerLabel) {
  const GaugeVec vec = NewGaugeVec("test_graph_state", {"kind", "phase"});
  UpdateGraphStateMetrics(vec, {.Total = 30, .L1 = 10, .L2 = 11, .L3 = 9}, {.Total = 3, .L1 = 1, .L2 = 1, .L3 = 1},
                          {.Total = -12, .L1 = -4, .L2 = -4, .L3 = -4}, {});
  const struct {
    const char* kind;
    double total, l1, l2, l3;
  } expected[] = {
      {"consumed", 30, 10, 11, 9},
      {"consumed_other", 3, 1, 1, 1},
      {"produced_green", -12, -4, -4, -4},
      {"produced_other", 0, 0, 0, 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.kind);
    EXPECT_EQ(seriesValue("test_graph_state", {{"kind", e.kind}, {"phase", "total"}}), e.total);
    EXPECT_EQ(seriesValue("test_graph_state", {{"kind", e.kind}, {"phase", "l1"}}), e.l1);
    EXPECT_EQ(seriesValue("test_graph_state", {{"kind", e.kind}, {"phase", "l2"}}), e.l2);
    EXPECT_EQ(seriesValue("test_graph_state", {{"kind", e.kind}, {"phase", "l3"}}), e.l3);
  }
}

// Cycles and strategies update the same series at once while scrapes read
// them; under the sanitizers this shows a set racing with a delete.
TEST(UpdateGauge, ConcurrentSetDeleteAndScrape) {
  const GaugeVec vec = NewGaugeVec("test_concurrent", {"id"});
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        UpdateGauge(vec, i % 2 == 0 ? std::optional<double>(t) : std::nullopt, {"shared"});
      }
    });
  }
  for (int i = 0; i < 200; ++i) Exposition();
  stop = true;
  for (auto& t : threads) t.join();
  UpdateGauge(vec, 42, {"shared"});
  EXPECT_EQ(seriesValue("test_concurrent", {{"id", "shared"}}), 42);
}

// A gauge used against its declaration is a bug: the process stops and says why.
TEST(GaugeDeathTest, LabelMismatchStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const GaugeVec vec = NewGaugeVec("test_label_mismatch", {"id", "name"});
  const struct {
    const char* name;
    std::vector<std::string> values;
  } cases[] = {
      {"too few", {"only-id"}},
      {"too many", {"id", "name", "part"}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(UpdateGauge(vec, 1, c.values), "gauge test_label_mismatch has 2 labels");
    EXPECT_DEATH(UpdateGauge(vec, std::nullopt, c.values), "label values");
  }
  EXPECT_DEATH(UpdateGauge(GaugeVec{}, 1, {}), "unregistered gauge vector");
}

TEST(GaugeDeathTest, SameNameWithOtherLabelsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NewGaugeVec("test_relabelled", {"id"});
  EXPECT_DEATH(NewGaugeVec("test_relabelled", {"id", "name"}), "registered with labels");
  EXPECT_DEATH(NewGaugeVec("test_repeated_label", {"id", "id"}), "repeated label names");
  EXPECT_DEATH(NewGaugeVec("test bad name", {"id"}), "cannot be registered");
}

}  // namespace
}  // namespace loadwarden::metrics
