/*
 * Exercises the SunSpec layer against a simulated Modbus server, plus its pure conversion
 * functions without one. Register maps are laid out in the server, Device::Browse walks the chain
 * of blocks from the marker, and the models found or the exact error text are compared. The
 * decoder tests go one step further: a fixture installs a map, browses it, and hands the resulting
 * offset and length to a decoder, whose Read runs to completion on the shared event loop. Within
 * one such test the server keeps its registers and request log, so cases that follow each other
 * have to clear them first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/eventloop.h"
#include "driver/common/sunspec/decoders.h"
#include "driver/common/sunspec/models.h"
#include "support/modbusserver.h"
#include "support/modbussunspec.h"

namespace loadwarden::driver::sunspec {
namespace {

using testing::CommonBlock;
using testing::FloatMeterBlock;
using testing::InverterBlock;
using testing::MeasurementsBlock;
using testing::MeterBlock;
using testing::ModbusFault;
using testing::ModbusServer;
using testing::StorageBlock;
using testing::SunSpecMap;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Register of the two-register marker in most maps here. The first block header therefore sits at
// kStart + 2.
constexpr uint16_t kStart = 40000;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
// returning void. The error text is evaluated only if the expectation fails, so c.error() is not
// touched on success.
std::unique_ptr<modbus::Client> clientFor(const ModbusServer& server, uint8_t unit = 1) {
  auto c = modbus::NewModbusClient(server.params(unit));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

// Builds the entry Browse is expected to produce. The offset is the register of the block's
// header, not of its first value, and the length counts the values without the two header
// registers. The next header is thus at offset + 2 + length.
InformationModel model(uint16_t id, uint16_t offset, uint16_t length) {
  return InformationModel{DefinitionOf(id), offset, length};
}

// Zeros are enough for browsing tests, since walking the chain depends on each block's id and
// length and not on its contents.
std::vector<uint16_t> filler(size_t n) { return std::vector<uint16_t>(n, 0); }

// ---- definitions ----------------------------------------------------------------

TEST(SunSpecDefinitions, KnowsFortySevenModelsAndCallsTheRestVendor) {
  // The count is pinned so that adding or losing a table entry shows up here. The loop then checks
  // that each entry is stored under its own id, which a copied table line could easily break.
  EXPECT_EQ(Definitions().size(), 47u);
  for (const auto& [id, def] : Definitions()) EXPECT_EQ(def.Id, id);
  EXPECT_EQ(DefinitionOf(1).Name, "Common");
  EXPECT_EQ(DefinitionOf(124).Name, "Inverter Controls Basic Storage Control");
  EXPECT_EQ(DefinitionOf(204).Name, "Delta-Connect Three Phase Meter");
  EXPECT_EQ(DefinitionOf(65535).Name, "End");
  // An id without a table entry still gets a definition that carries the id asked for. This holds
  // for 64001 as well as for 2, a low number right beside known ones.
  EXPECT_EQ(DefinitionOf(64001), (InformationModelDefinition{64001, "Vendor"}));
  EXPECT_EQ(DefinitionOf(2), (InformationModelDefinition{2, "Vendor"}));
}

// ---- Browse -----------------------------------------------------------------------

TEST(SunSpecBrowse, FindsTheModelsOfTheChain) {
  ModbusServer server;
  // The marker takes 40000 and 40001, so the common header is at 40002. Its 66 values end at
  // 40069, which puts the header of 103 at 40070, and 50 values later the end block at 40122.
  SunSpecMap(kStart).model(1, filler(66)).model(103, filler(50)).end().install(server, 1);
  auto client = clientFor(server);
  Device device;
  ASSERT_TRUE(RunBlocking(EventLoop::Shared(), device.Browse(Context(), kStart, *client)).has_value());
  // The end block is listed like a model, with length 0, so callers that iterate over the models
  // must expect it.
  EXPECT_THAT(device.GetModels(), ElementsAre(model(1, kStart + 2, 66), model(103, kStart + 70, 50),
                                              model(65535, kStart + 122, 0)));
  EXPECT_EQ(device.find(103)->Definition.Name, "3 Phase Inverter (Integer+SF)");
  // A model the device lacks is an empty optional, which is what callers test before they build a
  // decoder.
  EXPECT_FALSE(device.find(101).has_value());
  // The client object is still alive here, so this shows that Browse itself gives up its
  // connection when it is done.
  EXPECT_TRUE(server.waitUntilNoConnections());
}

TEST(SunSpecBrowse, WalksChainsOfEveryShape) {
  struct Case {
    const char* name;
    SunSpecMap map;
    std::vector<InformationModel> models;
  };
  // Expected models are in ascending id order, not chain order: 64500 sits at +70, before 203 at
  // +82, yet is listed after it. After the zero-length block 120 neither 103 nor the end block
  // appears. With two blocks of id 1 only the second, at +8, is kept. From 65400 the end block
  // fills registers 65534 and 65535, the highest chain that still ends properly. A common model of
  // 65 shifts what follows by one, so 122 starts at +69 instead of +70.
  const Case cases[] = {
      {"vendor model between known ones",
       SunSpecMap(kStart).model(1, filler(66)).model(64500, filler(10)).model(203, filler(105)).end(),
       {model(1, kStart + 2, 66), model(203, kStart + 82, 105), model(64500, kStart + 70, 10),
        model(65535, kStart + 189, 0)}},
      {"a zero length ends the walk",
       SunSpecMap(kStart).model(1, filler(66)).block(120, 0).model(103, filler(50)).end(),
       {model(1, kStart + 2, 66), model(120, kStart + 70, 0)}},
      {"a later block of the same id wins",
       SunSpecMap(kStart).model(1, filler(4)).model(1, filler(66)).end(),
       {model(1, kStart + 8, 66), model(65535, kStart + 76, 0)}},
      {"marker at register 0", SunSpecMap(0).model(1, filler(66)).end(),
       {model(1, 2, 66), model(65535, 70, 0)}},
      {"end block in the last two registers",
       SunSpecMap(65400).model(1, filler(130)).end(), {model(1, 65402, 130), model(65535, 65534, 0)}},
      // Devices built before the common model's pad register have 65.
      {"a common model of 65 registers",
       SunSpecMap(kStart).model(1, filler(65)).model(122, MeasurementsBlock{.wattHours = 6'000'000'000}.registers())
           .model(203, filler(105)).end(),
       {model(1, kStart + 2, 65), model(122, kStart + 69, 44), model(203, kStart + 115, 105),
        model(65535, kStart + 222, 0)}},
  };
  for (const auto& c : cases) {
    // A new server and device for each case keep registers and models of one chain from showing up
    // in the next.
    ModbusServer server;
    c.map.install(server, 1);
    auto client = clientFor(server);
    Device device;
    auto r = RunBlocking(EventLoop::Shared(), device.Browse(Context(), c.map.start(), *client));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(device.GetModels(), c.models) << c.name;
  }
}

TEST(SunSpecBrowse, FailsWithoutTheMarker) {
  ModbusServer server;
  // The second word is one off (0x6E54 instead of 0x6E53), so a check of the first word alone
  // would accept this map. Register 0 holds the correct marker, which the second half of the test
  // needs.
  server.setHolding(1, kStart, {0x5375, 0x6E54, 1, 0});
  server.setHolding(1, 0, {0x5375, 0x6E53, 1, 0});
  auto client = clientFor(server);
  Device device;
  auto r = RunBlocking(EventLoop::Shared(), device.Browse(Context(), kStart, *client));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not a SunSpec map at register 40000");

  // The marker read low word first is no marker either.
  client->setEncoding({modbus::Endianness::Big, modbus::WordSequence::LowFirst});
  // Browse reads the marker through the client's encoding. With the low word first, the correct
  // registers combine to 0x6E535375 instead of 0x53756E53 and must be refused.
  r = RunBlocking(EventLoop::Shared(), device.Browse(Context(), 0, *client));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not a SunSpec map at register 0");
  // Two failed walks have left nothing behind in the device.
  EXPECT_TRUE(device.GetModels().empty());
}

TEST(SunSpecBrowse, WrapsEveryFailureOnTheWay) {
  struct Case {
    const char* name;
    std::optional<ModbusFault> fault;
    const char* error;
  };
  // The prefix tells which step failed: the marker or a block header. For headers the id in the
  // message is 0 in both cases, although the registers hold 1 and 103, because the read that would
  // have delivered the id is the one that failed.
  const Case cases[] = {
      {"start register refused", ModbusFault::exception(2).at(kStart),
       "reading start register: modbus exception 2 (illegal data address)"},
      {"second header times out", ModbusFault::noReply().at(kStart + 70),
       "error reading block with model id 0: request timed out"},
      {"first header refused", ModbusFault::exception(4).at(kStart + 2),
       "error reading block with model id 0: modbus exception 4 (server device failure)"},
  };
  for (const auto& c : cases) {
    ModbusServer server;
    SunSpecMap(kStart).model(1, filler(66)).model(103, filler(50)).end().install(server, 1);
    // Each case sets its fault, so the optional can be dereferenced without a check.
    server.addFault(*c.fault);
    auto client = clientFor(server);
    // The case without a reply lasts until a timeout expires, so a short one keeps the test quick.
    client->setTimeouts(5s, 100ms);
    Device device;
    auto r = RunBlocking(EventLoop::Shared(), device.Browse(Context(), kStart, *client));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // The connection has to be given up on the error paths too, including the one where a request
    // was never answered.
    EXPECT_TRUE(server.waitUntilNoConnections()) << c.name;
  }
}

TEST(SunSpecBrowse, ReturnsAFailedOpenUnchanged) {
  modbus::Params p;
  p.ConnectionType = modbus::kTcp;
  // Nothing listens on the port, so the connection attempt is refused rather than left to time
  // out.
  p.Tcp = {"127.0.0.1", testing::freeLoopbackPort()};
  auto client = *modbus::NewModbusClient(p);
  Device device;
  auto r = RunBlocking(EventLoop::Shared(), device.Browse(Context(), kStart, *client));
  ASSERT_FALSE(r.has_value());
  // The text has no "reading start register" prefix: a failure to connect is passed on as it is,
  // and only failures of reads are wrapped.
  EXPECT_EQ(r.error().message(), "connect tcp://127.0.0.1:" + std::to_string(p.Tcp.Port) + ": connection refused");
}

TEST(SunSpecBrowse, KeepsThePreviousModelsWhenItFails) {
  ModbusServer server;
  SunSpecMap(kStart).model(1, filler(66)).end().install(server, 1);
  auto client = clientFor(server);
  Device device;
  ASSERT_TRUE(RunBlocking(EventLoop::Shared(), device.Browse(Context(), kStart, *client)).has_value());
  // This is a copy, since auto drops any reference. The comparison below would prove nothing if it
  // looked at the device's own container.
  const auto before = device.GetModels();
  // The marker still reads correctly, so the second Browse fails in the middle of its walk. The
  // models may be replaced only once a walk has succeeded, otherwise a passing fault would empty a
  // device that was already known.
  server.addFault(ModbusFault::exception(4).at(kStart + 2));
  EXPECT_FALSE(RunBlocking(EventLoop::Shared(), device.Browse(Context(), kStart, *client)).has_value());
  EXPECT_EQ(device.GetModels(), before);
}

// A device whose block addresses run past the last register would otherwise
// be walked round and round the 16-bit address space.
TEST(SunSpecBrowse, FailsOnAChainThatDoesNotEnd) {
  struct Case {
    const char* name;
    SunSpecMap map;
    const char* error;
  };
  // The next address must be computed wider than 16 bits. In the first case it is 40002 + 2 +
  // 65534 = 105538, which cut to 16 bits is 40002 again, the same block. In the second the chain
  // goes from 65002 to 65070 and then to 65070 + 2 + 600 = 65672. In the last the marker itself
  // leaves no register for a header.
  const Case cases[] = {
      {"length that wraps onto itself", SunSpecMap(kStart).block(64000, 0xFFFE),
       "model chain does not end: next block at register 105538 is past register 65535"},
      {"chain that runs off the top", SunSpecMap(65000).model(1, filler(66)).block(64000, 600),
       "model chain does not end: next block at register 65672 is past register 65535"},
      {"marker in the last two registers", SunSpecMap(65534),
       "model chain does not end: next block at register 65536 is past register 65535"},
  };
  for (const auto& c : cases) {
    ModbusServer server;
    c.map.install(server, 1);
    // Every other register reads as a block of length 1, so a walk that
    // wrapped around would find blocks forever.
    for (uint32_t a = 0; a < 0x10000; a += 2) {
      // The check leaves the map under test untouched. The loop counter has 32 bits because a
      // uint16_t would wrap to 0 before reaching 0x10000 and the loop would not end.
      if (!server.holding(1, static_cast<uint16_t>(a))) server.setHolding(1, static_cast<uint16_t>(a), {64001, 1});
    }
    auto client = clientFor(server);
    Device device;
    auto r = RunBlocking(EventLoop::Shared(), device.Browse(Context(), c.map.start(), *client));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Three requests are what the longest case needs: the marker and the headers at 65002 and
    // 65070. More would mean that the walk went on past the top instead of failing on the computed
    // address.
    EXPECT_LE(server.requests().size(), 3u) << c.name;
  }
}

// ---- scaling and texts ------------------------------------------------------------

TEST(SunSpecValues, ScalesUnsignedValues) {
  struct Case {
    uint16_t value;
    int16_t sf;
    std::optional<double> want;
  };
  // Besides 0xFFFF the unsigned conversion also treats 0x8000 as absent, so a raw 32768 is not
  // reported as a number, while 65534 is. A scale factor of -32768 makes the value absent as well.
  // Very small factors are different: 10^-324 underflows to zero and the result is 0.0, not an
  // absent value.
  const Case cases[] = {
      {2305, -1, 230.5}, {0xFFFF, 0, std::nullopt}, {0x8000, 0, std::nullopt}, {5, -32768, std::nullopt},
      {0, 0, 0.0},       {65534, 0, 65534.0},       {7, 3, 7000.0},           {12345, -2, 123.45},
      {1, 308, 1e308},   {1, -308, 1e-308},         {1, -323, 1e-323},         {1, -324, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToScaledUint16(c.value, c.sf), c.want) << c.value << " sf " << c.sf;
  }
}

// A scale factor beyond 10^308 (0x7FFF is what some devices leave in an unused
// scale factor register) gives no finite number: the value is absent, never
// infinite or NaN.
TEST(SunSpecValues, AScaleFactorTooLargeLeavesTheValueAbsent) {
  for (const int16_t sf : {int16_t{309}, int16_t{0x7FFF}}) {
    // Zero is the case a simple overflow check misses: 10^309 is infinity in a double, and 0 times
    // infinity is NaN rather than infinity.
    for (const uint16_t value : {uint16_t{0}, uint16_t{1}, uint16_t{65534}}) {
      EXPECT_EQ(ToScaledUint16(value, sf), std::nullopt) << value << " sf " << sf;
      // The cast turns 65534 into -2, so the signed conversion also meets a product of negative
      // infinity.
      EXPECT_EQ(ToScaledInt16(static_cast<int16_t>(value), sf), std::nullopt) << value << " sf " << sf;
    }
    EXPECT_EQ(ToScaledInt16(-5, sf), std::nullopt) << "sf " << sf;
  }
  // Just below the overflow a product is still a number.
  EXPECT_EQ(ToScaledUint16(1, 308), 1e308);
  // The factor 10^308 is finite here, but 2 * 10^308 lies above the largest double, about 1.8 *
  // 10^308. Testing the factor alone is therefore not enough, the product has to be tested.
  EXPECT_EQ(ToScaledUint16(2, 308), std::nullopt);
}

TEST(SunSpecValues, ScalesSignedValues) {
  struct Case {
    int16_t value;
    int16_t sf;
    std::optional<double> want;
  };
  // The marker differs from the unsigned conversion: -32768 is absent, while -1, the same bits as
  // 0xFFFF, is a number. A raw 0 with the scale factor -32768 is absent too and does not become
  // 0.0. The expected value 32767 * 0.1 is written as a product because the comparison is exact
  // and has to round the same way.
  const Case cases[] = {
      {-1500, 0, -1500.0}, {100, 2, 10000.0},  {-32768, 0, std::nullopt}, {-1, 0, -1.0},
      {32767, -1, 32767 * 0.1}, {-200, -32768, std::nullopt}, {0, -32768, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToScaledInt16(c.value, c.sf), c.want) << c.value << " sf " << c.sf;
  }
}

TEST(SunSpecValues, JoinsRegistersIntoText) {
  struct Case {
    std::vector<uint16_t> registers;
    std::string want;
  };
  // Each register gives two bytes, high byte first. Zero bytes are dropped at both ends but kept
  // in the middle, and spaces stay: 0x4120, 0x0042, 0x0000 gives 'A', ' ', 0, 'B'. That expected
  // string needs its explicit length 4, as the literal alone would stop at the zero byte.
  const Case cases[] = {
      {{0x414C, 0x4600, 0x0000}, "ALF"},
      {{0x0041, 0x4C46}, "ALF"},
      {{0x4120, 0x0042, 0x0000}, std::string("A \0B", 4)},
      {{0x2041, 0x2000}, " A "},
      {{0x0000, 0x0000}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.registers), c.want);
}

// ---- decoders ---------------------------------------------------------------------

class SunSpecDecoder : public ::testing::Test {
 protected:
  // Installs the map and returns the model with that id as Browse finds it.
  InformationModel install(const SunSpecMap& map, uint16_t id) {
    // The map is added to what the server already holds. Tests that install several maps call
    // clearRegisters() first, so that no block of the previous one remains.
    map.install(server_, 1);
    Device device;
    // Browsing uses the fixture's own client, so its requests are in the server's log before a
    // decoder reads anything. Tests that check the log clear it first or look at the last entry
    // only.
    auto r = RunBlocking(EventLoop::Shared(), device.Browse(Context(), map.start(), *client_));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // If the model is missing the test carries on with an empty one and fails in its own checks,
    // instead of dereferencing an empty optional.
    return device.find(id).value_or(InformationModel{});
  }

  // Must stay declared before client_, whose initializer takes the connection parameters from it.
  // Members are also destroyed in reverse order, so the client goes away before the server.
  ModbusServer server_;
  std::unique_ptr<modbus::Client> client_ = clientFor(server_);
};

TEST_F(SunSpecDecoder, ReadsTheIdentityOfTheCommonModel) {
  auto m = install(SunSpecMap(kStart)
                       .model(1, CommonBlock{.manufacturer = "SMA", .model = "Sunny Boy 5.0", .options = "opt",
                                             .version = "2.13.1", .serialNumber = "3001234567"}
                                     .registers())
                       .end(),
                   1);
  // The decoder is a temporary that lives until the end of the full expression, and RunBlocking
  // returns only once Read has its result. Splitting this line so that the read outlives the
  // decoder would change that.
  auto data = RunBlocking(EventLoop::Shared(), Common(*client_, m).Read(Context()));
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(*data, (Common::Data{"SMA", "Sunny Boy 5.0", "opt", "2.13.1", "3001234567"}));
  // Unit 1, function 3 (read holding registers), then start and count. The count is 68 because the
  // two header registers are read along with the 66 values, which lets the decoder check the id
  // the device really holds.
  EXPECT_EQ(server_.requests().back(), (testing::ModbusRequest{1, 3, kStart + 2, 68}));
  EXPECT_TRUE(server_.waitUntilNoConnections());
}

TEST_F(SunSpecDecoder, ReadsACommonModelWithoutItsPadRegister) {
  auto m = install(SunSpecMap(kStart)
                       .model(1, CommonBlock{.manufacturer = "Fronius", .model = "Symo", .version = "3.14.1",
                                             .serialNumber = "28123456", .length = 65}
                                     .registers())
                       .end(),
                   1);
  // Makes sure that the map really has the short block. With 66 registers the test would pass
  // without covering the case it is for.
  ASSERT_EQ(m.Length, 65);
  auto data = RunBlocking(EventLoop::Shared(), Common(*client_, m).Read(Context()));
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(*data, (Common::Data{"Fronius", "Symo", "", "3.14.1", "28123456"}));
}

TEST_F(SunSpecDecoder, ChecksTheCommonModelsLengthBeforeItsId) {
  struct Case {
    uint16_t id;
    size_t length;
    const char* error;
  };
  // The middle case has both a wrong id and too few registers and must report the length, which
  // fixes the order of the two checks. 65 is the lowest length accepted, as the pad register is
  // not needed.
  for (const auto& c : {Case{2, 66, "expected information model with ID 1, got 2"},
                        Case{2, 64, "expected at least 65 register values, got 64"},
                        Case{1, 64, "expected at least 65 register values, got 64"}}) {
    server_.clearRegisters();
    SunSpecMap map(kStart);
    map.model(c.id, filler(c.length)).end().install(server_, 1);
    // The model is built by hand and claims id 1 even where the registers hold 2. The error thus
    // comes from the header read back from the device, and covers a map that changed after it was
    // browsed.
    auto data = RunBlocking(
        EventLoop::Shared(),
        Common(*client_, InformationModel{DefinitionOf(1), kStart + 2, static_cast<uint16_t>(c.length)}).Read(Context()));
    ASSERT_FALSE(data.has_value()) << c.error;
    EXPECT_EQ(data.error().message(), c.error);
  }
}

TEST_F(SunSpecDecoder, ReadsAnInverterWithItsScaleFactors) {
  auto m = install(SunSpecMap(kStart)
                       .model(103, InverterBlock{.amps = 305, .ampsA = 101, .ampsB = 102, .ampsC = 102, .ampsSf = -1,
                                                 .voltageAB = 4001, .voltageBC = 4002, .voltageCA = 4003,
                                                 .voltageAN = 2305, .voltageBN = 2306, .voltageCN = 2307,
                                                 .voltageSf = -1, .watts = -1500, .wattsSf = 0, .hz = 5001,
                                                 .hzSf = -2, .cabinetTemp = 45, .tempSf = 0}
                                       .registers())
                       .end(),
                   103);
  auto data = RunBlocking(EventLoop::Shared(), Inverter(*client_, m).Read(Context()));
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // One scale factor serves a whole group: ampsSf = -1 turns 305 into 30.5 and 101 into 10.1. The
  // tolerant comparison is needed because multiplying by 0.1 may round differently from the
  // literal.
  EXPECT_DOUBLE_EQ(*data->Amps, 30.5);
  EXPECT_DOUBLE_EQ(*data->AmpsPhaseA, 10.1);
  EXPECT_DOUBLE_EQ(*data->AmpsPhaseC, 10.2);
  EXPECT_DOUBLE_EQ(*data->PhaseVoltageAB, 400.1);
  EXPECT_DOUBLE_EQ(*data->PhaseVoltageCA, 400.3);
  EXPECT_DOUBLE_EQ(*data->PhaseVoltageAN, 230.5);
  EXPECT_DOUBLE_EQ(*data->PhaseVoltageCN, 230.7);
  EXPECT_EQ(data->Watts, -1500.0);
  EXPECT_DOUBLE_EQ(*data->Hz, 50.01);
  EXPECT_EQ(data->CabinetTemp, 45.0);
}

// The cabinet temperature is signed in the model: a frosty morning is no
// 6553 degrees.
TEST_F(SunSpecDecoder, ReadsTheCabinetTemperatureAsSigned) {
  auto m = install(
      SunSpecMap(kStart).model(101, InverterBlock{.cabinetTemp = -52, .tempSf = -1}.registers()).end(), 101);
  auto data = RunBlocking(EventLoop::Shared(), Inverter(*client_, m).Read(Context()));
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // As a register -52 is 0xFFCC, which read unsigned would be 65484 and scale to 6548.4. The
  // expectation is a product so that it rounds exactly like the scaled value.
  EXPECT_EQ(data->CabinetTemp, -52 * 0.1);
}

TEST_F(SunSpecDecoder, LeavesNotImplementedInverterValuesAbsent) {
  auto m = install(SunSpecMap(kStart).model(101, InverterBlock{.ampsA = 50, .ampsSf = -1}.registers()).end(), 101);
  auto data = RunBlocking(EventLoop::Shared(), Inverter(*client_, m).Read(Context()));
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // Comparing the whole struct also catches a field that wrongly gets a value. Only phase A was
  // set, 50 with scale factor -1, and it must appear even though the total current is absent.
  EXPECT_EQ(*data, (Inverter::Data{.AmpsPhaseA = 5.0}));
}

TEST_F(SunSpecDecoder, NeedsThirtySixInverterRegisters) {
  // The last refused and the first accepted length. The count leaves out the two header registers.
  for (size_t length : {35, 36}) {
    server_.clearRegisters();
    auto m = install(SunSpecMap(kStart).model(103, InverterBlock{.watts = 7, .length = length}.registers()).end(), 103);
    auto data = RunBlocking(EventLoop::Shared(), Inverter(*client_, m).Read(Context()));
    if (length == 35) {
      ASSERT_FALSE(data.has_value());
      EXPECT_EQ(data.error().message(), "expected at least 36 register values, got 35");
    } else {
      ASSERT_TRUE(data.has_value()) << data.error().message();
      EXPECT_EQ(data->Watts, 7.0);
    }
  }
}

TEST_F(SunSpecDecoder, ReadsAMeterWithSignedPowers) {
  auto m = install(SunSpecMap(kStart)
                       .model(203, MeterBlock{.amps = 300, .ampsA = 100, .ampsB = 110, .ampsC = 90, .ampsSf = -1,
                                              .voltageLN = 231, .voltageAN = 230, .voltageBN = 231,
                                              .voltageCN = 232, .voltageLL = 400, .voltageAB = 399,
                                              .voltageBC = 400, .voltageCA = 401, .voltageSf = 0, .watts = 460,
                                              .wattsA = -200, .wattsB = 330, .wattsC = 330, .wattsSf = 0}
                                    .registers())
                       .end(),
                   203);
  auto data = RunBlocking(EventLoop::Shared(), Meter(*client_, m).Read(Context()));
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(*data, (Meter::Data{.Amps = 30.0, .AmpsPhaseA = 10.0, .AmpsPhaseB = 11.0, .AmpsPhaseC = 9.0,
                                .Voltage = 231.0, .PhaseVoltageAB = 399.0, .PhaseVoltageBC = 400.0,
                                .PhaseVoltageCA = 401.0, .PhaseVoltageAN = 230.0, .PhaseVoltageBN = 231.0,
                                .PhaseVoltageCN = 232.0, .Power = 460.0, .PowerPhaseA = -200.0,
                                .PowerPhaseB = 330.0, .PowerPhaseC = 330.0}));
}

// The meter models define currents and voltages as signed: a meter that signs
// its currents by direction reports -8 A while the site feeds in, not 647.36 A.
TEST_F(SunSpecDecoder, ReadsTheMetersCurrentsAndVoltagesAsSigned) {
  auto m = install(SunSpecMap(kStart)
                       .model(203, MeterBlock{.amps = -750, .ampsA = -800, .ampsB = 100, .ampsC = -50, .ampsSf = -2,
                                              .voltageLN = 23010, .voltageAN = 23000, .voltageBN = 23020,
                                              .voltageCN = 23010, .voltageLL = 32000, .voltageAB = 32001,
                                              .voltageBC = 32002, .voltageCA = -1, .voltageSf = -2,
                                              .watts = -1610, .wattsA = -1840, .wattsB = 230, .wattsC = 0}
                                    .registers())
                       .end(),
                   203);
  auto data = RunBlocking(EventLoop::Shared(), Meter(*client_, m).Read(Context()));
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // Multiplies by a rounded 0.01 instead of dividing by 100, since the two can differ in the last
  // bit and the comparison below is exact. The -1 in voltageCA is a deliberate choice: its bits
  // are 0xFFFF, absent if taken as unsigned, but here it has to come out as -0.01.
  const auto hundredths = [](int16_t v) { return v * (1 / 100.0); };
  EXPECT_EQ(*data, (Meter::Data{.Amps = hundredths(-750), .AmpsPhaseA = -8.0, .AmpsPhaseB = 1.0,
                                .AmpsPhaseC = hundredths(-50), .Voltage = hundredths(23010),
                                .PhaseVoltageAB = hundredths(32001), .PhaseVoltageBC = hundredths(32002),
                                .PhaseVoltageCA = hundredths(-1), .PhaseVoltageAN = 230.0,
                                .PhaseVoltageBN = hundredths(23020), .PhaseVoltageCN = hundredths(23010),
                                .Power = -1610.0, .PowerPhaseA = -1840.0, .PowerPhaseB = 230.0,
                                .PowerPhaseC = 0.0}));
}

// What a device does not implement stays absent, never a number: 0xFFFF in
// an unsigned field, 0x8000 in a signed one, 0x8000 as the scale factor (no
// 0 A in its place), NaN in a float.
TEST_F(SunSpecDecoder, LeavesEveryNotImplementedMarkerAbsent) {
  struct Case {
    const char* name;
    std::vector<uint16_t> block;
    uint16_t id;
  };
  constexpr int16_t kNoScale = -32768;
  // The second case holds good values with unusable scale factors. Raw numbers such as 30 must not
  // leak through unscaled.
  const Case cases[] = {
      {"integer meter, every value a marker", MeterBlock{}.registers(), 203},
      {"integer meter, every scale factor a marker",
       MeterBlock{.amps = 30, .ampsA = 10, .ampsB = 11, .ampsC = 9, .ampsSf = kNoScale, .voltageLN = 231,
                  .voltageAN = 230, .voltageBN = 231, .voltageCN = 232, .voltageLL = 400, .voltageAB = 399,
                  .voltageBC = 400, .voltageCA = 401, .voltageSf = kNoScale, .watts = 460, .wattsA = -200,
                  .wattsB = 330, .wattsC = 330, .wattsSf = kNoScale}
           .registers(),
       201},
      {"float meter, every value NaN", FloatMeterBlock{}.registers(), 213},
  };
  for (const auto& c : cases) {
    server_.clearRegisters();
    auto m = install(SunSpecMap(kStart).model(c.id, c.block).end(), c.id);
    // Of the ids in the table only 213 is above 210 and goes to the float decoder. Both decoders
    // deliver Meter::Data, which is why one expression and one expected value serve them all.
    auto data = RunBlocking(EventLoop::Shared(),
                            c.id > 210 ? FloatMeter(*client_, m).Read(Context()) : Meter(*client_, m).Read(Context()));
    ASSERT_TRUE(data.has_value()) << c.name << ": " << data.error().message();
    EXPECT_EQ(*data, Meter::Data{}) << c.name;
  }

  // The inverter is checked outside the table because its result has a type of its own.
  server_.clearRegisters();
  auto m = install(SunSpecMap(kStart)
                       .model(103, InverterBlock{.amps = 30, .ampsA = 10, .ampsB = 10, .ampsC = 10,
                                                 .ampsSf = kNoScale, .voltageAN = 230, .voltageSf = kNoScale,
                                                 .watts = 6900, .wattsSf = kNoScale, .hz = 50, .hzSf = kNoScale,
                                                 .cabinetTemp = 40, .tempSf = kNoScale}
                                       .registers())
                       .end(),
                   103);
  auto inverter = RunBlocking(EventLoop::Shared(), Inverter(*client_, m).Read(Context()));
  ASSERT_TRUE(inverter.has_value()) << inverter.error().message();
  EXPECT_EQ(*inverter, Inverter::Data{});
}

TEST_F(SunSpecDecoder, ReadsAFloatMeterUpToItsPhasePowers) {
  auto m = install(SunSpecMap(kStart)
                       .model(213, FloatMeterBlock{.amps = 24.5f, .ampsA = -8.25f, .ampsB = 16.5f, .ampsC = 0.25f,
                                                   .voltageLN = 230.5f, .voltageAN = 230.25f, .voltageBN = 231.5f,
                                                   .voltageCN = 229.75f, .voltageLL = 399.5f, .voltageAB = 399.25f,
                                                   .voltageBC = 400.5f, .voltageCA = 398.75f, .hz = 50.0f,
                                                   .watts = 1900.5f, .wattsA = -1840.0f,
                                                   .wattsB = std::numeric_limits<float>::infinity(),
                                                   .wattsC = 57.5f, .exportedWh = 1.5e10f, .importedWh = 7.0e9f}
                                       .registers())
                       .end(),
                   213);
  ASSERT_EQ(m.Length, 124);
  // Drops the requests Browse made, so that the log below holds those of the decoder alone.
  server_.clearLog();
  auto data = RunBlocking(EventLoop::Shared(), FloatMeter(*client_, m).Read(Context()));
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // An infinite value is no measurement either.
  EXPECT_EQ(*data, (Meter::Data{.Amps = 24.5, .AmpsPhaseA = -8.25, .AmpsPhaseB = 16.5, .AmpsPhaseC = 0.25,
                                .Voltage = 230.5, .PhaseVoltageAB = 399.25, .PhaseVoltageBC = 400.5,
                                .PhaseVoltageCA = 398.75, .PhaseVoltageAN = 230.25, .PhaseVoltageBN = 231.5,
                                .PhaseVoltageCN = 229.75, .Power = 1900.5, .PowerPhaseA = -1840.0,
                                .PowerPhaseC = 57.5}));
  // The whole model does not fit in one request: header and 34 registers.
  EXPECT_THAT(server_.requests(), ElementsAre(testing::ModbusRequest{1, 3, kStart + 2, 36}));

  server_.clearRegisters();
  auto shortModel = install(SunSpecMap(kStart).model(211, FloatMeterBlock{.length = 33}.registers()).end(), 211);
  data = RunBlocking(EventLoop::Shared(), FloatMeter(*client_, shortModel).Read(Context()));
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(), "expected at least 34 register values, got 33");
}

// A meter whose current scale factor register holds 0x7FFF reports no
// currents rather than infinite ones; what it scales otherwise is unaffected.
TEST_F(SunSpecDecoder, AMeterWithAnOverflowingScaleFactorReportsNoCurrents) {
  auto m = install(SunSpecMap(kStart)
                       .model(203, MeterBlock{.amps = 300, .ampsA = 100, .ampsB = 0, .ampsC = 90, .ampsSf = 0x7FFF,
                                              .voltageAN = 230, .voltageSf = 0, .watts = 460, .wattsSf = 0}
                                    .registers())
                       .end(),
                   203);
  auto data = RunBlocking(EventLoop::Shared(), Meter(*client_, m).Read(Context()));
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // Phase B reads 0 and must be absent as well, because 0 times an infinite factor is NaN. Voltage
  // stays absent for another reason: only the phase A voltage was set in the block.
  EXPECT_EQ(*data, (Meter::Data{.PhaseVoltageAN = 230.0, .Power = 460.0}));
}

TEST_F(SunSpecDecoder, ReadsTheBasicStorageControls) {
  struct Case {
    uint16_t control;
    StorageControl want;
  };
  // Of these register values only 1 gives a StorageControl of 1. The value 3 has the lowest bit
  // set too but gives 0, so the register is compared as a whole and not tested for that bit.
  for (const auto& c : {Case{1, 1}, Case{2, 0}, Case{3, 0}, Case{0, 0}}) {
    server_.clearRegisters();
    auto m = install(SunSpecMap(kStart)
                         .model(124, StorageBlock{.maxCharge = 5000, .chargeRate = 100, .dischargeRate = 90,
                                                  .storageControl = c.control, .minimumReserve = 10,
                                                  .chargeState = 5600, .storageAvailable = 7,
                                                  .batteryVoltage = 4800, .maxChargeSf = 0, .rateSf = 0,
                                                  .reserveSf = 0, .chargeStateSf = -2, .availableSf = 3,
                                                  .batteryVoltageSf = -1}
                                         .registers())
                         .end(),
                     124);
    auto data = RunBlocking(EventLoop::Shared(), BasicStorageControls(*client_, m).Read(Context()));
    ASSERT_TRUE(data.has_value()) << data.error().message();
    // Both rates share rateSf, the other values have a scale factor each: 5600 with -2 is 56, 7
    // with 3 is 7000, and 4800 with -1 is 480.
    EXPECT_EQ(*data, (BasicStorageControls::Data{.MaximumCharge = 5000.0, .MaximumChargingRate = 100.0,
                                                 .MaximumDischargeRate = 90.0, .StorageControl = c.want,
                                                 .MinimumReserve = 10.0, .ChargeState = 56.0,
                                                 .StorageAvailable = 7000.0, .InternalBatteryVoltage = 480.0}));
  }
  server_.clearRegisters();
  // One register short of the 23 the decoder needs, so it has to refuse the block instead of
  // reading past its end.
  auto shortModel = install(SunSpecMap(kStart).model(124, StorageBlock{.length = 22}.registers()).end(), 124);
  auto data = RunBlocking(EventLoop::Shared(), BasicStorageControls(*client_, shortModel).Read(Context()));
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(), "expected at least 23 register values, got 22");
}

TEST_F(SunSpecDecoder, CannotReadAModelLongerThanOneRequest) {
  // Browsing such a model succeeds, since the walk reads headers and not the values. The limit is
  // met only when the decoder asks for the whole block.
  auto m = install(SunSpecMap(kStart).model(203, MeterBlock{.length = 124}.registers()).end(), 203);
  server_.clearLog();
  auto data = RunBlocking(EventLoop::Shared(), Meter(*client_, m).Read(Context()));
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(), "read of 126 registers refused: 1 to 125 per request");
  // The client refuses the 124 + 2 registers before anything is sent, so the device never sees the
  // request. Unlike the float decoder, Meter asks for the full length of the model and not just
  // for the part it uses.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(server_.waitUntilNoConnections());
}

TEST_F(SunSpecDecoder, ReturnsReadFailuresUnchanged) {
  auto m = install(SunSpecMap(kStart).model(203, MeterBlock{}.registers()).end(), 203);
  // The fault is added after install() because Browse reads the header at the same register and
  // would fail first.
  server_.addFault(ModbusFault::exception(4).at(m.Offset));
  auto data = RunBlocking(EventLoop::Shared(), Meter(*client_, m).Read(Context()));
  ASSERT_FALSE(data.has_value());
  // A decoder adds no text of its own, whereas Browse puts the failed step in front of the same
  // kind of error.
  EXPECT_EQ(data.error().message(), "modbus exception 4 (server device failure)");
  EXPECT_TRUE(server_.waitUntilNoConnections());
}

}  // namespace
}  // namespace loadwarden::driver::sunspec
