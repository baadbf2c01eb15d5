// Which drivers can be a site's main meter: only those whose readings carry
// the current of each of the three phases. Each family answers after Init,
// the SunSpec drivers from the model they found on a simulated device.
#include "driver/drivertest.h"
#include "support/modbussunspec.h"

namespace loadwarden::driver {
namespace {

using testing::CommonBlock;
using testing::InverterBlock;
using testing::MeterBlock;
using testing::StorageBlock;
using testing::SunSpecMap;

constexpr uint16_t kSunSpecStart = 40000;

class PhaseCurrentsTest : public DriverTest {
 protected:
  // A SunSpec device with these models after the common model, at 40000.
  void installSunSpec(const std::vector<uint16_t>& models) {
    server_.clearRegisters();
    SunSpecMap map(kSunSpecStart);
    map.model(1, CommonBlock{}.registers());
    for (uint16_t id : models) {
      if (id == 124) {
        map.model(id, StorageBlock{}.registers());
      } else if (id < 200) {
        map.model(id, InverterBlock{}.registers());
      } else {
        map.model(id, MeterBlock{}.registers());
      }
    }
    map.end().install(server_, 1);
  }
};

TEST_F(PhaseCurrentsTest, OnlyDriversThatReadEveryPhaseCurrentCanBeTheMainMeter) {
  struct Case {
    const char* type;
    std::string params;
    std::vector<uint16_t> sunspecModels;  // none: Init reaches no device
    std::string error;                    // empty: reports phase currents
  };
  const std::string sunspecParams = R"({"RegisterOffset":40000,"Modbus":)" + server_.paramsJson(1) + "}";
  // A generic template with these current slots, each reading input register 0.
  const auto generic = [&](std::initializer_list<const char*> phases) {
    std::string slots;
    for (const char* phase : phases) {
      slots += (slots.empty() ? "\"" : ",\"") + std::string(phase) +
               R"(":{"calculation":"none","value1":{"register":0,"registerType":"input","dataType":"int16"}})";
    }
    const std::string connection = modbus(R"("ConnectionType":"TCP","ByteOrder":"BIG_ENDIAN")");
    return R"({"modbus":)" + connection + R"(,"template":{"current":{)" + slots + "}}}";
  };
  // AMPERFIED_CONNECT answers the default like the other AC chargers; its
  // Init needs a whole charger behind it.
  const Case cases[] = {
      {"ALFEN", params(R"("Mode":"SOCKET",)"), {}, ""},
      {"ALFEN", params(R"("Mode":"SCN_MASTER",)"), {}, "an Alfen SCN master reads nothing"},
      {"BENDER", params(), {}, ""},
      {"BENDER_MASTER", params(), {}, "a Bender DLM master reads nothing"},
      {"BENDER_SLAVE", params(), {}, ""},
      {"CHARGE_POST", params(), {}, ""},
      {"COMPLEO", params(), {}, ""},
      {"ALPITRONIC_HYPERCHARGER", params(), {}, "a DC charger reports its direct current only"},
      {"METER", sunspecParams, {203}, ""},
      {"METER", sunspecParams, {204}, ""},
      // A single- or split-phase meter reads 0 A on the phases it does not have.
      {"METER", sunspecParams, {201}, ""},
      {"METER", sunspecParams, {202}, ""},
      {"INVERTER", sunspecParams, {103}, ""},
      {"INVERTER", sunspecParams, {101}, ""},
      {"SMA_SUNNY_STORAGE", sunspecParams, {101, 124}, "an SMA Sunny Storage is read on phase L1 only"},
      {"GENERIC", generic({"l1", "l2", "l3"}), {}, ""},
      {"GENERIC", generic({"l1"}), {}, "the template measures no current on L2 and L3"},
      {"SMA_ENERGY_METER", "{}", {}, ""},
      {"PHOENIX_EMPRO", R"({"ApiEndpoint":"http://127.0.0.1:1"})", {}, ""},
      {"CG_EM500", R"({"Modbus":{"Rtu":{"SerialPort":"/nonexistent/tty"}}})", {}, ""},
      {"HUAWEI", params(R"("Mode":"GRID",)"), {}, ""},
      {"HUAWEI", params(R"("Mode":"INVERTER",)"), {}, ""},
      {"HUAWEI", params(R"("Mode":"SOLAR",)"), {},
       "only the GRID and INVERTER views of a SmartLogger report phase currents"},
      {"PLEXLOG", params(R"("Mode":"USAGE",)"), {}, "a Plexlog gateway reports its total power only"},
      {"BREAKER", "{}", {}, "a breaker placeholder reads nothing"},
      {"DEMO", "{}", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.params);
    if (!c.sunspecModels.empty()) installSunSpec(c.sunspecModels);
    DriverPtr d = mustInit(c.type, c.params);
    ASSERT_TRUE(d);
    EXPECT_EQ(errorOf(d->ReportsPhaseCurrents()), c.error);
  }
}

}  // namespace
}  // namespace loadwarden::driver
