#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "driver/common/modbus/client.h"
#include "mbprobe/probe.h"
#include "support/modbusserver.h"
#include "support/modbussunspec.h"

namespace loadwarden::mbprobe {
namespace {

using testing::CommonBlock;
using testing::InverterBlock;
using testing::MeterBlock;
using testing::ModbusFault;
using testing::ModbusServer;
using testing::SunSpecMap;
using ::testing::StartsWith;

const char* const kUsage =
    "Usage of mbprobe:\n"
    "  -device uint\n"
    "    \tModbus Device (default 126)\n"
    "  -host string\n"
    "    \tModbus Host (default \"127.0.0.1\")\n"
    "  -offset uint\n"
    "    \tSunSpec Register Offset (default 40000)\n"
    "  -port int\n"
    "    \tModbus Port (default 5002)\n"
    "  -verbose\n"
    "    \tVerbose (default true)\n";

struct ProbeRun {
  int status;
  std::string out;
  std::string err;
};

ProbeRun probe(std::vector<std::string> args) {
  args.insert(args.begin(), "mbprobe");
  std::ostringstream out, err;
  const int status = runProbe(args, out, err);
  return {status, out.str(), err.str()};
}

const CommonBlock kIdentity{.manufacturer = "Fronius", .model = "Symo 10.0-3-M", .options = "opt",
                            .version = "1.9.1-2", .serialNumber = "28123456"};

// ---- options ----------------------------------------------------------------------

TEST(ProbeOptions, DefaultsToTheInstallersSetUp) {
  std::ostringstream err;
  auto parsed = parseOptions({"mbprobe"}, err);
  ASSERT_TRUE(parsed.options.has_value());
  const auto params = connectionOf(*parsed.options);
  EXPECT_EQ(params.ConnectionType, "TCP");
  EXPECT_EQ(params.Tcp.Host, "127.0.0.1");
  EXPECT_EQ(params.Tcp.Port, 5002);
  EXPECT_EQ(params.DeviceId, 126);
  EXPECT_EQ(params.ByteOrder, "");
  EXPECT_EQ(params.WordOrder, "");
  EXPECT_EQ(parsed.options->offset, 40000u);
  EXPECT_TRUE(parsed.options->verbose);
  EXPECT_EQ(err.str(), "");
}

TEST(ProbeOptions, ReadsGoStyleOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int64_t port;
    uint8_t unit;
    uint64_t offset;
    bool verbose;
  };
  const Case cases[] = {
      {{"-host", "10.0.0.9", "-port", "502"}, "10.0.0.9", 502, 126, 40000, true},
      {{"--host=10.0.0.9", "--port=502", "--device=3", "--offset=0"}, "10.0.0.9", 502, 3, 0, true},
      {{"-device", "0"}, "127.0.0.1", 5002, 1, 40000, true},
      {{"-device", "300"}, "127.0.0.1", 5002, 44, 40000, true},
      {{"-offset", "0x9C40", "-port", "0o1750", "-device", "0b11"}, "127.0.0.1", 1000, 3, 40000, true},
      {{"-offset", "050000", "-port", "+77"}, "127.0.0.1", 77, 126, 20480, true},
      {{"-offset", "40_001"}, "127.0.0.1", 5002, 126, 40001, true},
      {{"-verbose=false"}, "127.0.0.1", 5002, 126, 40000, false},
      {{"-verbose=0", "-verbose"}, "127.0.0.1", 5002, 126, 40000, true},
      {{"-verbose=F", "-port", "7"}, "127.0.0.1", 7, 126, 40000, false},
      // A boolean takes no value after a blank: "false" is a word that ends
      // the options, and what follows it is ignored.
      {{"-verbose", "false", "-port", "7"}, "127.0.0.1", 5002, 126, 40000, true},
      {{"--", "-port", "7"}, "127.0.0.1", 5002, 126, 40000, true},
      {{"-", "-port", "7"}, "127.0.0.1", 5002, 126, 40000, true},
      {{"-port", "7", "-port", "8"}, "127.0.0.1", 8, 126, 40000, true},
      {{"-host", "-port"}, "-port", 5002, 126, 40000, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"mbprobe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream err;
    auto parsed = parseOptions(argv, err);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(parsed.options.has_value()) << label << ": " << err.str();
    const auto params = connectionOf(*parsed.options);
    EXPECT_EQ(params.Tcp.Host, c.host) << label;
    EXPECT_EQ(params.Tcp.Port, c.port) << label;
    auto client = driver::modbus::NewModbusClient(params);
    ASSERT_TRUE(client.has_value()) << label;
    EXPECT_EQ((*client)->unitId(), c.unit) << label;
    EXPECT_EQ(parsed.options->offset, c.offset) << label;
    EXPECT_EQ(parsed.options->verbose, c.verbose) << label;
  }
}

TEST(ProbeOptions, RefusesBadOptionsWithUsageAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--hots=1"}, "flag provided but not defined: -hots"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-device", "-1"}, "invalid value \"-1\" for flag -device: parse error"},
      {{"-offset=1__0"}, "invalid value \"1__0\" for flag -offset: parse error"},
      {{"-offset="}, "invalid value \"\" for flag -offset: parse error"},
      {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    const ProbeRun run = probe(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.err, c.message + "\n" + kUsage);
    EXPECT_EQ(run.out, "") << c.message;
  }
}

TEST(ProbeOptions, HelpPrintsTheUsageAndSucceeds) {
  for (const char* help : {"-h", "-help", "--help", "--h"}) {
    const ProbeRun run = probe({help});
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_EQ(run.err, kUsage) << help;
    EXPECT_EQ(run.out, "") << help;
  }
}

// ---- probing a device -----------------------------------------------------------------------

class ProbeDevice : public ::testing::Test {
 protected:
  std::vector<std::string> at(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{"--host", "127.0.0.1", "--port", std::to_string(server_.port()), "--device", "1",
                                  "--offset", "40000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ModbusServer server_;
};

const char* const kIdentityLines =
    "Manufacturer: Fronius\n"
    "Model: Symo 10.0-3-M\n"
    "Version: 1.9.1-2\n"
    "Serial: 28123456\n"
    "Options: opt\n"
    "\n";

TEST_F(ProbeDevice, PrintsIdentityModelsAndInverterReadings) {
  SunSpecMap(40000)
      .model(1, kIdentity.registers())
      .model(103, InverterBlock{.amps = 305, .ampsA = 101, .ampsB = 102, .ampsSf = -1, .voltageAB = 4001,
                                .voltageBC = 4002, .voltageCA = 4003, .voltageAN = 2305, .voltageBN = 2306,
                                .voltageCN = 2307, .voltageSf = -1, .watts = -1500, .hz = 5001, .hzSf = -2,
                                .cabinetTemp = 45}
                      .registers())
      .end()
      .install(server_, 1);
  const ProbeRun run = probe(at());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, std::string(kIdentityLines) +
                         "Found model 1 (Common) at offset 40002\n"
                         "Found model 103 (3 Phase Inverter (Integer+SF)) at offset 40070\n"
                         "Watts: -1500.00\n"
                         "Amps: 30.50\n"
                         "Amps Phase A: 10.10\n"
                         "Amps Phase B: 10.20\n"
                         "Amps Phase C: nil\n"
                         "Voltage AN: 230.50\n"
                         "Voltage BN: 230.60\n"
                         "Voltage CN: 230.70\n"
                         "Voltage AB: 400.10\n"
                         "Voltage BC: 400.20\n"
                         "Voltage CA: 400.30\n"
                         "Cabinet Temp: 45.00\n"
                         "Hz: 50.01\n"
                         "\n"
                         "Found model 65535 (End) at offset 40122\n");
}

TEST_F(ProbeDevice, PrintsMeterReadingsAndListsEveryOtherModel) {
  SunSpecMap(40000)
      .model(1, kIdentity.registers())
      .model(102, InverterBlock{.watts = 5}.registers())
      .model(203, MeterBlock{.amps = 30, .ampsA = 10, .ampsB = 11, .ampsC = 9, .voltageLN = 231, .voltageAN = 230,
                             .voltageBN = 231, .voltageCN = 232, .voltageAB = 399, .voltageBC = 400,
                             .voltageCA = 401, .watts = 460, .wattsA = -200, .wattsB = 330, .wattsC = 330}
                      .registers())
      .model(64100, std::vector<uint16_t>(4))
      .end()
      .install(server_, 1);
  const ProbeRun run = probe(at());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(kIdentityLines) +
                         "Found model 1 (Common) at offset 40002\n"
                         "Found model 102 (Split Phase Inverter (Integer+SF)) at offset 40070\n"
                         "Found model 203 (Wye-Connect Three Phase Meter) at offset 40122\n"
                         "Power: 460.00\n"
                         "Power Phase A: -200.00\n"
                         "Power Phase B: 330.00\n"
                         "Power Phase C: 330.00\n"
                         "Amps: 30.00\n"
                         "Amps Phase A: 10.00\n"
                         "Amps Phase B: 11.00\n"
                         "Amps Phase C: 9.00\n"
                         "Voltage: 231.00\n"
                         "Voltage AN: 230.00\n"
                         "Voltage BN: 231.00\n"
                         "Voltage CN: 232.00\n"
                         "Voltage AB: 399.00\n"
                         "Voltage BC: 400.00\n"
                         "Voltage CA: 401.00\n"
                         "\n"
                         "Found model 64100 (Vendor) at offset 40229\n"
                         "Found model 65535 (End) at offset 40235\n");
}

TEST_F(ProbeDevice, QuietListsOnlyIdentityAndModels) {
  SunSpecMap(40000).model(1, kIdentity.registers()).model(103, InverterBlock{}.registers()).end().install(server_, 1);
  const ProbeRun run = probe(at({"-verbose=false"}));
  EXPECT_EQ(run.out, std::string(kIdentityLines) +
                         "Found model 1 (Common) at offset 40002\n"
                         "Found model 103 (3 Phase Inverter (Integer+SF)) at offset 40070\n"
                         "Found model 65535 (End) at offset 40122\n");
}

TEST_F(ProbeDevice, PrintsFailuresAsLinesAndGoesOn) {
  auto map = SunSpecMap(40000);
  map.model(1, kIdentity.registers())
      .model(101, InverterBlock{.length = 35}.registers())
      .model(201, MeterBlock{.watts = 1}.registers())
      .end()
      .install(server_, 1);
  // The first data register: the block read hits it, the header read of the walk does not.
  server_.addFault(ModbusFault::exception(4).at(map.offsetOf(0) + 2));
  const ProbeRun run = probe(at());
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, StartsWith("modbus exception 4 (server device failure)\n"
                                  "\n"
                                  "Found model 1 (Common) at offset 40002\n"
                                  "Found model 101 (Single Phase Inverter (Integer+SF)) at offset 40070\n"
                                  "expected at least 36 register values, got 35\n"
                                  "\n"
                                  "Found model 201 (Single Phase Meter) at offset 40107\n"
                                  "Power: 1.00\n"));
}

TEST_F(ProbeDevice, WithoutACommonModelPrintsNoIdentity) {
  SunSpecMap(40000).model(201, MeterBlock{}.registers()).end().install(server_, 1);
  const ProbeRun run = probe(at({"-verbose=false"}));
  EXPECT_EQ(run.out,
            "Found model 201 (Single Phase Meter) at offset 40002\n"
            "Found model 65535 (End) at offset 40109\n");
}

TEST_F(ProbeDevice, AddressesTheLowEightBitsOfTheDevice) {
  SunSpecMap(40000).model(201, MeterBlock{}.registers()).end().install(server_, 44);
  const ProbeRun run = probe({"-port", std::to_string(server_.port()), "-device", "300", "-verbose=false"});
  EXPECT_THAT(run.out, StartsWith("Found model 201"));
  EXPECT_EQ(server_.requests().front().unit, 44);
}

// 248 to 254 are units as good as any over TCP.
TEST_F(ProbeDevice, ReachesEveryUnitOverTcp) {
  SunSpecMap(40000).model(201, MeterBlock{}.registers()).end().install(server_, 250);
  const ProbeRun run = probe({"-port", std::to_string(server_.port()), "-device", "250", "-verbose=false"});
  EXPECT_THAT(run.out, StartsWith("Found model 201"));
  EXPECT_EQ(server_.requests().front().unit, 250);
}

TEST_F(ProbeDevice, BrowseFailuresEndTheRunWithStatus0) {
  server_.setHolding(1, 40000, {0x5375, 0x6E54});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const int nobody = testing::freeLoopbackPort();
  const Case cases[] = {
      {at(), "not a SunSpec map at register 40000\n"},
      {at({"-offset", "105536"}), "not a SunSpec map at register 40000\n"},
      {at({"-offset", "1"}), "reading start register: modbus exception 2 (illegal data address)\n"},
      {{"-port", std::to_string(nobody)},
       "connect tcp://127.0.0.1:" + std::to_string(nobody) + ": connection refused\n"},
      {{"-port", "70000"}, "new client: invalid port 70000\n"},
      {{"-port", "-1"}, "new client: invalid port -1\n"},
  };
  for (const auto& c : cases) {
    const ProbeRun run = probe(c.args);
    EXPECT_EQ(run.status, 0) << c.out;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace loadwarden::mbprobe
