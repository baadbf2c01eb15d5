/*
 * Drives a service by direct calls to its pull, device test and transaction methods, and checks
 * its snapshots, drivers and log lines afterwards. Backend gives the service mocks that the test
 * keeps hold of, so a new ON_CALL on one of them decides what the next pull receives. Snapshots
 * taken before and after a call are compared by pointer, which tells a part that was carried over
 * from one that was rebuilt. No Run loop is started here, so a polling cycle happens just where a
 * test asks for one.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "support/print.h"

namespace loadwarden::service {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Return;
using testing::site;

// A service whose backend answers what each test sets.
struct Backend {
  std::shared_ptr<NiceMock<testing::MockConfigProvider>> provider = std::make_shared<NiceMock<testing::MockConfigProvider>>();
  std::shared_ptr<NiceMock<testing::MockConfigStorage>> storage = std::make_shared<NiceMock<testing::MockConfigStorage>>();
  std::shared_ptr<NiceMock<testing::MockIdTagProvider>> tagProvider = std::make_shared<NiceMock<testing::MockIdTagProvider>>();
  std::shared_ptr<NiceMock<testing::MockIdTagStorage>> tagStorage = std::make_shared<NiceMock<testing::MockIdTagStorage>>();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  testing::TestDrivers drivers;
  // Declared after the mocks and the drivers, so it is destroyed before them.
  std::shared_ptr<Service> service;

  explicit Backend(const SiteConfiguration& initial, IdTags tags = {}) {
    // These defaults must be set before NewService is called, because it already fetches and
    // stores the configuration and the id tags.
    ON_CALL(*provider, GetConfig).WillByDefault(Return(initial));
    ON_CALL(*storage, StoreConfig).WillByDefault(Return(Result<void>{}));
    ON_CALL(*tagProvider, GetIdTags).WillByDefault(Return(tags));
    ON_CALL(*tagStorage, StoreIdTags).WillByDefault(Return(Result<void>{}));
    Environment env = DefaultEnvironment();
    // Drivers come from the test's own factory, which lets a test script a device through
    // behaviour() and count instances with made().
    env.makeDriver = drivers.factory();
    service = *NewService(Context(), "site-1", std::make_shared<log::Logger>(sink),
                          {provider, storage, std::make_shared<NiceMock<testing::MockPublisher>>(), tagProvider,
                           tagStorage},
                          std::move(env));
  }
  // Runs on every way out of a test, including the early return of a failed ASSERT.
  ~Backend() { testing::releaseService(service); }
};

// Returns a fresh value on each call, so a test can change one copy and know that it differs from
// the running configuration in that change alone.
SiteConfiguration twoChargers() {
  SiteConfiguration c = site({{"a", "TEST"}, {"b", "TEST"}});
  c.Strategy = "DEMO";
  return c;
}

// Strategy and polling interval change but the devices do not, so graph, drivers and failures must
// be the same objects after the pull.
TEST(PullConfig, AChangeOutsideTheDevicesKeepsDriversAndFailures) {
  Backend b(twoChargers());
  b.drivers.behaviour("b")->state = [](const Context&) { return Result<DeviceState>(fail("offline")); };
  // This cycle makes both drivers and records b's failure; without it there would be nothing to
  // carry over.
  b.service->pollAndControlDevices(Context());
  const auto before = b.service->snapshot();
  SiteConfiguration next = twoChargers();
  next.Strategy = "NOPE";
  // A negative interval tells the two forms apart: storage gets -1s, while the snapshot holds the
  // 60s default.
  next.PollingInterval = -1s;
  EXPECT_CALL(*b.storage, StoreConfig(next)).WillOnce(Return(Result<void>{}));  // stored as received
  ON_CALL(*b.provider, GetConfig).WillByDefault(Return(next));
  b.service->PullConfig(Context());
  const auto after = b.service->snapshot();
  EXPECT_EQ(after->graph, before->graph);
  EXPECT_EQ(after->drivers, before->drivers);
  EXPECT_EQ(after->failures, before->failures);
  EXPECT_EQ(after->failures->copy().count("b"), 1u);
  EXPECT_EQ(after->config.Strategy, "NOPE");
  EXPECT_EQ(after->config.PollingInterval, 60s);
  EXPECT_TRUE(b.sink->findMessage("PullConfig: Stored config").has_value());
  b.service->pollAndControlDevices(Context());
  // Two devices over two cycles: the first cycle made 2 drivers and the second reused them, b's
  // included although its state read had failed.
  EXPECT_EQ(b.drivers.made(), 2);
  // The pull accepts an unknown strategy; it is reported when a cycle tries to execute it.
  EXPECT_TRUE(b.sink->findMessage("Failed to execute strategy: invalid strategy").has_value());
}

// Only a's parameters change, yet b loses its driver and its failure too: one changed device
// rebuilds the whole set.
TEST(PullConfig, ChangedDeviceParametersDropEveryDriverAndFailure) {
  Backend b(twoChargers());
  b.drivers.behaviour("b")->state = [](const Context&) { return Result<DeviceState>(fail("offline")); };
  b.service->pollAndControlDevices(Context());
  const auto before = b.service->snapshot();
  SiteConfiguration next = twoChargers();
  (*next.DeviceConfigurations)["a"].DriverParams = {R"({"x": 1})"};
  ON_CALL(*b.provider, GetConfig).WillByDefault(Return(next));
  b.service->PullConfig(Context());
  const auto after = b.service->snapshot();
  EXPECT_NE(after->graph, before->graph);
  EXPECT_NE(after->drivers, before->drivers);
  EXPECT_TRUE(after->failures->copy().empty());
  EXPECT_EQ(after->graph->GetDevice("a")->State(), DeviceState{});  // never polled in the new graph
  EXPECT_TRUE(b.sink->findMessage("PullConfig: Device configuration has changed").has_value());
  b.service->pollAndControlDevices(Context());
  // made() counts over the whole test: 2 before the pull and 2 after it.
  EXPECT_EQ(b.drivers.made(), 4);  // both devices got new instances
}

// Parameters are compared as text, not as parsed JSON: the two values differ by one space after
// the colon, and that is enough to replace the drivers.
TEST(PullConfig, RespacedParametersCountAsAChange) {
  Backend b(twoChargers());
  SiteConfiguration spaced = twoChargers();
  (*spaced.DeviceConfigurations)["a"].DriverParams = {R"({"x":1})"};
  ON_CALL(*b.provider, GetConfig).WillByDefault(Return(spaced));
  b.service->PullConfig(Context());
  // Taken after the first pull, which is itself a change from no parameters to some, so the last
  // check sees the effect of the space alone.
  const auto first = b.service->snapshot();
  (*spaced.DeviceConfigurations)["a"].DriverParams = {R"({"x": 1})"};
  ON_CALL(*b.provider, GetConfig).WillByDefault(Return(spaced));
  b.service->PullConfig(Context());
  EXPECT_NE(b.service->snapshot()->drivers, first->drivers);
}

TEST(PullConfig, AFailedPullChangesNothing) {
  Backend b(twoChargers());
  const auto before = b.service->snapshot();
  ON_CALL(*b.provider, GetConfig).WillByDefault(Return(Result<SiteConfiguration>(fail("AMQP RPC request: timeout"))));
  // Set after Backend is built, because construction stores the configuration once and would break
  // an expectation of zero calls.
  EXPECT_CALL(*b.storage, StoreConfig).Times(0);
  b.service->PullConfig(Context());
  // The snapshot pointer itself is compared: a failed pull does not even publish an equal copy.
  EXPECT_EQ(b.service->snapshot(), before);
  EXPECT_THAT(*b.sink->findMessage("PullConfig: Failed to get config from backend"), HasSubstr("timeout"));
}

TEST(TestDevice, UsesTheDriverKeptForTheId) {
  Backend b(twoChargers());
  auto first = b.service->TestDevice(Context(), "new", DeviceConfiguration{.DriverType = "DEMO"});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Model, "demo");
  // The id alone selects the driver. The first call left a DEMO driver under "new", so asking for
  // BREAKER still reaches that one.
  auto second = b.service->TestDevice(Context(), "new", DeviceConfiguration{.DriverType = "BREAKER"});
  EXPECT_EQ(second->Model, "demo");
  // A configured device answers through its own driver, whatever the request says.
  b.service->pollAndControlDevices(Context());
  EXPECT_EQ(b.service->TestDevice(Context(), "a", DeviceConfiguration{.DriverType = "DEMO"})->Model, "test");
}

// Each device fails one stage later than the one before it: making the driver, its init, then
// reading metadata. The prefix of the message names the stage.
TEST(TestDevice, FailuresLeaveNoDriverBehind) {
  Backend b(twoChargers());
  auto unknown = b.service->TestDevice(Context(), "x", DeviceConfiguration{.DriverType = "alfen"});
  EXPECT_EQ(unknown.error().message(), "get driver: make driver: invalid driver name");
  b.drivers.behaviour("y")->init = [] { return Result<void>(fail("connect: no route to host")); };
  auto init = b.service->TestDevice(Context(), "y", DeviceConfiguration{.DriverType = "TEST"});
  EXPECT_EQ(init.error().message(), "get driver: init driver: connect: no route to host");
  b.drivers.behaviour("z")->metadata = [] { return Result<DeviceMetadata>(fail("timeout")); };
  auto metadata = b.service->TestDevice(Context(), "z", DeviceConfiguration{.DriverType = "TEST"});
  EXPECT_EQ(metadata.error().message(), "get device metadata: timeout");
  const auto drivers = b.service->snapshot()->drivers;
  // A driver left under x or y would be picked up by the next request for that id, since a kept
  // driver wins over the requested type.
  EXPECT_EQ(drivers->find("x"), nullptr);
  EXPECT_EQ(drivers->find("y"), nullptr);
}

TEST(TransactionStarted, TheLastTagOfAControllerCountsWhileTheBackendListsIt) {
  const IdTags tags{{"t1", IdTag{.ID = "t1"}}, {"t2", IdTag{.ID = "t2"}}};
  Backend b(twoChargers(), tags);
  EXPECT_TRUE(b.service->TransactionStarted(Context(), "evse-1", "t1").has_value());
  b.service->TransactionStarted(Context(), "evse-1", "t2");
  b.service->TransactionStarted(Context(), "evse-2", "withdrawn");
  // An empty controller id is warned about but still recorded, so it appears under the key ""
  // below.
  b.service->TransactionStarted(Context(), "", "t1");
  EXPECT_THAT(*b.sink->findMessage("TransactionStarted: empty evseControllerId"), HasSubstr(R"("level":"warn")"));
  const auto authorised = b.service->getAuthenticatedIdTags();
  // Of four calls two entries remain: evse-1 holds t2, which replaced t1, and evse-2 is left out
  // because the backend does not list its tag.
  EXPECT_EQ(authorised, (std::map<std::string, IdTag>{{"", tags.at("t1")}, {"evse-1", tags.at("t2")}}));
  EXPECT_THAT(*b.sink->findMessage("getAuthenticatedIdTags: unknown id tag"),
              HasSubstr(R"("idTag":"withdrawn","evseControllerId":"evse-2")"));
}

TEST(GetIdTags, NewTagsCountEvenWhenStoringFails) {
  Backend b(twoChargers(), IdTags{{"old", IdTag{.ID = "old"}}});
  b.service->GetIdTags(Context());
  // The transaction starts before its tag is known. It is remembered all the same, and the tag is
  // looked up when the authorised tags are asked for.
  b.service->TransactionStarted(Context(), "evse", "new");
  EXPECT_TRUE(b.service->getAuthenticatedIdTags().empty());
  ON_CALL(*b.tagProvider, GetIdTags).WillByDefault(Return(IdTags{{"new", IdTag{.ID = "new"}}}));
  ON_CALL(*b.tagStorage, StoreIdTags).WillByDefault(Return(Result<void>(fail("disk full"))));
  b.service->GetIdTags(Context());
  EXPECT_TRUE(b.sink->findMessage("GetIdTags: Failed to store id tags").has_value());
  // No second TransactionStarted was needed: the new list alone makes the remembered tag count,
  // although writing it to storage failed.
  EXPECT_EQ(b.service->getAuthenticatedIdTags().count("evse"), 1u);
  // A failed fetch keeps the tags in use.
  ON_CALL(*b.tagProvider, GetIdTags).WillByDefault(Return(Result<IdTags>(fail("timeout"))));
  b.service->GetIdTags(Context());
  EXPECT_TRUE(b.sink->findMessage("GetIdTags: Failed to get id tags from backend").has_value());
  EXPECT_EQ(b.service->getAuthenticatedIdTags().count("evse"), 1u);
}

}  // namespace
}  // namespace loadwarden::service
