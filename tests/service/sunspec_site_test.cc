// The three SunSpec drivers inside a running service: made by the real
// factory from a site configuration, polled by the service's own timer
// against simulated devices on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "log/memorysink.h"
#include "service/service.h"
#include "support/modbusserver.h"
#include "support/modbussunspec.h"
#include "support/print.h"

namespace loadwarden::service {
namespace {

using loadwarden::testing::CommonBlock;
using loadwarden::testing::InverterBlock;
using loadwarden::testing::MeterBlock;
using loadwarden::testing::ModbusServer;
using loadwarden::testing::StorageBlock;
using loadwarden::testing::SunSpecMap;
using namespace std::chrono_literals;

// Answers with whatever config holds, for any site id. The test fills it in before the service is
// made.
struct FixedConfig final : ConfigProvider {
  SiteConfiguration config;
  Result<SiteConfiguration> GetConfig(const Context&, const std::string&) override { return config; }
};
// Implements both storage interfaces, so one object can fill both places among the collaborators.
// Its loads are not needed for the start, since both providers succeed.
struct NoStorage final : ConfigStorage, IdTagStorage {
  Result<SiteConfiguration> LoadConfig() override { return SiteConfiguration{}; }
  Result<void> StoreConfig(const SiteConfiguration&) override { return {}; }
  Result<IdTags> LoadIdTags() override { return IdTags{}; }
  Result<void> StoreIdTags(const IdTags&) override { return {}; }
};
struct NoTags final : IdTagProvider {
  Result<IdTags> GetIdTags(const Context&, const std::string&) override { return IdTags{}; }
};
struct NoPublisher final : Publisher {
  Result<void> PublishDeviceState(const Context&, const DeviceStates&) override { return {}; }
  Result<void> PublishDeviceMetadata(const Context&, const DeviceMetadatas&) override { return {}; }
  Result<void> PublishHeartbeat(const Context&, const Heartbeat&) override { return {}; }
};

// Builds one device entry. The params text must be complete JSON, as it is passed on raw, and
// parent is nullopt for the root. All devices share the straight phase mapping 1, 2, 3.
DeviceConfiguration device(const std::string& type, const std::string& params, std::optional<std::string> parent) {
  DeviceConfiguration d;
  d.DriverType = type;
  d.DriverParams = RawJson{params};
  d.ParentDeviceId = std::move(parent);
  d.Name = type;
  d.PhaseMapping = {1, 2, 3};
  return d;
}

TEST(SunSpecSite, TheServicePollsAMeterAnInverterAndAStorage) {
  // One server plays all three devices, told apart by the unit number given to install(). The same
  // number must go into paramsJson() below, or a driver would read another device's registers.
  ModbusServer server;
  const CommonBlock identity{.manufacturer = "SMA", .model = "Sim", .version = "1.0", .serialNumber = "42"};
  // The powers are 230 V times the currents: 10 A gives 2300 W, 11 A 2530 W and 12 A 2760 W,
  // together 7590 W.
  SunSpecMap(40000)
      .model(1, identity.registers())
      .model(203, MeterBlock{.ampsA = 10, .ampsB = 11, .ampsC = 12, .voltageAN = 230, .voltageBN = 231,
                             .voltageCN = 232, .watts = 7590, .wattsA = 2300, .wattsB = 2530, .wattsC = 2760}
                      .registers())
      .end()
      .install(server, 1);
  // This register map begins at 0, unlike the other two, and the pv entry below names no offset
  // for it. Its power is 3 times 5 A at 230 V, so 3450 W.
  SunSpecMap(0)
      .model(1, identity.registers())
      .model(103, InverterBlock{.ampsA = 5, .ampsB = 5, .ampsC = 5, .voltageAN = 230, .watts = 3450}.registers())
      .end()
      .install(server, 2);
  // Combines an inverter block, 4 A at 230 V or 920 W, with a storage block that supplies the
  // state of charge. It starts at 40000, although its entry below names no offset.
  SunSpecMap(40000)
      .model(1, identity.registers())
      .model(101, InverterBlock{.ampsA = 4, .voltageAN = 230, .watts = 920}.registers())
      .model(124, StorageBlock{.chargeState = 80}.registers())
      .end()
      .install(server, 3);

  auto provider = std::make_shared<FixedConfig>();
  // A reference into the provider, so the assignments below change what GetConfig returns. They
  // must be finished before NewService is called.
  SiteConfiguration& site = provider->config;
  site.DeviceConfigurations = DeviceConfigurationMap{
      {"grid", device("METER", R"({"RegisterOffset":40000,"Modbus":)" + server.paramsJson(1) + "}", std::nullopt)},
      {"pv", device("INVERTER", R"({"InvertPower":true,"Modbus":)" + server.paramsJson(2) + "}", "grid")},
      {"battery", device("SMA_SUNNY_STORAGE", R"({"Modbus":)" + server.paramsJson(3) + "}", "grid")},
  };
  (*site.DeviceConfigurations)["grid"].IsMainMeter = true;
  site.RootDeviceID = "grid";
  site.AvailableGridCurrent = 96;
  site.Strategy = "DEMO";
  site.PollingInterval = 50ms;
  // An hour is far beyond the test's 30 s limit, so neither heartbeats nor updates come due while
  // it runs.
  site.HeartbeatInterval = 1h;
  site.UpdateInterval = 1h;

  auto storage = std::make_shared<NoStorage>();
  const Service::Collaborators collaborators{provider, storage, std::make_shared<NoPublisher>(),
                                             std::make_shared<NoTags>(), storage};
  auto sink = std::make_shared<log::MemorySink>();
  auto [ctx, cancel] = withCancel(Context::background());
  auto service = NewService(ctx, "site", std::make_shared<log::Logger>(sink), collaborators, DefaultEnvironment());
  ASSERT_TRUE(service.has_value()) << service.error().message();
  std::thread run([&, ctx = ctx] { (*service)->Run(ctx); });

  // Returns the latest poll of a device if it holds a power reading, otherwise null. The shared
  // pointer keeps that poll readable after the node has moved on to a newer one.
  auto polled = [&](const std::string& id) {
    auto node = (*service)->snapshot()->graph->GetDevice(id);
    auto poll = node != nullptr ? node->Poll() : nullptr;
    return poll != nullptr && poll->State.PowerReading.has_value() ? poll : nullptr;
  };
  // The first good poll of each device: a cycle that is still running when
  // the service stops replaces it with a cancelled one.
  std::map<std::string, std::shared_ptr<const DevicePoll>> seen;
  // Only a hang takes this long.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (seen.size() < 3 && std::chrono::steady_clock::now() < until) {
    for (const char* id : {"grid", "pv", "battery"}) {
      // emplace leaves an existing entry alone, so a later poll does not replace the first good
      // one.
      if (auto poll = polled(id); poll != nullptr) seen.emplace(id, poll);
    }
    std::this_thread::sleep_for(10ms);
  }
  // Stopped and joined before the first ASSERT below: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  cancel();
  run.join();

  for (const char* id : {"grid", "pv", "battery"}) {
    // Must come before at(), which throws for a device that was not seen in time.
    ASSERT_TRUE(seen.contains(id)) << id << " was not polled: " << sink->text();
    const DevicePoll& poll = *seen.at(id);
    EXPECT_EQ(poll.State.Error, std::nullopt) << id;
    EXPECT_EQ(poll.Metadata.Model, "Sim") << id;
    EXPECT_EQ(poll.Metadata.SerialNumber, "42") << id;
  }
  EXPECT_EQ(seen.at("grid")->State.PowerReading->AC->Power,
            (ThreePhasePower{.L1 = 2300, .L2 = 2530, .L3 = 2760, .Total = 7590}));
  // InvertPower is set for pv, so the simulated 3450 W is reported as -3450.
  EXPECT_EQ(seen.at("pv")->State.PowerReading->AC->Power.Total, -3450);
  // The storage driver reports its 920 W as negative without any such setting.
  EXPECT_EQ(seen.at("battery")->State.PowerReading->AC->Power.Total, -920);
  // The simulated charge state of 80 percent comes out as a fraction, 80 / 100 = 0.8.
  EXPECT_DOUBLE_EQ(seen.at("battery")->State.StateOfCharge->Value, 0.8);
}

}  // namespace
}  // namespace loadwarden::service
