// The site balance of devices read by the SunSpec drivers from simulated
// devices on 127.0.0.1: single-phase meters and inverters, and a main meter
// that signs its currents by direction, enter the balance on the site phases
// their PhaseMapping names.
#include <gtest/gtest.h>

#include <string>

#include "driver/factory.h"
#include "log/memorysink.h"
#include "strategy/graphdata.h"
#include "strategy/testsite.h"
#include "support/modbusserver.h"
#include "support/modbussunspec.h"

namespace loadwarden::strategy {
namespace {

using namespace testing;
using loadwarden::testing::CommonBlock;
using loadwarden::testing::InverterBlock;
using loadwarden::testing::MeterBlock;
using loadwarden::testing::SunSpecMap;

constexpr uint16_t kStart = 40000;

class SunSpecBalance : public ::testing::Test {
 protected:
  // Serves `model` as the device at `unit`.
  void install(uint8_t unit, uint16_t id, const std::vector<uint16_t>& model) {
    SunSpecMap(kStart)
        .model(1, CommonBlock{.manufacturer = "Sim", .model = "Sim"}.registers())
        .model(id, model)
        .end()
        .install(server_, unit);
  }

  // One poll of the device at `unit` by a driver of `type`, given to the graph's node.
  void poll(const DeviceGraph& graph, const std::string& id, const std::string& type, uint8_t unit,
            const std::string& extra = "") {
    auto d = driver::MakeDriver(id, type, std::make_shared<log::Logger>(std::make_shared<log::MemorySink>()));
    ASSERT_TRUE(d.has_value()) << type;
    const std::string params =
        "{" + extra + R"("RegisterOffset":40000,"Modbus":)" + server_.paramsJson(unit) + "}";
    auto init = (*d)->Init(ctx_, RawJson{params});
    ASSERT_TRUE(init.has_value()) << init.error().message();
    auto state = (*d)->GetDeviceState(ctx_);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    Poll(graph, id, *state, *d);
  }

  loadwarden::testing::ModbusServer server_;
  Context ctx_;
};

// A single-phase main meter on site phase 2 is a reading, not a silent meter;
// a single-phase PV inverter on phase 3 is credited with its production; a
// split-phase meter on phases 1 and 2 is other consumption there.
TEST_F(SunSpecBalance, SingleAndSplitPhaseDevicesEnterTheBalance) {
  install(1, 201, MeterBlock{.amps = 200, .ampsA = 200, .ampsSf = -1, .voltageLN = 230, .watts = 4600,
                             .wattsA = 4600}
                      .registers());
  install(2, 101, InverterBlock{.amps = 100, .ampsA = 100, .ampsSf = -1, .voltageAN = 230, .watts = 2300}
                      .registers());
  install(3, 202, MeterBlock{.amps = 10, .ampsA = 5, .ampsB = 5, .watts = 2300, .wattsA = 1150, .wattsB = 1150}
                      .registers());
  DeviceConfigurationMap configs{{"grid", Config(std::nullopt)},
                                 {"meter", Config("grid", {2, 0, 0})},
                                 {"pv", Config("grid", {3, 0, 0})},
                                 {"heatpump", Config("grid", {1, 2, 0})}};
  configs["meter"].IsMainMeter = true;
  configs["pv"].GreenEnergy = true;
  auto graph = MakeDeviceGraph(configs, "grid");
  poll(*graph, "meter", "METER", 1);
  poll(*graph, "pv", "INVERTER", 2, R"("InvertPower":true,)");
  poll(*graph, "heatpump", "METER", 3);

  auto data = GetGraphData(*graph);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->MeterStatus, MainMeterStatus::Reading);
  EXPECT_EQ(data->MainMeter, graph->GetDevice("meter"));
  EXPECT_EQ(data->ProducedGreen, (Current{10, 0, 0, 10}));
  EXPECT_EQ(data->ConsumedOther, (Current{10, 5, 5, 0}));
  // 20 A drawn on phase 2, the 10 A of PV on phase 3 used on site, less the known loads.
  EXPECT_EQ(GetUnknownConsumption(*data), (Current{20, -5, 15, 10}));
}

// A main meter reporting -8 A on L1 while the site feeds in there: the
// current is 8 A flowing out, so the chargers may take 8 A more on L1 than the
// grid connection's share, not 647 A less (or nothing, were the reading
// refused for its negative current).
TEST_F(SunSpecBalance, AMainMeterFeedingInOnOnePhase) {
  install(1, 203, MeterBlock{.amps = 700, .ampsA = -800, .ampsB = 1000, .ampsC = 500, .ampsSf = -2,
                             .watts = 1610, .wattsA = -1840, .wattsB = 2300, .wattsC = 1150}
                      .registers());
  DeviceConfigurationMap configs{{"grid", Config(std::nullopt)}, {"meter", Config("grid")}};
  configs["meter"].IsMainMeter = true;
  auto graph = MakeDeviceGraph(configs, "grid");
  poll(*graph, "meter", "METER", 1);

  auto data = GetGraphData(*graph);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->MeterStatus, MainMeterStatus::Reading);
  EXPECT_EQ(GetUnknownConsumption(*data), (Current{7, -8, 10, 5}));
  EXPECT_EQ(GetAvailableCurrent(*data, 96, false), (Current{89, 40, 22, 27}));
}

}  // namespace
}  // namespace loadwarden::strategy
