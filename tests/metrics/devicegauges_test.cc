#include "metrics/devicegauges.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "series.h"

namespace loadwarden::metrics {
namespace {

using testing::seriesValue;
using Parts = std::map<std::string, std::optional<double>>;

// A graph of devices named "<id> name", all under the first one.
std::shared_ptr<DeviceGraph> graphOf(const std::vector<std::string>& ids) {
  DeviceConfigurationMap configs;
  for (const std::string& id : ids) {
    DeviceConfiguration c;
    c.Name = id + " name";
    if (id != ids.front()) c.ParentDeviceId = ids.front();
    configs.emplace(id, c);
  }
  return MakeDeviceGraph(configs, ids.front());
}

void setState(const DeviceGraph& graph, const std::string& id, DeviceState state) {
  graph.GetDevice(id)->SetPoll(DevicePoll{.State = std::move(state)});
}

// Every part a device can have in `gauge`, as the scrape shows it.
Parts scrapeParts(const char* gauge, const std::string& id, const std::vector<std::string>& parts) {
  Parts out;
  for (const std::string& part : parts) {
    out[part] = seriesValue(gauge, {{"id", id}, {"name", id + " name"}, {"part", part}});
  }
  return out;
}

const std::vector<std::string> kStateParts = {
    "requested_current", "ac3_power_total", "ac3_power_l1",   "ac3_power_l2",      "ac3_power_l3",
    "ac3_current_l1",    "ac3_current_l2",  "ac3_current_l3", "ac3_current_total",
};
const std::vector<std::string> kTargetParts = {"ac3_l1", "ac3_l2", "ac3_l3", "ac3_total"};

DeviceState acState(std::optional<double> requested, ThreePhasePower power, ThreePhaseCurrent current) {
  DeviceState s;
  s.RequestedCurrent = requested;
  s.PowerReading = PowerReading{.AC = ThreePhasePowerReading{.Current = current, .Power = power}};
  return s;
}

DeviceState errorState() {
  DeviceState s;
  s.Error = "get device state: connection refused";
  return s;
}

DeviceState dcState(std::optional<double> requested) {
  DeviceState s;
  s.RequestedCurrent = requested;
  s.PowerReading = PowerReading{.DC = SimplePowerReading{.Voltage = 800, .Current = 50, .Power = 40000}};
  return s;
}

const DeviceState kFull = acState(16, {.L1 = 3680, .L2 = 3450, .L3 = 3220, .Total = 10350}, {.L1 = 16, .L2 = 15, .L3 = 14});
const Parts kFullParts = {
    {"requested_current", 16}, {"ac3_power_total", 10350}, {"ac3_power_l1", 3680},
    {"ac3_power_l2", 3450},    {"ac3_power_l3", 3220},     {"ac3_current_l1", 16},
    {"ac3_current_l2", 15},    {"ac3_current_l3", 14},     {"ac3_current_total", 45},
};
const Parts kNoParts = {
    {"requested_current", {}}, {"ac3_power_total", {}}, {"ac3_power_l1", {}},
    {"ac3_power_l2", {}},       {"ac3_power_l3", {}},    {"ac3_current_l1", {}},
    {"ac3_current_l2", {}},     {"ac3_current_l3", {}},  {"ac3_current_total", {}},
};

Parts with(Parts parts, const Parts& changes) {
  for (const auto& [k, v] : changes) parts[k] = v;
  return parts;
}

// Each case polls a device twice, updating the gauges after each poll.
TEST(UpdateStateMetrics, SeriesFollowTheLastPoll) {
  const struct {
    const char* id;
    DeviceState first;
    DeviceState second;
    Parts expected;
  } cases[] = {
      {"full-reading-after-failure", errorState(), kFull, kFullParts},
      {"missing-l2-current", kFull,
       acState(16, {.L1 = 3680, .L3 = 3220, .Total = 6900}, {.L1 = 16, .L3 = 14}),
       with(kFullParts, {{"ac3_power_total", 6900},
                         {"ac3_power_l2", {}},
                         {"ac3_current_l2", {}},
                         {"ac3_current_total", 30}})},
      {"failed-poll", kFull, errorState(), kNoParts},
      {"dc-only-reading-keeps-ac-parts", kFull, dcState(32), with(kFullParts, {{"requested_current", 32}})},
      {"dc-only-reading-without-request", kFull, dcState(std::nullopt),
       with(kFullParts, {{"requested_current", {}}})},
      {"reading-without-currents", kFull, acState(std::nullopt, {.Total = 500}, {}),
       with(kNoParts, {{"ac3_power_total", 500}})},
      {"negative-currents-sum", DeviceState{},
       acState(0, {.Total = -6900}, {.L1 = -10, .L2 = -10, .L3 = -10}),
       with(kNoParts, {{"requested_current", 0},
                       {"ac3_power_total", -6900},
                       {"ac3_current_l1", -10},
                       {"ac3_current_l2", -10},
                       {"ac3_current_l3", -10},
                       {"ac3_current_total", -30}})},
  };
  const GaugeVec vec = NewDeviceGauges().State;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = std::string("state-") + c.id;
    const auto graph = graphOf({id});
    setState(*graph, id, c.first);
    UpdateStateMetrics(vec, *graph);
    setState(*graph, id, c.second);
    UpdateStateMetrics(vec, *graph);
    EXPECT_EQ(scrapeParts("device_state", id, kStateParts), c.expected);
  }
}

TEST(UpdateStateMetrics, EveryNodeOfTheGraph) {
  const auto graph = graphOf({"all-root", "all-a", "all-b"});
  setState(*graph, "all-a", kFull);
  setState(*graph, "all-b", dcState(10));
  UpdateStateMetrics(NewDeviceGauges().State, *graph);
  EXPECT_EQ(scrapeParts("device_state", "all-a", kStateParts), kFullParts);
  EXPECT_EQ(scrapeParts("device_state", "all-b", kStateParts), with(kNoParts, {{"requested_current", 10}}));
  EXPECT_EQ(scrapeParts("device_state", "all-root", kStateParts), kNoParts);  // never polled
}

TEST(UpdateFailureMetrics, FailCountWhileARecordExists) {
  const GaugeVec vec = NewDeviceGauges().Failures;
  const auto graph = graphOf({"fail-a", "fail-b", "fail-c"});
  const auto failures = [](const std::string& id) {
    return seriesValue("device_failures", {{"id", id}, {"name", id + " name"}});
  };
  std::map<std::string, Backoff> records;
  records["fail-a"].FailCount = 3;
  records["fail-b"].FailCount = 0;  // a record that was reset still counts
  records["fail-ghost"].FailCount = 7;  // no node: not a device of this site any more
  UpdateFailureMetrics(vec, *graph, records);
  EXPECT_EQ(failures("fail-a"), 3);
  EXPECT_EQ(failures("fail-b"), 0);
  EXPECT_EQ(failures("fail-c"), std::nullopt);
  EXPECT_EQ(failures("fail-ghost"), std::nullopt);

  // fail-a's next poll succeeded and its record is gone.
  records.erase("fail-a");
  UpdateFailureMetrics(vec, *graph, records);
  EXPECT_EQ(failures("fail-a"), std::nullopt);
  EXPECT_EQ(failures("fail-b"), 0);
}

TEST(UpdateTargetStateMetrics, SetAndDeletedPerFieldOnlyForTargetedDevices) {
  const GaugeVec vec = NewDeviceGauges().TargetState;
  const auto graph = graphOf({"target-root", "target-a", "target-b"});
  UpdateTargetStateMetrics(vec, *graph,
                           {{"target-a", {.CurrentPhase1 = 16, .CurrentPhase2 = 16, .CurrentPhase3 = 16, .CurrentTotal = 48}},
                            {"target-b", {.CurrentPhase1 = 6, .CurrentTotal = 6}},
                            {"target-ghost", {.CurrentPhase1 = 10}}});
  EXPECT_EQ(scrapeParts("device_target_state", "target-a", kTargetParts),
            (Parts{{"ac3_l1", 16}, {"ac3_l2", 16}, {"ac3_l3", 16}, {"ac3_total", 48}}));
  const Parts bParts = {{"ac3_l1", 6}, {"ac3_l2", {}}, {"ac3_l3", {}}, {"ac3_total", 6}};
  EXPECT_EQ(scrapeParts("device_target_state", "target-b", kTargetParts), bParts);
  for (const std::string& part : kTargetParts) {
    EXPECT_EQ(seriesValue("device_target_state", {{"id", "target-ghost"}, {"name", ""}, {"part", part}}), std::nullopt);
  }

  // Next cycle: only target-a gets a target; target-b keeps its last values.
  UpdateTargetStateMetrics(vec, *graph, {{"target-a", {.CurrentPhase2 = 10}}});
  EXPECT_EQ(scrapeParts("device_target_state", "target-a", kTargetParts),
            (Parts{{"ac3_l1", {}}, {"ac3_l2", 10}, {"ac3_l3", {}}, {"ac3_total", {}}}));
  EXPECT_EQ(scrapeParts("device_target_state", "target-b", kTargetParts), bParts);
  EXPECT_EQ(scrapeParts("device_target_state", "target-root", kTargetParts),
            (Parts{{"ac3_l1", {}}, {"ac3_l2", {}}, {"ac3_l3", {}}, {"ac3_total", {}}}));
}

}  // namespace
}  // namespace loadwarden::metrics
