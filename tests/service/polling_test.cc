/*
 * Checks what a polling round leaves behind for a device: its state, its failure record, its
 * driver and the log. A typical test builds a fixture, sets a driver's behaviour, polls and reads
 * the results through the service's snapshot. Behaviour is set before the driver is first used,
 * because drivers are made during polling and then kept. Where timing matters, a manual clock
 * replaces waiting, or a gate holds a driver inside a call. A closed gate must be opened before
 * the test ends, since the fixture's destructor waits for tasks that still hold the service.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "fakes.h"
#include "strategy/registry.h"
#include "support/print.h"

namespace loadwarden::service {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Return;
using testing::Behaviour;
using testing::Gate;
using testing::TestDrivers;
using testing::ServiceFixture;
using testing::site;

TEST(Polling, EachFailureKindLeavesItsTextInTheState) {
  const Error deviceError("read voltages: connection refused");
  const struct {
    const char* type;
    std::function<void(Behaviour&)> setup;
    // The prefix tells which step failed; the driver's own text follows it unchanged.
    std::string error;
  } cases[] = {
      {"NO_SUCH_DRIVER", [](Behaviour&) {}, "get driver instance: make driver: invalid driver name"},
      {"TEST", [&](Behaviour& b) { b.init = [&] { return Result<void>(fail(deviceError)); }; },
       "get driver instance: init driver: read voltages: connection refused"},
      {"TEST", [&](Behaviour& b) { b.state = [&](const Context&) { return Result<DeviceState>(fail(deviceError)); }; },
       "get device state: read voltages: connection refused"},
      {"TEST", [&](Behaviour& b) { b.metadata = [&] { return Result<DeviceMetadata>(fail(deviceError)); }; },
       "get device metadata: read voltages: connection refused"},
  };
  for (const auto& c : cases) {
    // This clock stands still unless advanced, so ErrorAt can be compared exactly.
    ManualClock clock;
    ScopedClock scoped(clock);
    ServiceFixture f(site({{"d", c.type}, {"ok", "TEST"}}));
    c.setup(*f.drivers.behaviour("d"));
    f.poll();
    const auto poll = f.device("d").Poll();
    // Comparing the whole state also shows that nothing else is set: in the metadata case the
    // driver's default 16 A request must not appear beside the error.
    EXPECT_EQ(poll->State, (DeviceState{.Error = c.error, .ErrorAt = clock.now()})) << c.error;
    EXPECT_EQ(poll->Metadata, DeviceMetadata{});
    ASSERT_TRUE(f.failure("d").has_value());
    EXPECT_EQ(f.failure("d")->FailCount, 1);
    const auto line = f.sink->findMessage("Error while polling device");
    ASSERT_TRUE(line.has_value());
    EXPECT_THAT(*line, HasSubstr(R"("deviceId":"d","deviceName":"name of d","driver":")" + std::string(c.type)));
    // The other device is not disturbed.
    EXPECT_EQ(f.device("ok").State().RequestedCurrent, 16);
    EXPECT_EQ(f.device("ok").Metadata().Model, "test");
    EXPECT_FALSE(f.failure("ok").has_value());
  }
}

// The test factory passes types other than TEST to the real one, which rejects this name. Only the
// end of the error is compared, because the failing steps put their own prefixes before it.
TEST(Polling, ADeviceWithoutAKnownDriverHasNoDriver) {
  ServiceFixture f(site({{"d", "alfen"}}));
  f.poll();
  EXPECT_EQ(f.device("d").Driver(), nullptr);
  EXPECT_THAT(*f.device("d").State().Error, ::testing::EndsWith("invalid driver name"));
}

TEST(Polling, ALateAnswerIsDroppedAfterTheDeadline) {
  ServiceFixture f(site({{"slow", "TEST"}}), 50ms);
  // Shared ownership keeps the gate alive for a worker that is still blocked after poll has
  // returned.
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> answered{false};
  f.drivers.behaviour("slow")->state = [gate, &answered](const Context&) {
    gate->waitForever();  // ignores its context, like a driver stuck in I/O
    answered = true;
    return Result<DeviceState>(DeviceState{.RequestedCurrent = 32});
  };
  f.poll();
  EXPECT_EQ(f.device("slow").State().Error, "context deadline exceeded");
  gate->open();
  // The behaviour refers to a local that is destroyed before the fixture, so the test waits here
  // for the worker to write it.
  ASSERT_TRUE(testing::eventually([&] { return answered.load(); }));
  EXPECT_EQ(f.device("slow").State().Error, "context deadline exceeded");
  EXPECT_EQ(f.failure("slow")->FailCount, 1);
}

TEST(Polling, CancelledCycleReportsCancellation) {
  ServiceFixture f(site({{"d", "TEST"}}));
  auto gate = std::make_shared<Gate>();
  f.drivers.behaviour("d")->state = [gate](const Context&) {
    gate->waitForever();  // a driver that does not look at its context
    return Result<DeviceState>(DeviceState{});
  };
  auto [ctx, cancel] = withCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    // The driver counts a poll before it runs its behaviour, so a count above zero means the
    // cancellation arrives with the device call already under way, not before the round starts.
    testing::eventually([&] { return f.drivers.instance("d") && f.drivers.instance("d")->polls > 0; });
    cancel();
  });
  f.poll(ctx);
  canceller.join();
  EXPECT_EQ(f.device("d").State().Error, "context canceled");
  // Without this the worker would keep the service, and the fixture's wait at the end would time
  // out.
  gate->open();
}

// An exception differs from a returned error: it is logged with a stack trace and counted, but its
// text does not go into the device's state.
TEST(Polling, AThrowingDriverIsAPanicThatCountsAsAFailure) {
  ServiceFixture f(site({{"bad", "TEST"}, {"good", "TEST"}}));
  f.drivers.behaviour("bad")->state = [](const Context&) -> Result<DeviceState> {
    throw std::runtime_error("index out of range");
  };
  f.poll();
  const auto line = f.sink->findMessage("Panic while polling device");
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr(R"("error":"index out of range","deviceId":"bad","deviceName":"name of bad","driver":"TEST","stacktrace":")"));
  EXPECT_EQ(f.failure("bad")->FailCount, 1);
  EXPECT_EQ(f.device("bad").State(), DeviceState{});  // a panic leaves the node as it was
  EXPECT_EQ(f.device("good").State().RequestedCurrent, 16);
}

TEST(Polling, FailingDevicesArePausedLongerPerFailureUpToThirtySeconds) {
  ManualClock clock;
  ScopedClock scoped(clock);
  ServiceFixture f(site({{"d", "TEST"}}));  // polling interval 1 s
  bool failing = true;
  f.drivers.behaviour("d")->state = [&](const Context&) {
    return failing ? Result<DeviceState>(fail("no answer")) : Result<DeviceState>(DeviceState{});
  };
  // The instance is null until the first poll has made the driver, so this may be called only
  // after that.
  auto polls = [&] { return f.drivers.instance("d")->polls.load(); };
  f.poll();
  ASSERT_EQ(polls(), 1);
  // After failure n the device rests for min(5 n, 30) seconds, counted from the failure.
  for (int n = 1; n <= 7; ++n) {
    // Failure 1 gives 5 s and failure 6 gives 30 s. Failure 7 would give 35 s, so the last round
    // shows the cap at work.
    const Duration pause = std::min<Duration>(std::chrono::seconds(5 * n), 30s);
    // The end of the pause still belongs to it. After failure 1 the device is skipped at exactly 5
    // s and polled at 5.001 s, which becomes failure 2 and starts a pause of 10 s from there.
    clock.advance(pause);
    f.poll();
    EXPECT_EQ(polls(), n) << "polled again before the pause of failure " << n << " was over";
    clock.advance(1ms);
    f.poll();
    EXPECT_EQ(polls(), n + 1) << "not polled after the pause of failure " << n;
    EXPECT_EQ(f.failure("d")->FailCount, n + 1);
  }
  failing = false;
  // Longer than the 30 s cap, so the device is due however many failures it has had.
  clock.advance(31s);
  f.poll();
  // One good answer removes the record altogether, and the state no longer carries the error.
  EXPECT_FALSE(f.failure("d").has_value());
  EXPECT_EQ(f.device("d").State(), DeviceState{});
}

TEST(Polling, DriversAreMadeOnceAndKept) {
  ServiceFixture f(site({{"a", "TEST"}, {"b", "TEST"}, {"c", "BREAKER"}}));
  for (int i = 0; i < 3; ++i) f.poll();
  // The BREAKER comes from the real factory, which this counter does not see, so three devices
  // give two.
  EXPECT_EQ(f.drivers.made(), 2);
  EXPECT_EQ(f.device("a").Driver(), f.drivers.instance("a"));
  EXPECT_NE(f.device("c").Driver(), nullptr);
  // Without failures there is no pause, so three rounds in quick succession make three polls.
  EXPECT_EQ(f.drivers.instance("a")->polls, 3);
}

TEST(Polling, ASlowInitDoesNotDelayLookUpsOfExistingDrivers) {
  ServiceFixture f(site({{"fast", "TEST"}}));
  f.poll();  // fast's driver exists from now on
  auto gate = std::make_shared<Gate>();
  auto snap = f.service->snapshot();
  std::thread creating([&] {
    f.drivers.behaviour("new")->init = [gate] {
      gate->waitForever();
      return Result<void>{};
    };
    (void)f.service->getDriverInstance(Context(), *snap->drivers, "new", "TEST", RawJson{});
  });
  // The factory stores the instance before Init can finish behind the closed gate, so from here on
  // the creation is known to be in progress.
  ASSERT_TRUE(testing::eventually([&] { return f.drivers.instance("new") != nullptr; }));
  // If this look-up waited for the other driver's Init it would never return, because the gate
  // opens only afterwards.
  auto found = f.service->getDriverInstance(Context(), *snap->drivers, "fast", "TEST", RawJson{});
  EXPECT_TRUE(found.has_value());
  // Must come before the join, which would otherwise wait forever on the blocked Init.
  gate->open();
  creating.join();
}

}  // namespace
}  // namespace loadwarden::service
