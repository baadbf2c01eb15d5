#include "driver/common/demandscaler/demandscaler.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/json/reader.h"
#include "log/memorysink.h"

namespace loadwarden::driver::demandscaler {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kDeviceId = "charger-7";
constexpr double kMinimum = 18;

// A charger reading drawing `total` amperes; all on phase 1 so the sum is exact.
DeviceState Drawing(double total) {
  ThreePhasePowerReading ac;
  ac.Current.L1 = total;
  ac.Current.L2 = 0;
  ac.Current.L3 = 0;
  return DeviceState{.PowerReading = PowerReading{.AC = ac}};
}

DeviceState Failed() {
  DeviceState state = Drawing(20);
  state.Error = "reading power: connection refused";
  return state;
}

TargetDeviceState Target(double total) {
  return TargetDeviceState{.CurrentPhase1 = total / 3, .CurrentPhase2 = total / 3, .CurrentPhase3 = total / 3,
                           .CurrentTotal = total};
}

// One poll of a scripted timeline: at `at` after the start, the driver has
// handed over `state` and `target` (when given) since the previous poll, and
// now passes `request` through the scaler.
struct Step {
  Duration at;
  std::optional<DeviceState> state;
  std::optional<TargetDeviceState> target;
  std::optional<double> request;
  double want;
  std::vector<std::string> messages = {};
  double minimum = kMinimum;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

const std::string kIncrease = "increasing demand by 3.000000";
const std::string kDecrease = "decreasing demand by 2.000000";
const std::string kKeepMinimum = "keeping demand at minimum (18.000000A)";
const std::string kStarted = "device just started demanding energy";
const std::string kGrace = "device is still in grace time";
const std::string kLimited = "device is now limited to zero";

constexpr Duration kJustBefore = nanoseconds(-1);
constexpr Duration kJustAfter = nanoseconds(1);

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios{
      {"GraceDecreaseIncreaseClampAndRestart",
       {
           // Nothing to compare yet: the request is passed on and no demand starts.
           {seconds(0), std::nullopt, std::nullopt, 48, 48},
           {seconds(0), Drawing(0), Target(48), 48, 48, {kStarted}},
           {seconds(10), Drawing(20), Target(48), 48, 48, {kGrace}},
           {seconds(30) + kJustBefore, Drawing(20), Target(48), 48, 48, {kGrace}},
           // The grace time ends at 30 s sharp; 20 < 48 - 4.
           {seconds(30), Drawing(20), Target(48), 48, 46, {kDecrease}},
           {seconds(40), Drawing(20), Target(46), 48, 44, {kDecrease}},
           {seconds(50), Drawing(20), Target(44), 48, 42, {kDecrease}},
           // The target followed down to 24: 20 is not below 24 - 4, nor within 2 of it.
           {seconds(60), Drawing(20), Target(24), 48, 42},
           // 22 is above 4 and at least 24 - 2.
           {seconds(70), Drawing(22), Target(24), 48, 45, {kIncrease}},
           {seconds(80), Drawing(45), Target(45), 48, 48, {kIncrease}},
           // Clamped to the raw request.
           {seconds(90), Drawing(47), Target(48), 48, 48, {kIncrease}},
           // The vehicle leaves; its successor starts with a grace time of its own.
           {seconds(100), Drawing(0), Target(48), 0, 0},
           {seconds(110), Drawing(0), Target(0), 48, 48, {kStarted}},
           {seconds(120), Drawing(0), Target(48), 48, 48, {kGrace}},
           {seconds(140), Drawing(0), Target(48), 48, 46, {kDecrease}},
           // An absent request counts as 0 and ends the demand too.
           {seconds(150), Drawing(0), Target(48), std::nullopt, 0},
           {seconds(160), Drawing(0), Target(48), 32, 32, {kStarted}},
       }},
      {"MinimumHeldDuringTheFirstTwoMinutes",
       {
           {seconds(0), Drawing(0), Target(21), 21, 21, {kStarted}},
           {seconds(30), Drawing(0), Target(21), 21, 19, {kDecrease}},
           // 17 would result: the minimum stands.
           {seconds(40), Drawing(0), Target(19), 21, 18, {kDecrease, kKeepMinimum}},
           {seconds(120) + kJustBefore, Drawing(0), Target(18), 21, 18, {kDecrease, kKeepMinimum}},
           // From 120 s on, the demand goes down to 0 and stays there.
           {seconds(120), Drawing(0), Target(18), 21, 16, {kDecrease}},
           {seconds(130), Drawing(0), Target(18), 21, 14, {kDecrease}},
           {seconds(140), Drawing(0), Target(18), 21, 12, {kDecrease}},
           {seconds(150), Drawing(0), Target(18), 21, 10, {kDecrease}},
           {seconds(160), Drawing(0), Target(18), 21, 8, {kDecrease}},
           {seconds(170), Drawing(0), Target(18), 21, 6, {kDecrease}},
           {seconds(180), Drawing(0), Target(18), 21, 4, {kDecrease}},
           {seconds(190), Drawing(0), Target(18), 21, 2, {kDecrease}},
           {seconds(200), Drawing(0), Target(18), 21, 0, {kDecrease}},
           {seconds(210), Drawing(0), Target(18), 21, 0, {kDecrease}},
       }},
      {"MinimumOfTheCallIsTheOneHeld",
       {
           {seconds(0), Drawing(0), Target(12), 12, 12, {kStarted}, 6},
           {seconds(30), Drawing(0), Target(12), 12, 10, {kDecrease}, 6},
           {seconds(40), Drawing(0), Target(10), 12, 8, {kDecrease}, 6.5},
           {seconds(50), Drawing(0), Target(8), 12, 6.5, {kDecrease, "keeping demand at minimum (6.500000A)"}, 6.5},
       }},
      {"ZeroLimitThenMinimumCheck",
       {
           {seconds(0), Drawing(0), Target(48), 48, 48, {kStarted}},
           // Held at zero: neither an increase (used 0) nor a decrease (0 is not below -4).
           {seconds(30), Drawing(0), Target(0), 48, 48, {kLimited}},
           {seconds(40), Drawing(0), Target(0), 48, 48},
           {seconds(930) + kJustBefore, Drawing(0), Target(0), 48, 48},
           // 900 s sharp: the minimum is offered again.
           {seconds(930), Drawing(0), Target(0), 48, 18},
           // The minimum check began; a zero target starts the zero limit anew.
           {seconds(940), Drawing(0), Target(0), 48, 18, {kLimited}},
           // No decrease while the check lasts, for all of its 60 s ...
           {seconds(990), Drawing(0), Target(18), 48, 18},
           // ... and it ends only after more than 60 s, after this poll's decision.
           {seconds(990) + kJustAfter, Drawing(0), Target(18), 48, 18},
           {seconds(1000), Drawing(0), Target(18), 48, 16, {kDecrease}},
       }},
      {"MinimumCheckEndsEarlyOnAnIncrease",
       {
           {seconds(0), Drawing(0), Target(48), 48, 48, {kStarted}},
           {seconds(30), Drawing(0), Target(0), 48, 48, {kLimited}},
           {seconds(930), Drawing(0), Target(0), 48, 18},
           {seconds(940), Drawing(17), Target(18), 48, 21, {kIncrease}},
           // The check ended with the increase, so decreases resume at once.
           {seconds(950), Drawing(0), Target(21), 48, 19, {kDecrease}},
       }},
      {"ANewDemandStartsTheZeroLimitAfresh",
       {
           {seconds(0), Drawing(0), Target(48), 48, 48, {kStarted}},
           {seconds(30), Drawing(0), Target(0), 48, 48, {kLimited}},
           {seconds(40), Drawing(0), Target(0), 0, 0},
           {seconds(50), Drawing(0), Target(0), 48, 48, {kStarted}},
           {seconds(80), Drawing(0), Target(0), 48, 48, {kLimited}},
           {seconds(930), Drawing(0), Target(0), 48, 48},
           {seconds(980), Drawing(0), Target(0), 48, 18},
       }},
      {"ANewDemandKeepsARunningMinimumCheck",
       {
           {seconds(0), Drawing(0), Target(48), 48, 48, {kStarted}},
           {seconds(30), Drawing(0), Target(0), 48, 48, {kLimited}},
           {seconds(930), Drawing(0), Target(0), 48, 18},
           {seconds(935), Drawing(0), Target(18), 0, 0},
           {seconds(940), Drawing(0), Target(18), 48, 48, {kStarted}},
           // Past the grace time, but the check begun at 930 s still bars decreases.
           {seconds(970), Drawing(0), Target(48), 48, 48},
           {seconds(990) + kJustAfter, Drawing(0), Target(48), 48, 48},
           {seconds(1000), Drawing(0), Target(48), 48, 46, {kDecrease}},
       }},
      {"DrawingAtZeroTargetRestartsTheZeroLimit",
       {
           {seconds(0), Drawing(0), Target(48), 40, 40, {kStarted}},
           // Still drawing 6 A at target 0: an increase, and the 15 minutes start again.
           {seconds(30), Drawing(6), Target(0), 48, 43, {kIncrease, kLimited}},
           {seconds(40), Drawing(6), Target(0), 48, 46, {kIncrease, kLimited}},
           {seconds(50), Drawing(0), Target(0), 48, 46},
           {seconds(940) + kJustBefore, Drawing(0), Target(0), 48, 46},
           {seconds(940), Drawing(0), Target(0), 48, 18},
       }},
      {"TheOfferedMinimumIsNotClampedToTheRequest",
       {
           {seconds(0), Drawing(0), Target(12), 12, 12, {kStarted}},
           {seconds(30), Drawing(0), Target(0), 12, 12, {kLimited}},
           {seconds(930), Drawing(0), Target(0), 12, 18},
       }},
      {"UnusableReadingKeepsTheLastDemand",
       {
           {seconds(0), Drawing(0), Target(48), 48, 48, {kStarted}},
           {seconds(30), Drawing(20), Target(48), 48, 46, {kDecrease}},
           {seconds(40), Failed(), Target(46), 48, 46},
           // A target without a total says nothing either.
           {seconds(50), Drawing(20), TargetDeviceState{.CurrentPhase1 = 16}, 48, 46},
           {seconds(60), Drawing(20), Target(46), 48, 44, {kDecrease}},
       }},
  };
  return scenarios;
}

class DemandScalerTimeline : public ::testing::Test {
 protected:
  // The "msg" of every line logged since the last call; every line must be a
  // debug line naming the device.
  std::vector<std::string> TakeMessages() {
    std::vector<std::string> messages;
    for (const std::string& line : sink_->lines()) {
      auto doc = json::Document::parse(line);
      if (!doc.has_value()) {
        ADD_FAILURE() << line;
        continue;
      }
      std::string level, deviceId, msg;
      for (const auto& member : doc->root().members()) {
        if (member.name() == "level") level = member.value().string();
        if (member.name() == "deviceId") deviceId = member.value().string();
        if (member.name() == "msg") msg = member.value().string();
      }
      EXPECT_EQ(level, "debug") << line;
      EXPECT_EQ(deviceId, kDeviceId) << line;
      messages.push_back(msg);
    }
    sink_->clear();
    return messages;
  }

  ManualClock clock_;
  ScopedClock scopedClock_{clock_};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  DemandScaler scaler_{std::make_shared<log::Logger>(sink_), kDeviceId};
};

TEST_F(DemandScalerTimeline, FollowsTheScript) {
  const Timestamp start = clock_.now();
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    DemandScaler scaler(std::make_shared<log::Logger>(sink_), kDeviceId);
    sink_->clear();
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i << " at " << formatDuration(step.at));
      clock_.set(start.add(step.at));
      if (step.state.has_value()) scaler.SetState(*step.state);
      if (step.target.has_value()) scaler.SetTarget(*step.target);
      EXPECT_EQ(scaler.GetAdjustedDemand(step.minimum, step.request), step.want);
      EXPECT_EQ(TakeMessages(), step.messages);
    }
  }
}

TEST_F(DemandScalerTimeline, ANewScalerPassesRequestsOnUntilItHasStateAndTarget) {
  EXPECT_EQ(scaler_.GetAdjustedDemand(kMinimum, 48), 48);
  scaler_.SetState(Drawing(0));
  clock_.advance(seconds(60));
  EXPECT_EQ(scaler_.GetAdjustedDemand(kMinimum, 48), 48);
  EXPECT_TRUE(TakeMessages().empty());
  // Both known: only now does the demand start, with its grace time.
  scaler_.SetTarget(Target(48));
  clock_.advance(seconds(60));
  EXPECT_EQ(scaler_.GetAdjustedDemand(kMinimum, 48), 48);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{kStarted});
  clock_.advance(seconds(29));
  EXPECT_EQ(scaler_.GetAdjustedDemand(kMinimum, 48), 48);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{kGrace});
}

TEST_F(DemandScalerTimeline, AHandedOverRecordIsTheScalersOwn) {
  DeviceState state = Drawing(20);
  TargetDeviceState target = Target(48);
  scaler_.SetState(state);
  scaler_.SetTarget(target);
  EXPECT_EQ(scaler_.GetAdjustedDemand(kMinimum, 48), 48);
  // The driver reuses its records; the scaler judges what was handed over.
  state.PowerReading->AC->Current.L1 = 47;
  target.CurrentTotal = 0;
  clock_.advance(seconds(30));
  EXPECT_EQ(scaler_.GetAdjustedDemand(kMinimum, 48), 46);
}

struct UsedCase {
  const char* name;
  std::optional<DeviceState> state;
  std::optional<double> want;
};

DeviceState WithAc(ThreePhaseCurrent current, std::optional<double> totalPower) {
  ThreePhasePowerReading ac;
  ac.Current = current;
  ac.Power.Total = totalPower;
  return DeviceState{.PowerReading = PowerReading{.AC = ac}, .RequestedCurrent = 48};
}

TEST(DemandScaler, UsedCurrentComesFromTheLastState) {
  const std::vector<UsedCase> cases{
      {"no state", std::nullopt, std::nullopt},
      {"error", Failed(), std::nullopt},
      {"no reading", DeviceState{.RequestedCurrent = 12}, 12},
      {"no reading, no request", DeviceState{}, std::nullopt},
      {"DC only", DeviceState{.PowerReading = PowerReading{.DC = SimplePowerReading{.Current = 30}},
                              .RequestedCurrent = 10},
       10},
      {"three phases", WithAc({6, 6, 6}, 999), 18},
      {"absent phases count 0", WithAc({6, std::nullopt, 4}, std::nullopt), 10},
      {"one phase at 0", WithAc({std::nullopt, 0, std::nullopt}, 4140), 0},
      // 4140 W over the phases at 230 V is 18 A summed over them, as with the phase currents above.
      {"total power only", WithAc({}, 4140), 18},
      {"no power drawn", WithAc({}, 0), 0},
      {"feeding in", WithAc({}, -100), std::nullopt},
      {"nothing usable", WithAc({}, std::nullopt), std::nullopt},
  };
  for (const UsedCase& c : cases) {
    DemandScaler scaler(std::make_shared<log::Logger>(std::make_shared<log::MemorySink>()), kDeviceId);
    if (c.state.has_value()) scaler.SetState(*c.state);
    EXPECT_EQ(scaler.getUsedCurrent(), c.want) << c.name;
  }
}

TEST(DemandScaler, AVehicleDrawingItsTargetAsTotalPowerIsNotCutBack) {
  ManualClock clock;
  ScopedClock scoped(clock);
  DemandScaler scaler(std::make_shared<log::Logger>(std::make_shared<log::MemorySink>()), kDeviceId);
  scaler.SetState(WithAc({}, 0));
  scaler.SetTarget(Target(18));
  EXPECT_EQ(scaler.GetAdjustedDemand(kMinimum, 48), 48);
  // 18 A at 230 V on the three phases, the whole target: more is wanted, not less.
  scaler.SetState(WithAc({}, 4140));
  clock.advance(seconds(200));
  EXPECT_EQ(scaler.GetAdjustedDemand(kMinimum, 48), 48);
}

// Polls and applies of overlapping cycles reach one scaler from several
// threads; each call must see a whole state (the sanitizer builds check it).
TEST(DemandScaler, OverlappingCallersAreSerialised) {
  ManualClock clock;
  ScopedClock scoped(clock);
  DemandScaler scaler(std::make_shared<log::Logger>(std::make_shared<log::MemorySink>()), kDeviceId);
  constexpr int kRounds = 2000;
  std::vector<std::jthread> threads;
  std::vector<std::vector<double>> results(3);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        results[t].push_back(scaler.GetAdjustedDemand(kMinimum, 48));
        scaler.SetState(Drawing((i + t) % 30));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      scaler.SetTarget(Target(i % 3 == 0 ? 0 : 48));
      clock.advance(seconds(7));
    }
  });
  threads.clear();
  for (const auto& perThread : results) {
    ASSERT_EQ(perThread.size(), static_cast<size_t>(kRounds));
    for (const double demand : perThread) {
      EXPECT_GE(demand, 0);
      EXPECT_LE(demand, 48);
    }
  }
}

}  // namespace
}  // namespace loadwarden::driver::demandscaler
