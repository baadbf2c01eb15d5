// A whole site from a local config.json: the backend is away, the service
// starts from the file, polls a breaker and demo devices, writes targets and
// serves its gauges, and stops cleanly.
#include <gtest/gtest.h>

#include "backend/configstorage/configstorage.h"
#include "backend/idtagstorage/idtagstorage.h"
#include "fakes.h"
#include "metrics/server.h"
#include "support/files.h"
#include "support/http.h"

namespace loadwarden::service {
namespace {

using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Return;

// The breaker is the root with both demo devices below it. demo2 has a limit for its first phase
// only, and its phases are wired to the site in a different order from demo1's. Updates and
// heartbeats are set 180,000 times further apart than polls, so the test can wait on polling
// cycles alone.
constexpr const char* kConfig = R"({
  "DeviceConfigurations": {
    "grid": {"DriverType": "BREAKER", "Name": "Grid", "MaxCurrentPhase1": 32, "MaxCurrentPhase2": 32, "MaxCurrentPhase3": 32},
    "demo1": {"DriverType": "DEMO", "ParentDeviceId": "grid", "Name": "Demo 1", "MaxCurrentPhase1": 16, "MaxCurrentPhase2": 16, "MaxCurrentPhase3": 16, "PhaseMapping": {"L1": 1, "L2": 2, "L3": 3}},
    "demo2": {"DriverType": "DEMO", "ParentDeviceId": "grid", "Name": "Demo 2", "MaxCurrentPhase1": 10, "PhaseMapping": {"L1": 2, "L2": 3, "L3": 1}}
  },
  "RootDeviceID": "grid",
  "Strategy": "DEMO",
  "PollingInterval": 20000000,
  "UpdateInterval": 3600000000000,
  "HeartbeatInterval": 3600000000000,
  "CollectMetrics": true
})";

TEST(Site, RunsFromTheLocalConfigurationAndServesItsGauges) {
  loadwarden::testing::TempDir dir;
  // Written before NewService, which reads it during construction. No id tag file is written, and
  // the start must succeed without one.
  loadwarden::testing::writeFile(dir.path() / "config.json", kConfig);
  auto sink = std::make_shared<log::MemorySink>();
  auto logger = std::make_shared<log::Logger>(sink);
  auto provider = std::make_shared<NiceMock<testing::MockConfigProvider>>();
  auto tagProvider = std::make_shared<NiceMock<testing::MockIdTagProvider>>();
  // Both fetches fail, which forces the real storages below to supply the data.
  ON_CALL(*provider, GetConfig).WillByDefault(Return(Result<SiteConfiguration>(fail("dial: connection refused"))));
  ON_CALL(*tagProvider, GetIdTags).WillByDefault(Return(Result<IdTags>(fail("dial: connection refused"))));
  auto made = NewService(Context(), "site-1", logger,
                         {provider, std::make_shared<backend::configstorage::Storage>(logger, dir.path()),
                          std::make_shared<NiceMock<testing::MockPublisher>>(), tagProvider,
                          std::make_shared<backend::idtagstorage::Storage>(logger, dir.path())},
                         DefaultEnvironment());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto service = std::move(*made);

  auto [ctx, cancel] = withCancel(Context());
  const int port = loadwarden::testing::freePort();
  WaitGroup group;
  // One count for the metrics server and one for the Run loop. Adding them before the threads
  // start keeps wait() from seeing zero too early.
  group.add(2);
  std::thread metricsServer([&, ctx = ctx] { metrics::Serve(port, ctx, group, logger); });
  std::optional<Error> ran;
  std::thread loop([&, ctx = ctx] {
    ran = service->Run(ctx);
    group.done();
  });

  // A few cycles: every demo device read and given its target.
  ASSERT_TRUE(testing::eventually([&] {
    // Copied once per attempt, so the three searches look at the same state of the log.
    const auto text = sink->text();
    return text.find(R"("msg":"Applied target state to device","deviceId":"demo1")") != std::string::npos &&
           text.find(R"("msg":"Applied target state to device","deviceId":"demo2")") != std::string::npos &&
           text.find(R"("msg":"Applied target state to devices")") != std::string::npos;
  }));
  const auto snap = service->snapshot();
  for (const char* id : {"demo1", "demo2"}) {
    const DeviceState state = snap->graph->GetDevice(id)->State();
    ASSERT_TRUE(state.PowerReading.has_value()) << id;
    EXPECT_TRUE(state.PowerReading->IsValid());
    EXPECT_EQ(snap->graph->GetDevice(id)->Metadata().Model, "demo");
  }
  EXPECT_EQ(snap->graph->GetDevice("grid")->Parent, nullptr);
  // The root breaker cannot be written to. Its failure is logged and must not keep the demo
  // devices from getting their targets.
  EXPECT_THAT(*sink->findMessage("Failed to apply target state for device"), HasSubstr("breaker driver is read-only"));

  // The server starts on its own thread and may not be listening yet when the first cycles are
  // done.
  ASSERT_TRUE(loadwarden::testing::waitForListener(port));
  const auto scraped = loadwarden::testing::request(port, "GET", "/metrics");
  ASSERT_TRUE(scraped.has_value());
  EXPECT_THAT(*scraped, HasSubstr(R"(device_state{id="demo1",name="Demo 1",part="ac3_power_total"})"));
  // The 10 is demo2's MaxCurrentPhase1 from the configuration above.
  EXPECT_THAT(*scraped, HasSubstr(R"(device_target_state{id="demo2",name="Demo 2",part="ac3_l1"} 10)"));
  EXPECT_THAT(*scraped, HasSubstr("process_resident_memory_bytes"));

  // Both threads run on copies of this context, so one call ends the loop and the server.
  cancel();
  EXPECT_TRUE(group.wait(withTimeout(Context(), std::chrono::seconds(10)).first));
  loop.join();
  metricsServer.join();
  // Written by the loop thread, so it is read only after the join above.
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->message(), "context canceled");
  EXPECT_TRUE(sink->findMessage("Shut down metrics HTTP server").has_value());
  // Stopping through the context must be logged as a shutdown, not as a server error.
  EXPECT_FALSE(sink->findMessage("Error while running metrics HTTP server").has_value());
  testing::releaseService(service);
}

}  // namespace
}  // namespace loadwarden::service
