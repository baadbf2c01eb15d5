/*
 * Checks how a service is built, how its Run loop starts and ends, and what it publishes. The
 * construction tests set expectations on Collaborators first and then call make(), because
 * NewService does its fetching, storing and falling back during that call. The Run tests put the
 * loop on a thread of its own, wait for visible effects and then cancel its context. The
 * publishing tests call publishUpdates and sendHeartbeat directly, so each send follows from one
 * known step.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "fakes.h"
#include "support/print.h"

namespace loadwarden::service {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Return;
using testing::ServiceFixture;
using testing::site;

// Holds the mocks apart from the service, so that a test can script them before anything is built.
// GetConfig and the two load methods get no default here; a test that reaches one of them sets it.
struct Collaborators {
  std::shared_ptr<NiceMock<testing::MockConfigProvider>> provider = std::make_shared<NiceMock<testing::MockConfigProvider>>();
  std::shared_ptr<NiceMock<testing::MockConfigStorage>> storage = std::make_shared<NiceMock<testing::MockConfigStorage>>();
  std::shared_ptr<NiceMock<testing::MockIdTagProvider>> tagProvider = std::make_shared<NiceMock<testing::MockIdTagProvider>>();
  std::shared_ptr<NiceMock<testing::MockIdTagStorage>> tagStorage = std::make_shared<NiceMock<testing::MockIdTagStorage>>();
  std::shared_ptr<NiceMock<testing::MockPublisher>> publisher = std::make_shared<NiceMock<testing::MockPublisher>>();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(sink);

  // By default both stores succeed and the backend lists no id tags, so a test about the
  // configuration need not mention tags.
  Collaborators() {
    ON_CALL(*storage, StoreConfig).WillByDefault(Return(Result<void>{}));
    ON_CALL(*tagStorage, StoreIdTags).WillByDefault(Return(Result<void>{}));
    ON_CALL(*tagProvider, GetIdTags).WillByDefault(Return(IdTags{}));
  }

  // Hands back the Result unopened, since some tests expect construction to fail and read its
  // error.
  Result<std::shared_ptr<Service>> make() {
    return NewService(Context(), "site-1", logger, {provider, storage, publisher, tagProvider, tagStorage},
                      DefaultEnvironment());
  }
};

TEST(NewService, TakesTheBackendsConfigurationStoresItAndDefaultsIntervals) {
  Collaborators c;
  SiteConfiguration config = site({{"m", "DEMO"}});
  // Zero and negative intervals are both replaced by 60s, while the positive 2s is kept. Storage
  // still gets 0s and -5s.
  config.PollingInterval = 0s;
  config.HeartbeatInterval = -5s;
  config.UpdateInterval = 2s;
  EXPECT_CALL(*c.provider, GetConfig(_, "site-1")).WillOnce(Return(config));
  EXPECT_CALL(*c.storage, StoreConfig(config)).WillOnce(Return(Result<void>{}));  // as received
  const IdTags tags{{"t", IdTag{.ID = "t"}}};
  EXPECT_CALL(*c.tagProvider, GetIdTags(_, "site-1")).WillOnce(Return(tags));
  EXPECT_CALL(*c.tagStorage, StoreIdTags(tags)).WillOnce(Return(Result<void>{}));
  auto service = c.make();
  ASSERT_TRUE(service.has_value()) << service.error().message();
  const auto snap = (*service)->snapshot();
  EXPECT_EQ(snap->config.PollingInterval, 60s);
  EXPECT_EQ(snap->config.HeartbeatInterval, 60s);
  EXPECT_EQ(snap->config.UpdateInterval, 2s);
  EXPECT_NE(snap->graph->GetDevice("m"), nullptr);
  EXPECT_EQ(snap->graph->GetDevice("m")->Driver(), nullptr);  // nothing is contacted yet
}

TEST(NewService, FallsBackToTheLocalCopies) {
  Collaborators c;
  EXPECT_CALL(*c.provider, GetConfig).WillOnce(Return(Result<SiteConfiguration>(fail("dial: connection refused"))));
  EXPECT_CALL(*c.storage, LoadConfig).WillOnce(Return(site({{"local", "DEMO"}})));
  // A configuration that came from local storage is not written back to it.
  EXPECT_CALL(*c.storage, StoreConfig).Times(0);
  EXPECT_CALL(*c.tagProvider, GetIdTags).WillOnce(Return(Result<IdTags>(fail("dial: connection refused"))));
  EXPECT_CALL(*c.tagStorage, LoadIdTags).WillOnce(Return(IdTags{}));
  auto service = c.make();
  ASSERT_TRUE(service.has_value());
  EXPECT_NE((*service)->snapshot()->graph->GetDevice("local"), nullptr);
  const auto lines = c.sink->lines();
  // Stops the test before lines[0] to lines[3] are read from a shorter log. Their order also shows
  // that the configuration is settled before the id tags.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"Failed to get config from backend","error":"dial: connection refused")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"Falling back to locally stored config")"));
  EXPECT_THAT(lines[2], HasSubstr(R"("msg":"Failed to get id tags from backend")"));
  EXPECT_THAT(lines[3], HasSubstr(R"("msg":"Falling back to locally stored id tags")"));
}

TEST(NewService, FailsWhenNeitherSourceHasAConfiguration) {
  Collaborators c;
  ON_CALL(*c.provider, GetConfig).WillByDefault(Return(Result<SiteConfiguration>(fail("backend down"))));
  ON_CALL(*c.storage, LoadConfig).WillByDefault(Return(Result<SiteConfiguration>(fail("unmarshal JSON: unexpected end of JSON input"))));
  // The returned error carries the reason of the local load, the last source tried, and not the
  // backend's.
  EXPECT_EQ(c.make().error().message(), "load config: unmarshal JSON: unexpected end of JSON input");

  // Here the configuration is fine, an empty one being accepted, so the failure comes from the id
  // tags alone: they are as necessary for a start as the configuration.
  Collaborators t;
  ON_CALL(*t.provider, GetConfig).WillByDefault(Return(SiteConfiguration{}));
  ON_CALL(*t.tagProvider, GetIdTags).WillByDefault(Return(Result<IdTags>(fail("backend down"))));
  ON_CALL(*t.tagStorage, LoadIdTags).WillByDefault(Return(Result<IdTags>(fail("read file: permission denied"))));
  EXPECT_EQ(t.make().error().message(), "load id tags: read file: permission denied");
}

// Storing is only a copy for later starts, so a failure there must not stop the service or make it
// use local data.
TEST(NewService, AFailedStoreIsLoggedAndTheBackendsDataUsed) {
  Collaborators c;
  ON_CALL(*c.provider, GetConfig).WillByDefault(Return(site({{"m", "DEMO"}})));
  ON_CALL(*c.storage, StoreConfig).WillByDefault(Return(Result<void>(fail("write file: read-only file system"))));
  ON_CALL(*c.tagStorage, StoreIdTags).WillByDefault(Return(Result<void>(fail("write file: disk full"))));
  auto service = c.make();
  ASSERT_TRUE(service.has_value());
  EXPECT_THAT(*c.sink->findMessage("Failed to store config"), HasSubstr("read-only file system"));
  EXPECT_THAT(*c.sink->findMessage("Failed to store id tags"), HasSubstr("disk full"));
  EXPECT_NE((*service)->snapshot()->graph->GetDevice("m"), nullptr);
}

// a and b name each other as parent, so neither can hang below a root. The service must still
// start and report both ids in one line.
TEST(NewService, ParentCyclesAreReported) {
  Collaborators c;
  SiteConfiguration config = site({{"a", "DEMO"}, {"b", "DEMO"}});
  (*config.DeviceConfigurations)["a"].ParentDeviceId = "b";
  (*config.DeviceConfigurations)["b"].ParentDeviceId = "a";
  ON_CALL(*c.provider, GetConfig).WillByDefault(Return(config));
  ASSERT_TRUE(c.make().has_value());
  const auto line = c.sink->findMessage("Device parents form a cycle; the first device is taken out of the tree");
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr(R"("deviceIds":"a, b")"));
}

TEST(Run, TicksStartCyclesPublishingAndHeartbeatsAndCancellationEndsIt) {
  SiteConfiguration config = site({{"d", "TEST"}});
  config.PollingInterval = 10ms;
  config.UpdateInterval = 10ms;
  config.HeartbeatInterval = 10ms;
  ServiceFixture f(config);
  // Atomic because the publisher's actions run off the test thread, which reads the counters while
  // waiting.
  std::atomic<int> heartbeats{0};
  std::atomic<int> published{0};
  ON_CALL(*f.publisher, PublishHeartbeat(_, _)).WillByDefault([&](const Context&, const Heartbeat& h) {
    EXPECT_EQ(h.ProjectID, "site-1");
    heartbeats++;
    return Result<void>{};
  });
  ON_CALL(*f.publisher, PublishDeviceState(_, _)).WillByDefault([&](const Context&, const DeviceStates& s) {
    EXPECT_EQ(s.size(), 1u);
    published++;
    return Result<void>{};
  });
  ON_CALL(*f.publisher, PublishDeviceMetadata(_, _)).WillByDefault(Return(Result<void>{}));
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<bool> returned{false};
  // Not atomic: it is written before the runner ends and read after join(), which orders the two.
  std::optional<Error> result;
  std::thread runner([&] {
    result = f.service->Run(ctx);
    returned = true;
  });
  EXPECT_TRUE(testing::eventually([&] {
    auto d = f.drivers.instance("d");
    // One published state is enough, because unchanged states are not sent again, whereas
    // heartbeats go out on each tick and can be counted to 2.
    return d && d->polls >= 3 && heartbeats >= 2 && published >= 1;
  }));
  cancel();
  EXPECT_TRUE(testing::eventually([&] { return returned.load(); }));
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(is(*result, ErrCanceled));
}

TEST(Run, ReturnsPromptlyWhileACycleHangs) {
  SiteConfiguration config = site({{"stuck", "TEST"}});
  ServiceFixture f(config);
  // Shared with the init lambda, which keeps its own reference, so the gate exists for as long as
  // something may be waiting on it.
  auto gate = std::make_shared<testing::Gate>();
  f.drivers.behaviour("stuck")->init = [gate] {
    gate->waitForever();
    return Result<void>{};
  };
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    f.service->Run(ctx);
    returned = true;
  });
  // The driver instance exists once the cycle has got as far as the device. Cancelling earlier
  // could end Run before anything hangs.
  ASSERT_TRUE(testing::eventually([&] { return f.drivers.instance("stuck") != nullptr; }));
  cancel();
  EXPECT_TRUE(testing::eventually([&] { return returned.load(); }));
  runner.join();
  // Opened only after Run has returned, which proves that Run did not wait for the stuck init.
  // Opening it then lets that init finish.
  gate->open();
}

TEST(Publishing, OnlyChangesAreSentAndFailuresAreRetriedNextTime) {
  ManualClock clock;
  // Set up before the fixture, so the replaced clock is in force for the whole life of the
  // service.
  ScopedClock scoped(clock);
  ServiceFixture f(site({{"a", "TEST"}, {"b", "BREAKER"}}));
  std::vector<DeviceStates> sent;
  bool failing = false;
  ON_CALL(*f.publisher, PublishDeviceState(_, _)).WillByDefault([&](const Context&, const DeviceStates& s) {
    // Recorded before the result is chosen, so sent counts attempts, including those that fail.
    sent.push_back(s);
    return failing ? Result<void>(fail("channel closed")) : Result<void>{};
  });
  ON_CALL(*f.publisher, PublishDeviceMetadata(_, _)).WillByDefault(Return(Result<void>{}));

  f.service->publishUpdates(Context());  // nothing polled yet: both empty states go out
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 2u);
  EXPECT_THAT(*f.sink->findMessage("Published device states"), HasSubstr(R"("count":2)"));

  // Without this, findMessage could find the line of the first call and hide a missing second one.
  f.sink->clear();
  f.service->publishUpdates(Context());  // no poll in between: nothing to send, still logged
  EXPECT_EQ(sent.size(), 1u);
  // The count is 2 although nothing was sent, so it is not the number of states in the message.
  EXPECT_THAT(*f.sink->findMessage("Published device states"), HasSubstr(R"("count":2)"));

  f.drivers.behaviour("a")->state = [](const Context&) {
    return Result<DeviceState>(DeviceState{.PowerReading = PowerReading{.Timestamp = Now()}});
  };
  // Gives a a power reading where it had an empty state. b still equals what was sent before, so
  // it stays out of the next message.
  f.poll();
  failing = true;
  f.service->publishUpdates(Context());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].size(), 1u);  // only the changed device
  EXPECT_EQ(sent[1].count("a"), 1u);
  EXPECT_THAT(*f.sink->findMessage("Failed to publish device states"), HasSubstr("channel closed"));

  failing = false;
  // No poll has happened since the failure, so a goes out only because a failed send does not mark
  // its state as sent.
  f.service->publishUpdates(Context());  // the failed change goes out again
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].count("a"), 1u);
}

TEST(Publishing, BackoffIsNotAFailureWorthLogging) {
  ServiceFixture f(site({{"a", "BREAKER"}}));
  // One backoff error is wrapped and the others are bare: the service has to recognise it inside a
  // chain too.
  ON_CALL(*f.publisher, PublishDeviceState(_, _)).WillByDefault(Return(Result<void>(fail(wrap("publish", ErrBackoff)))));
  ON_CALL(*f.publisher, PublishDeviceMetadata(_, _)).WillByDefault(Return(Result<void>(fail(ErrBackoff))));
  ON_CALL(*f.publisher, PublishHeartbeat(_, _)).WillByDefault(Return(Result<void>(fail(ErrBackoff))));
  f.service->publishUpdates(Context());
  f.service->sendHeartbeat(Context());
  // The whole log is empty, so a backoff is not reported as a success either.
  EXPECT_TRUE(f.sink->lines().empty()) << f.sink->text();

  // The counterpart: any other error from the same call is logged, so the silence above is due to
  // the backoff.
  ON_CALL(*f.publisher, PublishHeartbeat(_, _)).WillByDefault(Return(Result<void>(fail("dial: refused"))));
  f.service->sendHeartbeat(Context());
  EXPECT_THAT(*f.sink->findMessage("sendHeartbeat: Failed to publish heartbeat"), HasSubstr("dial: refused"));
}

}  // namespace
}  // namespace loadwarden::service
