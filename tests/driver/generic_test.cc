// The generic template meter against a simulated meter on a real Modbus TCP
// server: which requests a template makes, how its registers decode under
// every byte and word order, and what each kind of failure reports.
#include "driver/generic/generic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json/codec.h"
#include "support/modbusserver.h"
#include "support/print.h"
#include "support/registerimages.h"

namespace loadwarden::testing {
// Request logs print readably when a comparison fails (internal linkage: other
// test files may print them their own way).
static void PrintTo(const ModbusRequest& r, std::ostream* os) {
  *os << "{fn " << int{r.function} << " @" << r.address << " x" << r.count << "}";
}
}  // namespace loadwarden::testing

namespace loadwarden::driver::generic {
namespace {

using ::testing::ElementsAre;
using testing::float32Registers;
using ::testing::IsEmpty;
using testing::ModbusFault;
using testing::ModbusRequest;
using testing::ModbusServer;
using ::testing::StartsWith;
using testing::uint32Registers;

constexpr uint8_t kReadHolding = 3;
constexpr uint8_t kReadInput = 4;
// Prefix of errors found while decoding, after the registers were fetched. Failures to connect or
// to fetch carry texts of their own, so an expected message also tells which stage of the poll
// failed.
const std::string kStateError = "read device state: get error: ";

// Success gives the empty text, so a single EXPECT_EQ can cover both outcomes and prints the
// message when an unexpected error turns up.
std::string errorOf(const Result<void>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// Template pieces as JSON texts.
std::string value(int address, const std::string& type, const std::string& dataType, const std::string& scaling = "") {
  return R"({"register":)" + std::to_string(address) + R"(,"registerType":")" + type + R"(","dataType":")" + dataType +
         "\"" + (scaling.empty() ? "" : R"(,"scaling":)" + scaling) + "}";
}
std::string holding(int address, const std::string& dataType, const std::string& scaling = "") {
  return value(address, "holding", dataType, scaling);
}
// The factor is the base raised to the exponent: fixed(10, 3) multiplies by 1000, and fixed(0, -1)
// gives an infinite factor for the failure cases.
std::string fixed(int64_t base, int64_t exponent) {
  return R"({"type":"fixed","base":)" + std::to_string(base) + R"(,"exponent":)" + std::to_string(exponent) + "}";
}
// What the register means depends on the slot that uses it. With base 10 and a register holding 3,
// a raw 1234 becomes 1234 * 10^3 = 1234000 as a real number, but 1234 * 3 = 3702 as a counter,
// where the base plays no part.
std::string byRegister(int64_t base, int address, const std::string& type, const std::string& dataType) {
  return R"({"type":"register","base":)" + std::to_string(base) + R"(,"register":)" + std::to_string(address) +
         R"(,"registerType":")" + type + R"(","dataType":")" + dataType + "\"}";
}
std::string none(const std::string& v1) { return R"({"calculation":"none","value1":)" + v1 + "}"; }
// The calculation name is passed through unchecked, so the tests can also build templates with
// unknown or empty calculations.
std::string calc(const std::string& calculation, const std::string& v1, const std::string& v2) {
  return R"({"calculation":")" + calculation + R"(","value1":)" + v1 + R"(,"value2":)" + v2 + "}";
}
// {"group":{"key":slot}}
std::string slot(const std::string& group, const std::string& key, const std::string& calculated) {
  return "{\"" + group + "\":{\"" + key + "\":" + calculated + "}}";
}

// Fixture with a server of its own for each test. It creates Generic directly instead of going
// through the factory, because the tests also look at registerGroups and ReportsPhaseCurrents on
// the concrete type.
class GenericTest : public ::testing::Test {
 protected:
  GenericTest() : scoped_(clock_) {}

  // An absent byte or word order is left out of the connection block.
  std::string params(const std::string& tmpl, const std::string& byteOrder = "BIG_ENDIAN",
                     const std::string& wordOrder = "HIGH_WORD_FIRST") const {
    // The block names no unit. The tests store their registers under unit 1 and fetch expects unit
    // 1 in the requests, so they rely on that being the default.
    std::string modbus =
        R"({"ConnectionType":"TCP","Tcp":{"Host":"127.0.0.1","Port":)" + std::to_string(server_.port()) + "}";
    if (!byteOrder.empty()) modbus += R"(,"ByteOrder":")" + byteOrder + "\"";
    if (!wordOrder.empty()) modbus += R"(,"WordOrder":")" + wordOrder + "\"";
    modbus += "}";
    // An empty template text omits the member altogether; "null" and "{}" can be passed to get
    // those forms instead.
    return R"({"modbus":)" + modbus + (tmpl.empty() ? "" : R"(,"template":)" + tmpl) + "}";
  }

  // Hands the error of Init back unchanged, so the refusal tests can compare its message. Init
  // itself opens no connection, which is why a driver can be made before the server has its
  // registers or while it refuses connections.
  Result<std::shared_ptr<Generic>> init(const std::string& json) {
    auto d = std::make_shared<Generic>();
    if (auto r = d->Init(ctx_, RawJson{json}); !r) return fail(r.error());
    return d;
  }

  // Returns null when Init fails, hence the ASSERT_TRUE after each call. The streamed d.error() is
  // evaluated only when the expectation fails, so it is not touched on a good result.
  std::shared_ptr<Generic> mustInit(const std::string& json) {
    auto d = init(json);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d.value_or(nullptr);
  }

  // After a failed poll the caller gets an empty state, so the test carries on to its own
  // comparison instead of reading a value that is not there.
  DeviceState mustRead(Generic& d) {
    auto state = d.GetDeviceState(ctx_);
    EXPECT_TRUE(state.has_value()) << state.error().message();
    return state.value_or(DeviceState{});
  }

  // What a poll returns, every reading stamped with the clock's time.
  DeviceState state(const ThreePhasePowerReading& ac, EnergyReading energy, double stateOfCharge = 0) const {
    // The energy reading was passed by value, so stamping it does not alter the caller's object.
    // Exact timestamps can be expected because the manual clock stands still unless a test moves
    // it.
    energy.Timestamp = clock_.now();
    DeviceState s;
    s.PowerReading = PowerReading{.AC = ac, .Timestamp = clock_.now()};
    s.EnergyReading = energy;
    // The state of charge is expected in every successful poll, as 0 when the template measures
    // none. The other readings leave unmeasured fields absent.
    s.StateOfCharge = StateOfCharge{.Value = stateOfCharge, .Timestamp = clock_.now()};
    return s;
  }

  // A connection that sent no request may be closed before the server
  // counts it: waits (a hang bound only) until it has counted n.
  bool acceptedReaches(int n) const {
    // The deadline uses the real steady clock: the fixture's manual clock does not advance by
    // itself, so a loop bounded by it would never time out.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_.accepted() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Compared for equality, because the loop also ends when the count has already gone past n,
    // and that must not pass.
    return server_.accepted() == n;
  }

  // Filters the log by function code and keeps the order within it. Tests that compare the two
  // tables separately thereby leave open whether holding or input registers are fetched first.
  std::vector<ModbusRequest> requests(uint8_t function) const {
    std::vector<ModbusRequest> out;
    for (const ModbusRequest& r : server_.requests()) {
      if (r.function == function) out.push_back(r);
    }
    return out;
  }

  ManualClock clock_;
  ScopedClock scoped_;
  ModbusServer server_;
  Context ctx_;
};

// The request a poll is expected to send: count registers starting at address, from unit 1.
ModbusRequest fetch(uint8_t function, uint16_t address, uint16_t count) {
  return {.unit = 1, .function = function, .address = address, .count = count};
}

TEST_F(GenericTest, ReadsEachGroupOfRegistersInOneRequest) {
  // A kW power register reported in W, a current scaled by an exponent
  // register, and the total energy as import minus export.
  const std::string tmpl =
      R"({"power":{"total":)" + none(value(52, "input", "float32", fixed(10, 3))) + R"(},"current":{"l1":)" +
      none(holding(12, "int32", byRegister(10, 20, "holding", "int16"))) + R"(},"energyTotal":{"total":)" +
      calc("difference", holding(72, "uint32"), holding(74, "uint32")) + "}}";
  // 1.5 scaled by 10^3 gives the 1500 expected below. The image helpers write the high word first,
  // in line with the default word order of params.
  server_.setInput(1, 52, float32Registers({1.5f}));
  server_.setHolding(1, 12, uint32Registers({123}));
  server_.setHolding(1, 20, {0xFFFF});  // -1
  // Two 32-bit counters side by side: registers 72 and 73 hold 100000, 74 and 75 hold 2500, and
  // the difference is 97500. As the four addresses are consecutive, one request fetches both.
  server_.setHolding(1, 72, uint32Registers({100000, 2500}));
  auto d = mustInit(params(tmpl));
  ASSERT_TRUE(d);
  EXPECT_THAT(d->registerGroups().at("holding"),
              ElementsAre(ElementsAre(12, 13), ElementsAre(20), ElementsAre(72, 73, 74, 75)));
  EXPECT_THAT(d->registerGroups().at("input"), ElementsAre(ElementsAre(52, 53)));

  ThreePhasePowerReading ac;
  ac.Power.Total = 1500;
  // Written as the same product the driver has to compute. States are compared exactly, and 123
  // times a rounded 0.1 need not be the same double as the literal 12.3.
  ac.Current.L1 = 123 * std::pow(10.0, -1.0);
  EXPECT_EQ(mustRead(*d), state(ac, EnergyReading{.Total = 97500}));
  EXPECT_THAT(requests(kReadHolding),
              ElementsAre(fetch(kReadHolding, 12, 2), fetch(kReadHolding, 20, 1), fetch(kReadHolding, 72, 4)));
  EXPECT_THAT(requests(kReadInput), ElementsAre(fetch(kReadInput, 52, 2)));
  // One connection per poll, closed after it.
  EXPECT_TRUE(server_.waitUntilNoConnections());
  mustRead(*d);
  EXPECT_TRUE(server_.waitUntilNoConnections());
  EXPECT_EQ(server_.accepted(), 2);
}

TEST_F(GenericTest, IsAReadOnlyMeterWithoutIdentity) {
  auto d = mustInit(params(slot("power", "total", none(holding(0, "uint16")))));
  ASSERT_TRUE(d);
  auto metadata = d->GetDeviceMetadata(ctx_);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(*metadata, DeviceMetadata{});
  // A limit is accepted without effect, unlike with the breaker driver, which returns an error.
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{16, 16, 16, 48})), "");
  EXPECT_FALSE(d->IsControllable());
  EXPECT_FALSE(d->DistributeCurrent());
  // No connection so far means that Init, the metadata and the target state are all answered
  // without contacting the meter; only a poll does that.
  EXPECT_EQ(server_.accepted(), 0);
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(GenericTest, DerivesTheRegistersOfMeasuredSlotsInTemplateOrder) {
  // The battery comes first here and last in the template's order; value 2
  // of "none", a value 1 without a calculation and a calculation without a
  // value 1 add nothing.
  const std::string tmpl = R"({"battery":{"stateOfCharge":)" +
                           calc("none", holding(9, "uint16"), holding(99, "uint16")) + R"(},"power":{"l1":)" +
                           calc("sum", holding(1, "float32", byRegister(10, 3, "input", "int16")),
                                holding(4, "uint32", byRegister(10, 6, "coil", "int8"))) +
                           R"(},"current":{"l1":{"value1":)" + holding(50, "uint16") +
                           R"(}},"energyImport":{"total":{"calculation":"sum"}},"voltageLineToNeutral":{"l1n":)" +
                           none(holding(20, "int16", fixed(10, 2))) + "}}";
  // Decodes the parameters without making a driver, since this test is about the two free
  // functions that turn a template into definitions and groups.
  auto decoded = json::decode<Params>(params(tmpl));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // The definitions follow the template's fixed order, not the JSON text, with each value directly
  // followed by its scaling register. That puts the battery's register 9 last although it is
  // written first.
  const std::vector<RegisterDefinition> definitions = RegisterDefinitions(decoded->Template);
  EXPECT_THAT(definitions,
              ElementsAre(RegisterDefinition{1, "holding", "float32"}, RegisterDefinition{3, "input", "int16"},
                          RegisterDefinition{4, "holding", "uint32"}, RegisterDefinition{6, "coil", "int8"},
                          RegisterDefinition{20, "holding", "int16"}, RegisterDefinition{9, "holding", "uint16"}));
  // Groups are sorted by address, so 9 moves ahead of 20. The float32 at 1 covers 1 and 2, and the
  // uint32 at 4 covers 4 and 5. Address 3 belongs to the input table and therefore does not join
  // the two runs.
  EXPECT_THAT(RegisterGroups(definitions, "holding"),
              ElementsAre(ElementsAre(1, 2), ElementsAre(4, 5), ElementsAre(9), ElementsAre(20)));
  EXPECT_THAT(RegisterGroups(definitions, "input"), ElementsAre(ElementsAre(3)));
  // Grouping does not judge the names it is given: a coil table gets its group, and the
  // unsupported int8 counts as one register. Such values are reported later, when a poll decodes
  // them.
  EXPECT_THAT(RegisterGroups(definitions, "coil"), ElementsAre(ElementsAre(6)));
  // Table names are matched with their case.
  EXPECT_THAT(RegisterGroups(definitions, "Holding"), IsEmpty());
}

TEST_F(GenericTest, FetchesEveryRunOfConsecutiveAddressesOnce) {
  struct Case {
    std::string name;
    std::string tmpl;
    std::vector<ModbusRequest> holding;
    std::vector<ModbusRequest> input;
  };
  const auto power = [](const std::string& l1, const std::string& l2, const std::string& l3, const std::string& total) {
    return R"({"power":{"l1":)" + none(l1) + R"(,"l2":)" + none(l2) + R"(,"l3":)" + none(l3) + R"(,"total":)" +
           none(total) + "}}";
  };
  // The first row lists 100 and 101 for the float32, then 102, 200 and 100 again. Sorted, that is
  // 100, 100, 101, 102, 200. The repeated 100 breaks the run, leaving the groups 100, 100 to 102,
  // and 200. In the second row 10, 11, 11, 12 splits the same way into 10 to 11 and 11 to 12.
  const Case cases[] = {
      {"a repeated address starts a new group",
       power(holding(100, "float32"), holding(102, "uint16"), holding(200, "int16"), holding(100, "int16")),
       {fetch(kReadHolding, 100, 1), fetch(kReadHolding, 100, 3), fetch(kReadHolding, 200, 1)},
       {}},
      {"a float32 over the second of two registers is fetched apart",
       power(holding(10, "uint16"), holding(11, "uint16"), holding(11, "float32"), value(10, "input", "uint16")),
       {fetch(kReadHolding, 10, 2), fetch(kReadHolding, 11, 2)},
       {fetch(kReadInput, 10, 1)}},
      {"the two tables are grouped apart",
       power(holding(5, "uint16"), value(5, "input", "uint16"), value(6, "input", "int32"), holding(7, "uint32")),
       {fetch(kReadHolding, 5, 1), fetch(kReadHolding, 7, 2)},
       {fetch(kReadInput, 5, 3)}},
      {"scaling registers and value 2 join the runs",
       slot("energyImport", "total",
            calc("sum", holding(30, "uint16", byRegister(10, 31, "holding", "uint16")),
                 holding(32, "uint16", byRegister(10, 33, "holding", "uint16")))),
       {fetch(kReadHolding, 30, 4)},
       {}},
  };
  // Only the requests matter here, but the registers must exist: reading one the server lacks ends
  // the poll with an exception and would cut the log short.
  std::vector<uint16_t> zeros(300, 0);
  server_.setHolding(1, 0, zeros);
  server_.setInput(1, 0, zeros);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one server, so the requests of the row before have to be dropped first.
    server_.clearLog();
    auto d = mustInit(params(c.tmpl));
    ASSERT_TRUE(d);
    mustRead(*d);
    EXPECT_EQ(requests(kReadHolding), c.holding);
    EXPECT_EQ(requests(kReadInput), c.input);
  }
}

TEST_F(GenericTest, DecodesEveryByteAndWordOrder) {
  // On the wire: AB CD 01 02 at register 0, 44 7A 00 00 (1000 as a float32,
  // high word first) at register 2.
  server_.setHolding(1, 0, {0xABCD, 0x0102, 0x447A, 0x0000});
  // The same registers are read through both kinds of slot: power and current as real numbers,
  // energy import and export as counters. Signedness and truncation differ between the two, so
  // each data type appears in both.
  const std::string tmpl = R"({"power":{"l1":)" + none(holding(0, "int16")) + R"(,"l2":)" + none(holding(0, "uint16")) +
                           R"(,"l3":)" + none(holding(0, "int32")) + R"(,"total":)" + none(holding(0, "uint32")) +
                           R"(},"current":{"l1":)" + none(holding(2, "float32")) + R"(},"energyImport":{"l1":)" +
                           none(holding(0, "int16")) + R"(,"l2":)" + none(holding(0, "uint16")) + R"(,"l3":)" +
                           none(holding(0, "int32")) + R"(,"total":)" + none(holding(0, "uint32")) +
                           R"(},"energyExport":{"total":)" + none(holding(2, "float32")) + "}}";
  struct Case {
    std::string byteOrder;
    std::string wordOrder;  // empty: absent
    // With BIG_ENDIAN only the exact text HIGH_WORD_FIRST makes the first register the high word;
    // a missing or differently written order means low word first. With LITTLE_ENDIAN it is the
    // reverse: only the exact LOW_WORD_FIRST makes it the low word.
    bool firstRegisterHigh;
  };
  // A register always reads as its wire value; the orders only decide which
  // register is the high word. Word orders are compared case included.
  const Case cases[] = {
      {"BIG_ENDIAN", "", false},
      {"BIG_ENDIAN", "HIGH_WORD_FIRST", true},
      {"BIG_ENDIAN", "LOW_WORD_FIRST", false},
      {"BIG_ENDIAN", "high_word_first", false},
      {"LITTLE_ENDIAN", "", true},
      {"LITTLE_ENDIAN", "HIGH_WORD_FIRST", true},
      {"LITTLE_ENDIAN", "LOW_WORD_FIRST", false},
      {"LITTLE_ENDIAN", "low_word_first", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byteOrder + " " + (c.wordOrder.empty() ? "(no word order)" : c.wordOrder));
    auto d = mustInit(params(tmpl, c.byteOrder, c.wordOrder));
    ASSERT_TRUE(d);
    ThreePhasePowerReading ac;
    EnergyReading energy;
    ac.Power.L1 = -21555;  // 0xABCD as int16
    // 0xABCD unsigned. For real numbers uint16 stays unsigned while uint32 is read as signed, as
    // the 32-bit expectations below show.
    ac.Power.L2 = 43981;
    energy.ImportL1 = 43981;  // counters read the 16-bit types unsigned
    energy.ImportL2 = 43981;
    if (c.firstRegisterHigh) {
      ac.Power.L3 = -1412628222;  // 0xABCD0102 as int32, for "uint32" too
      ac.Power.Total = -1412628222;
      energy.ImportL3 = 2882339074;  // and unsigned as counters, for "int32" too
      energy.ImportTotal = 2882339074;
      ac.Current.L1 = 1000;
      energy.ExportTotal = 1000;
    } else {
      ac.Power.L3 = 16952269;  // 0x0102ABCD
      ac.Power.Total = 16952269;
      energy.ImportL3 = 16952269;
      energy.ImportTotal = 16952269;
      // Taking 0x447A as the low word gives the bit pattern 0x0000447A, a tiny value of about
      // 2.5e-41. A real number keeps it, so the expectation is built from the bits; as a counter
      // it becomes 0.
      ac.Current.L1 = static_cast<double>(std::bit_cast<float>(0x0000447Au));
      energy.ExportTotal = 0;  // truncated toward zero
    }
    EXPECT_EQ(mustRead(*d), state(ac, energy));
  }
}

TEST_F(GenericTest, ReadsARunLongerThan125RegistersInSeveralRequests) {
  // 25 slots of 8 registers each, holding 0 to 199 in one run: every value
  // and every scaling register a float32 1.0, scaled by 1^1 (real) or by 1
  // (counter), two values summed: each slot reads 2.
  std::vector<uint16_t> image;
  // 0x3F80 0x0000 is 1.0 as a float32, high word first. A hundred of them fill the 200 registers.
  for (int i = 0; i < 100; ++i) image.insert(image.end(), {0x3F80, 0x0000});
  server_.setHolding(1, 0, image);
  int next = 0;
  const auto two = [&next] {
    const int a = next;
    // Each call claims the next 8 registers: value at a, its scaling at a + 2, the second value at
    // a + 4, its scaling at a + 6. The order in which the groups are built below therefore decides
    // the layout.
    next += 8;
    return calc("sum", holding(a, "float32", byRegister(1, a + 2, "holding", "float32")),
                holding(a + 4, "float32", byRegister(1, a + 6, "holding", "float32")));
  };
  const auto group = [&](const std::string& name, std::initializer_list<const char*> keys) {
    std::string out = "\"" + name + "\":{";
    // The comma goes before each key but the first, which is recognised by the opening brace still
    // being the last character.
    for (const char* key : keys) out += (out.back() == '{' ? "\"" : ",\"") + std::string(key) + "\":" + two();
    return out + "}";
  };
  std::string tmpl = "{" + group("power", {"l1", "l2", "l3", "total"});
  tmpl += "," + group("voltageLineToNeutral", {"l1n", "l2n", "l3n"});
  tmpl += "," + group("voltageLineToLine", {"l1l2", "l1l3", "l2l3"});
  tmpl += "," + group("current", {"l1", "l2", "l3"});
  tmpl += "," + group("energyImport", {"l1", "l2", "l3", "total"});
  tmpl += "," + group("energyExport", {"l1", "l2", "l3", "total"});
  tmpl += "," + group("energyTotal", {"l1", "l2", "l3", "total"}) + "}";
  // 25 slots of 8 registers each. If a slot were added or dropped, the expected groups and
  // requests below would no longer fit the image.
  ASSERT_EQ(next, 200);

  auto d = mustInit(params(tmpl));
  ASSERT_TRUE(d);
  // The run stays a single group of 200 registers. Splitting it to fit the request limit happens
  // while reading, so the groups do not show where the cuts fall.
  ASSERT_EQ(d->registerGroups().at("holding").size(), 1u);
  EXPECT_EQ(d->registerGroups().at("holding")[0].size(), 200u);
  ThreePhasePowerReading ac;
  ac.Power = {2, 2, 2, 2};
  ac.Voltage = {2, 2, 2, 2, 2, 2};
  ac.Current = {2, 2, 2};
  EnergyReading energy{.ImportL1 = 2,
                       .ImportL2 = 2,
                       .ImportL3 = 2,
                       .ExportL1 = 2,
                       .ExportL2 = 2,
                       .ExportL3 = 2,
                       .ImportTotal = 2,
                       .ExportTotal = 2,
                       .Total = 2,
                       .TotalL1 = 2,
                       .TotalL2 = 2,
                       .TotalL3 = 2};
  EXPECT_EQ(mustRead(*d), state(ac, energy));
  // The float32 at 124 is not cut in two: the first request ends before it.
  EXPECT_THAT(server_.requests(), ElementsAre(fetch(kReadHolding, 0, 124), fetch(kReadHolding, 124, 76)));
}

// The 26 slots in template order, as (group, key).
constexpr std::pair<const char*, const char*> kSlots[] = {
    {"power", "l1"}, {"power", "l2"}, {"power", "l3"}, {"power", "total"},
    {"voltageLineToNeutral", "l1n"}, {"voltageLineToNeutral", "l2n"}, {"voltageLineToNeutral", "l3n"},
    {"voltageLineToLine", "l1l2"}, {"voltageLineToLine", "l1l3"}, {"voltageLineToLine", "l2l3"},
    {"current", "l1"}, {"current", "l2"}, {"current", "l3"},
    {"energyImport", "l1"}, {"energyImport", "l2"}, {"energyImport", "l3"}, {"energyImport", "total"},
    {"energyExport", "l1"}, {"energyExport", "l2"}, {"energyExport", "l3"}, {"energyExport", "total"},
    {"energyTotal", "l1"}, {"energyTotal", "l2"}, {"energyTotal", "l3"}, {"energyTotal", "total"},
    {"battery", "stateOfCharge"},
};

// Holding registers of these data types laid out one after the other from
// first on: (address, data type).
std::vector<std::pair<int, std::string>> layout(int first, const std::vector<std::string>& dataTypes) {
  std::vector<std::pair<int, std::string>> out;
  for (const std::string& type : dataTypes) {
    out.emplace_back(first, type);
    // Only uint16 counts as one register here; any other type is taken as two, which suits the
    // float32 used by the callers. The types uint16, float32 starting at 0 get the addresses 0 and
    // 1, and the next one would get 3.
    first += type == "uint16" ? 1 : 2;
  }
  return out;
}

// A template that reads every register of a layout, four to a slot: two
// values, each scaled by the register after it.
std::string templateOf(const std::vector<std::pair<int, std::string>>& registers) {
  const auto plain = [&](size_t i) { return holding(registers[i].first, registers[i].second); };
  // Uses entry i + 1 as the scaling register, so at least two entries must be left when it is
  // called.
  const auto scaled = [&](size_t i) {
    return holding(registers[i].first, registers[i].second,
                   byRegister(1, registers[i + 1].first, "holding", registers[i + 1].second));
  };
  // Collects the members of each group, since a group's keys arrive one slot at a time. The map
  // writes the groups in alphabetical order, which does not matter: the driver takes registers in
  // the template's own order, whatever the order of the text.
  std::map<std::string, std::string> groups;
  size_t i = 0;
  for (const auto& [group, key] : kSlots) {
    // The remainder decides the shape of the next slot. With 101 entries, 25 slots take four each
    // and the 26th, the battery, takes the last one without scaling. Three left over would fill
    // one slot with a scaled value and the next with a plain one.
    const size_t left = registers.size() - i;
    if (left == 0) break;
    std::string calculated;
    if (left >= 4) {
      calculated = calc("sum", scaled(i), scaled(i + 2));
      i += 4;
    } else if (left >= 2) {
      calculated = none(scaled(i));
      i += 2;
    } else {
      calculated = none(plain(i));
      i += 1;
    }
    std::string& members = groups[group];
    members += (members.empty() ? "\"" : ",\"") + std::string(key) + "\":" + calculated;
  }
  // The loop ends when the slots run out, at 26 * 4 = 104 entries. A longer layout would leave
  // registers unread, and the requests would no longer cover the intended run.
  EXPECT_EQ(i, registers.size()) << "more registers than the slots hold";
  std::string out;
  for (const auto& [group, members] : groups) out += (out.empty() ? "{\"" : ",\"") + group + "\":{" + members + "}";
  return out + "}";
}

// A value whose two registers came in two requests would mix two moments of
// the meter (a counter's low word from before it carried, say).
TEST_F(GenericTest, CutsARunLongerThan125RegistersOnlyBetweenValues) {
  struct Case {
    std::string name;
    int first;
    std::vector<std::string> dataTypes;
    std::vector<ModbusRequest> requests;
  };
  // Takes the head by value, appends the given number of float32 entries and returns the list.
  const auto then = [](std::vector<std::string> head, size_t floats) {
    head.insert(head.end(), floats, "float32");
    return head;
  };
  // From 0, the float32 at 124 and 125 would cross the limit of 125 registers, so the first
  // request stops after 124. From 3, the same happens to the one at 127 and 128. With a leading
  // uint16 the floats sit on odd addresses, the one at 123 ends exactly on the 125th register, and
  // the full 125 are used.
  const Case cases[] = {
      {"a float32 over the run's 125th and 126th registers starts the second request", 0, then({}, 100),
       {fetch(kReadHolding, 0, 124), fetch(kReadHolding, 124, 76)}},
      {"counted from the run's own start", 3, then({}, 100),
       {fetch(kReadHolding, 3, 124), fetch(kReadHolding, 127, 76)}},
      {"a float32 that ends at the 125th register leaves the cut there", 0, then({"uint16"}, 100),
       {fetch(kReadHolding, 0, 125), fetch(kReadHolding, 125, 76)}},
  };
  // Covers the highest address any row reads, 202 in the run that starts at 3. The contents are
  // irrelevant, as only the requests are checked.
  server_.setHolding(1, 0, std::vector<uint16_t>(210, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearLog();
    const auto registers = layout(c.first, c.dataTypes);
    auto d = mustInit(params(templateOf(registers)));
    ASSERT_TRUE(d);
    mustRead(*d);
    EXPECT_EQ(server_.requests(), c.requests);
    // Checks the rule itself besides the exact requests: no request may start on the second
    // register of a two-register value, as that value would then have been fetched in halves.
    std::set<int> starts;
    for (const ModbusRequest& r : server_.requests()) starts.insert(r.address);
    for (const auto& [address, type] : registers) {
      // A single register cannot be cut, so a request may start right after it.
      if (type == "uint16") continue;
      EXPECT_FALSE(starts.contains(address + 1)) << "a request starts inside the " << type << " at " << address;
    }
  }
}

// A main meter's reading needs the current of every phase.
TEST_F(GenericTest, ReportsPhaseCurrentsOnlyWithACurrentRegisterForEachPhase) {
  // All phases may name the same register. The check asks whether each current slot is measured,
  // not where its value comes from.
  const std::string measured = none(holding(0, "uint16"));
  const std::string unmeasured = R"({"value1":)" + holding(0, "uint16") + "}";  // no calculation
  const auto currents = [](const std::string& l1, const std::string& l2, const std::string& l3) {
    return R"({"current":{"l1":)" + l1 + R"(,"l2":)" + l2 + R"(,"l3":)" + l3 + "}}";
  };
  const struct {
    std::string tmpl;
    std::string error;
  } cases[] = {
      {currents(measured, measured, measured), ""},
      {slot("power", "total", measured), "the template measures no current on L1, L2 and L3"},
      {slot("current", "l1", measured), "the template measures no current on L2 and L3"},
      {currents(measured, unmeasured, measured), "the template measures no current on L2"},
      {"", "the template measures no current on L1, L2 and L3"},
  };
  for (const auto& c : cases) {
    auto d = mustInit(params(c.tmpl));
    ASSERT_TRUE(d);
    // Answered from the template alone: no poll is made, and the server has not been given any
    // registers.
    EXPECT_EQ(errorOf(d->ReportsPhaseCurrents()), c.error) << c.tmpl;
  }
}

TEST_F(GenericTest, AnEmptyTemplateOnlyConnects) {
  for (const std::string tmpl : {"", "null", "{}", R"({"power":{},"battery":null,"energyTotal":{"total":null}})"}) {
    SCOPED_TRACE(tmpl.empty() ? "(no template)" : tmpl);
    server_.clearLog();
    // Connections are counted over the server's whole life and clearLog is not relied on to reset
    // them, so each form of the template is measured against the count before it.
    const int accepted = server_.accepted();
    auto d = mustInit(params(tmpl));
    ASSERT_TRUE(d);
    // Both tables have an entry even when nothing is read from them; at() would throw otherwise.
    EXPECT_THAT(d->registerGroups().at("holding"), IsEmpty());
    EXPECT_THAT(d->registerGroups().at("input"), IsEmpty());
    // The poll still succeeds: all readings are present and stamped, their values are absent, and
    // the state of charge is 0.
    EXPECT_EQ(mustRead(*d), state(ThreePhasePowerReading{}, EnergyReading{}, 0));
    EXPECT_THAT(server_.requests(), IsEmpty());
    EXPECT_TRUE(acceptedReaches(accepted + 1));
    EXPECT_TRUE(server_.waitUntilNoConnections());
  }
}

TEST_F(GenericTest, ReadsNothingThatTheCalculationDoesNotUse) {
  // Only holding 0 exists: reading any other register would fail the poll.
  server_.setHolding(1, 0, {230});
  // Four ways for a register to stay unused: value 2 of "none", a value 1 with no calculation, one
  // whose calculation is null, and a value 2 whose value 1 is absent. The registers 500 to 503
  // must not show up in any request.
  const std::string tmpl =
      R"({"voltageLineToNeutral":{"l1n":)" + calc("none", holding(0, "uint16"), holding(500, "uint16")) +
      R"(,"l2n":{"value1":)" + holding(501, "uint16") + R"(},"l3n":{"calculation":null,"value1":)" +
      holding(502, "uint16") + R"(}},"current":{"l1":{"calculation":"sum","value2":)" + holding(503, "uint16") + "}}}";
  auto d = mustInit(params(tmpl));
  ASSERT_TRUE(d);
  ThreePhasePowerReading ac;
  ac.Voltage.L1N = 230;
  EXPECT_EQ(mustRead(*d), state(ac, EnergyReading{}));
  EXPECT_THAT(server_.requests(), ElementsAre(fetch(kReadHolding, 0, 1)));
}

TEST_F(GenericTest, AnUnknownCalculationReadsBothValuesAndFails) {
  server_.setHolding(1, 0, {1, 2});
  auto d = mustInit(params(slot("power", "total", calc("product", holding(0, "uint16"), holding(1, "uint16")))));
  ASSERT_TRUE(d);
  // Init does not check calculation names, so the mistake surfaces only in a poll, after both
  // registers were fetched.
  EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), kStateError + "unknown calculation: product");
  EXPECT_THAT(server_.requests(), ElementsAre(fetch(kReadHolding, 0, 2)));

  server_.clearLog();
  // Without a value 2, its absence is reported before the name is looked at, so the message
  // differs although the calculation is just as unknown.
  d = mustInit(params(slot("power", "total", R"({"calculation":"product","value1":)" + holding(0, "uint16") + "}")));
  ASSERT_TRUE(d);
  EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), kStateError + "missing value 2 for calculation: product");
  EXPECT_THAT(server_.requests(), ElementsAre(fetch(kReadHolding, 0, 1)));
}

// One register image for the decoding tables below, big-endian, high word first.
class GenericDecodingTest : public GenericTest {
 protected:
  // Built after the base fixture, so the server already exists. The tables below refer to these
  // addresses by number, and changing one value affects the expectations of both tests.
  GenericDecodingTest() {
    server_.setHolding(1, 0, {0x0000, 0x4120});  // 10.0 as a float32 with the low word first
    // All ones: -1 when read as signed, 4294967295 when read as unsigned.
    server_.setHolding(1, 2, {0xFFFF, 0xFFFF});
    server_.setHolding(1, 4, {1234, 0xFFFE, 3});  // uint16 1234, int16 -2, 3
    server_.setHolding(1, 8, {0x7FC0, 0x0000});   // float32 NaN
    // 1e30 at 10 and 3e38 at 12. Both are finite float32 values, but the second is far beyond a
    // 64-bit integer, and large fixed factors push both past the range of a double.
    server_.setHolding(1, 10, float32Registers({1e30f, 3e38f}));
    server_.setHolding(1, 14, {0xFFFF, 0xFFFF});
    server_.setInput(1, 0, {42});
  }
};

TEST_F(GenericDecodingTest, DecodesAndScalesEachKindOfValue) {
  struct Case {
    std::string name;
    std::string tmpl;
    // Sets only the fields the row expects. Everything left alone must be absent, so the
    // comparison also catches a value that lands in the wrong field.
    std::function<void(ThreePhasePowerReading&, EnergyReading&, double&)> expect;
    std::string wordOrder = "HIGH_WORD_FIRST";
  };
  // Power slots are read as real numbers: signed where the type allows it, scaled in floating
  // point, and absent when the result is not finite.
  const auto power = [](const std::string& v) { return slot("power", "total", none(v)); };
  // Energy slots are read as counters: whole and unsigned at the register. The factor is cut to a
  // whole number before it is applied, so 1234 with a factor of 0.1 gives 1234 * 0 = 0 and not
  // 123.
  const auto energy = [](const std::string& v) { return slot("energyImport", "total", none(v)); };
  const Case cases[] = {
      {"big-endian without a word order puts the low word first", power(holding(0, "float32")),
       [](auto& ac, auto&, auto&) { ac.Power.Total = 10; }, ""},
      {"uint32 of all ones is -1 as a real number", power(holding(2, "uint32")),
       [](auto& ac, auto&, auto&) { ac.Power.Total = -1; }},
      {"int32 of all ones is 4294967295 as a counter", energy(holding(2, "int32")),
       [](auto&, auto& e, auto&) { e.ImportTotal = 4294967295; }},
      {"int16 is signed as a real number", power(holding(5, "int16")),
       [](auto& ac, auto&, auto&) { ac.Power.Total = -2; }},
      {"int16 is unsigned as a counter", energy(holding(5, "int16")),
       [](auto&, auto& e, auto&) { e.ImportTotal = 65534; }},
      {"input registers", slot("power", "l1", none(value(0, "input", "uint16"))),
       [](auto& ac, auto&, auto&) { ac.Power.L1 = 42; }},
      {"fixed scaling of a real number", power(holding(4, "uint16", fixed(10, -1))),
       [](auto& ac, auto&, auto&) { ac.Power.Total = 1234 * std::pow(10.0, -1.0); }},
      {"a fixed factor below 1 makes a counter 0", energy(holding(4, "uint16", fixed(10, -1))),
       [](auto&, auto& e, auto&) { e.ImportTotal = 0; }},
      {"a fixed factor of 100 multiplies a counter", energy(holding(4, "uint16", fixed(10, 2))),
       [](auto&, auto& e, auto&) { e.ImportTotal = 123400; }},
      {"a scaling register is the exponent of a real number",
       power(holding(4, "uint16", byRegister(10, 6, "holding", "uint16"))),
       [](auto& ac, auto&, auto&) { ac.Power.Total = 1234 * std::pow(10.0, 3.0); }},
      {"a scaling register is the factor of a counter, without the base",
       energy(holding(4, "uint16", byRegister(10, 6, "holding", "uint16"))),
       [](auto&, auto& e, auto&) { e.ImportTotal = 3702; }},
      {"no scaling type, none, or another text leave the value as it is",
       R"({"power":{"l1":)" + none(holding(4, "uint16", R"({"base":10,"exponent":3})")) + R"(,"l2":)" +
           none(holding(4, "uint16", R"({"type":"none","base":10,"exponent":3})")) + R"(,"l3":)" +
           none(holding(4, "uint16", R"({"type":"FIXED","base":10,"exponent":3})")) + R"(,"total":)" +
           none(holding(4, "uint16", "null")) + "}}",
       [](auto& ac, auto&, auto&) {
         ac.Power = {1234, 1234, 1234, 1234};
       }},
      {"sum and difference",
       R"({"power":{"total":)" + calc("sum", holding(4, "uint16"), holding(5, "int16")) +
           R"(},"energyTotal":{"total":)" + calc("difference", holding(6, "uint16"), holding(4, "uint16")) + "}}",
       [](auto& ac, auto& e, auto&) {
         ac.Power.Total = 1232;
         // 3 - 1234: a difference may go below zero even though the counters it is made of were
         // read as unsigned.
         e.Total = -1231;
       }},
      {"currents signed by direction are magnitudes; the power keeps the sign",
       R"({"current":{"l1":)" + none(holding(5, "int16")) + R"(,"l2":)" +
           calc("difference", holding(5, "int16"), holding(4, "uint16")) + R"(},"power":{"total":)" +
           none(holding(5, "int16")) + "}}",
       [](auto& ac, auto&, auto&) {
         // The magnitude is taken after the calculation: -2 becomes 2, and -2 - 1234 = -1236
         // becomes 1236. L3 is not in the template and stays absent.
         ac.Current = {2, 1236, std::nullopt};
         ac.Power.Total = -2;
       }},
      {"the state of charge", slot("battery", "stateOfCharge", none(holding(4, "uint16", fixed(10, -1)))),
       [](auto&, auto&, double& soc) { soc = 1234 * std::pow(10.0, -1.0); }},
      {"NaN is absent, and the state of charge 0",
       R"({"power":{"total":)" + none(holding(8, "float32")) + R"(},"battery":{"stateOfCharge":)" +
           none(holding(8, "float32")) + R"(},"current":{"l1":)" +
           calc("sum", holding(4, "uint16"), holding(8, "float32")) + "}}",
       [](auto&, auto&, auto&) {}},
      {"an infinite result is absent",
       R"({"power":{"l1":)" + none(holding(10, "float32", fixed(10, 400))) + R"(,"l2":)" +
           none(holding(12, "float32", fixed(10, 300))) + R"(,"l3":)" +
           calc("difference", holding(12, "float32", fixed(10, 300)), holding(12, "float32", fixed(10, 300))) +
           R"(,"total":)" + none(holding(0, "uint16", fixed(0, -1))) + "}}",
       [](auto&, auto&, auto&) {}},
      {"keys in any case, texts exactly",
       R"({"POWER":{"Total":{"Calculation":"none","VALUE1":{"Register":4,"REGISTERTYPE":"holding",)"
       R"("DataType":"uint16","Scaling":{"Type":"fixed","BASE":10,"exponent":1}}}}})",
       [](auto& ac, auto&, auto&) { ac.Power.Total = 12340; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = mustInit(params(c.tmpl, "BIG_ENDIAN", c.wordOrder));
    ASSERT_TRUE(d);
    ThreePhasePowerReading ac;
    EnergyReading energy;
    double soc = 0;
    // A row that sets nothing expects absent values from a poll that succeeds. In the row on
    // infinite results, l3 subtracts infinity from infinity and total multiplies 0 by an infinite
    // factor; both give NaN, which is left out just as infinity is.
    c.expect(ac, energy, soc);
    EXPECT_EQ(mustRead(*d), state(ac, energy, soc));
  }
}

TEST_F(GenericDecodingTest, ReportsEveryFailedSlotAndNoState) {
  struct Case {
    std::string name;
    std::string tmpl;
    std::string error;  // after "read device state: get error: "
  };
  const auto power = [](const std::string& calculated) { return slot("power", "total", calculated); };
  const auto energy = [](const std::string& calculated) { return slot("energyImport", "total", calculated); };
  const std::string ok = holding(4, "uint16");
  // Only the holding and input tables are fetched. A value from any other table does not stop the
  // poll while reading, but finds no data when it is decoded.
  const std::string coil = "read as float64: get modbus value data: no data for register type coil found";
  // 4294967295 × 2000000000 fits a counter; twice that does not.
  const std::string big = holding(2, "uint32", fixed(2000000000, 1));
  // Subtracting this from big adds the two magnitudes, so the difference leaves the range just as
  // the sum does. The result, about 1.72e19, would fit 64 unsigned bits, which shows that the
  // limit is that of a signed counter.
  const std::string negativeBig = holding(2, "uint32", fixed(-2000000000, 1));
  // The factor and the product are checked separately. 10^19 is refused as a factor, whatever the
  // value is. 10^10 passes, but times 4294967295 it gives about 4.29e19 and is refused as a value.
  const Case cases[] = {
      {"an unknown register type", power(none(value(4, "coil", "uint16"))), coil},
      {"register types exactly", power(none(value(4, "Holding", "uint16"))),
       "read as float64: get modbus value data: no data for register type Holding found"},
      {"an unknown data type", power(none(holding(4, "int64"))), "read as float64: unknown data type: int64"},
      {"data types exactly, counters too", energy(none(holding(4, "Float32"))),
       "read as float64: unknown data type: Float32"},
      {"value 1", power(calc("sum", value(4, "coil", "uint16"), ok)), "modbus value 1: " + coil},
      {"value 2", energy(calc("difference", ok, holding(4, "int8"))),
       "modbus value 2: read as float64: unknown data type: int8"},
      {"the scaling register of a real number", power(none(holding(4, "uint16", byRegister(10, 4, "coil", "int16")))),
       "read scaling factor: " + coil},
      {"the scaling register of a counter", energy(none(holding(4, "uint16", byRegister(10, 4, "holding", "x")))),
       "read scaling factor: read as float64: unknown data type: x"},
      {"calculations exactly", power(R"({"calculation":"Sum","value1":)" + ok + "}"),
       "missing value 2 for calculation: Sum"},
      {"an empty calculation", power(calc("", ok, ok)), "unknown calculation: "},
      {"a NaN counter", energy(none(holding(8, "float32"))), "read as float64: value NaN out of range for a counter"},
      {"a counter beyond 64 bits", energy(none(holding(12, "float32"))),
       "read as float64: value 3.0000000054977558e+38 out of range for a counter"},
      {"a fixed factor beyond 64 bits", energy(none(holding(4, "uint16", fixed(10, 19)))),
       "scaling factor 1e+19 out of range for a counter"},
      {"an infinite fixed factor", energy(none(holding(4, "uint16", fixed(0, -1)))),
       "scaling factor +Inf out of range for a counter"},
      {"a product beyond 64 bits", energy(none(holding(2, "uint32", fixed(10, 10)))),
       "value 4.294967295e+19 out of range for a counter"},
      {"a product with a scaling register beyond 64 bits",
       energy(none(holding(2, "uint32", byRegister(10, 14, "holding", "uint32")))),
       "value 1.8446744065119617e+19 out of range for a counter"},
      {"a sum beyond 64 bits", energy(calc("sum", big, big)), "value 1.717986918e+19 out of range for a counter"},
      {"a difference beyond 64 bits", energy(calc("difference", big, negativeBig)),
       "value 1.717986918e+19 out of range for a counter"},
      {"a failed state of charge fails the poll",
       R"({"power":{"total":)" + none(ok) + R"(},"battery":{"stateOfCharge":)" + none(holding(4, "int64")) + "}}",
       "read as float64: unknown data type: int64"},
      {"several slots, in the order they are decoded",
       R"({"power":{"l1":)" + none(value(4, "p", "uint16")) + R"(},"voltageLineToNeutral":{"l2n":)" +
           none(value(4, "v", "uint16")) + R"(},"energyExport":{"l3":)" + none(value(4, "e", "uint16")) +
           R"(},"current":{"l3":)" + none(value(4, "c", "uint16")) + R"(},"energyImport":{"total":)" + none(ok) +
           R"(},"battery":{"stateOfCharge":)" + none(value(4, "b", "uint16")) + "}}",
       "read as float64: get modbus value data: no data for register type b found; "
       "read as float64: get modbus value data: no data for register type v found; "
       "read as float64: get modbus value data: no data for register type c found; "
       "read as float64: get modbus value data: no data for register type p found; "
       "read as float64: get modbus value data: no data for register type e found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = mustInit(params(c.tmpl));
    ASSERT_TRUE(d);
    // The messages of all failed slots are joined with "; " in decoding order, which starts with
    // the battery and differs from both the text and the order of the register definitions. Slots
    // that decode well, such as the import total in the last row, add nothing, but no state is
    // returned.
    EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), kStateError + c.error);
    // The connection is closed after a poll that failed in decoding, too.
    EXPECT_TRUE(server_.waitUntilNoConnections());
  }
}

TEST_F(GenericTest, AFailedReadEndsThePoll) {
  server_.setHolding(1, 0, {1, 2, 3, 4});
  // The last two addresses exist on the server. The row that reads a float32 at 65535 therefore
  // fails because its second register would be 65536, and the driver notices this before sending a
  // request.
  server_.setHolding(1, 65534, {5, 6});
  // Register 1 is not read, so 0 and 2 to 3 form two groups and take two requests.
  const std::string twoGroups =
      R"({"power":{"l1":)" + none(holding(0, "uint16")) + R"(,"l2":)" + none(holding(2, "uint32")) + "}}";
  struct Case {
    std::string name;
    std::string tmpl;
    // Empty when the failure comes from the registers themselves and not from a fault put into the
    // server.
    std::optional<ModbusFault> fault;
    std::string error;
    std::vector<ModbusRequest> requests;
  };
  // A failure while fetching is reported under this prefix and not as a decoding error, because no
  // slot is decoded after it.
  const std::string prefix = "read register groups: read register group: read registers: ";
  // A fault at register 2 strikes the second request, so the log holds both. The short answer
  // strikes the first one, and the missing second request shows that the poll stops at the first
  // failure.
  const Case cases[] = {
      {"a register the meter lacks",
       slot("power", "total", none(holding(9000, "uint16"))),
       std::nullopt,
       prefix + "modbus exception 2 (illegal data address)",
       {fetch(kReadHolding, 9000, 1)}},
      {"the second group fails",
       twoGroups,
       ModbusFault::exception(4).at(2),
       prefix + "modbus exception 4 (server device failure)",
       {fetch(kReadHolding, 0, 1), fetch(kReadHolding, 2, 2)}},
      {"a short answer",
       twoGroups,
       ModbusFault::shortReply().at(0),
       prefix + "invalid data in response",
       {fetch(kReadHolding, 0, 1)}},
      {"a 32-bit value at the last address",
       slot("power", "total", none(holding(65535, "float32"))),
       std::nullopt,
       prefix + "registers 65535 to 65536 lie beyond the last address 65535",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearLog();
    // Faults are cleared together with the log, so that a row cannot inherit the fault of the one
    // before.
    server_.clearFaults();
    if (c.fault) server_.addFault(*c.fault);
    auto d = mustInit(params(c.tmpl));
    ASSERT_TRUE(d);
    EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), c.error);
    EXPECT_EQ(server_.requests(), c.requests);
    EXPECT_TRUE(server_.waitUntilNoConnections());
  }
}

TEST_F(GenericTest, AnUnreachableMeterFailsToOpen) {
  auto d = mustInit(params(slot("power", "total", none(holding(0, "uint16")))));
  ASSERT_TRUE(d);
  // Refusing starts after Init, which needs no connection. The error then comes from the poll, and
  // it names the step that failed and the address tried.
  server_.refuseConnections(true);
  EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)),
            "open modbus client: connect tcp://127.0.0.1:" + std::to_string(server_.port()) + ": connection refused");
  EXPECT_EQ(server_.accepted(), 0);
}

TEST_F(GenericTest, InitRefusesParametersItCannotRead) {
  const std::string port = std::to_string(server_.port());
  // The modbus text is pasted directly behind the Tcp member, so it must be empty or start with a
  // comma.
  const auto with = [&](const std::string& modbus, const std::string& tmpl = "{}") {
    return R"({"modbus":{"ConnectionType":"TCP","Tcp":{"Host":"127.0.0.1","Port":)" + port + "}" + modbus +
           R"(},"template":)" + tmpl + "}";
  };
  struct Case {
    std::string name;
    std::string json;
    // The decoder's wording is not fixed here; only the prefix that the driver puts before it is
    // compared.
    std::string error;  // a prefix for the decoder's own messages
    bool exact = true;
  };
  // 65536 is the first address that does not fit 16 bits. The rows on registers and on the base
  // give a valid byte order, and so does the one on the connection type, so that each has a single
  // reason to be refused.
  const Case cases[] = {
      {"not JSON", "{", "unmarshal JSON params: ", false},
      {"a register beyond 16 bits",
       with(R"(,"ByteOrder":"BIG_ENDIAN")", slot("power", "total", none(holding(65536, "uint16")))),
       "unmarshal JSON params: ", false},
      {"a negative register", with(R"(,"ByteOrder":"BIG_ENDIAN")", slot("power", "total", none(holding(-1, "uint16")))),
       "unmarshal JSON params: ", false},
      {"a base that is not whole",
       with(R"(,"ByteOrder":"BIG_ENDIAN")",
            slot("power", "total", none(holding(0, "uint16", R"({"type":"fixed","base":1.5,"exponent":1})")))),
       "unmarshal JSON params: ", false},
      {"no byte order", with(""), R"(unsupported byte order "": BIG_ENDIAN or LITTLE_ENDIAN)"},
      {"a byte order in lower case", with(R"(,"ByteOrder":"little_endian")"),
       R"(unsupported byte order "little_endian": BIG_ENDIAN or LITTLE_ENDIAN)"},
      {"an unknown connection type", R"({"modbus":{"ConnectionType":"UDP","ByteOrder":"LITTLE_ENDIAN"},"template":{}})",
       "new modbus client: unknown connection type: UDP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = init(c.json);
    ASSERT_FALSE(d.has_value());
    if (c.exact) {
      EXPECT_EQ(d.error().message(), c.error);
    } else {
      EXPECT_THAT(d.error().message(), StartsWith(c.error));
    }
  }
}

TEST_F(GenericTest, OverlappingPollsTakeTurnsOnTheConnection) {
  // 230.5 has an exact float32 form, so the decoded value equals the double expected below without
  // a tolerance.
  server_.setHolding(1, 0, float32Registers({230.5f}));
  auto d = mustInit(params(slot("voltageLineToNeutral", "l1n", none(holding(0, "float32")))));
  ASSERT_TRUE(d);
  ThreePhasePowerReading ac;
  ac.Voltage.L1N = 230.5;
  // Built once before the threads start. The clock is not moved during the test, so all polls must
  // return this same state, timestamps included.
  const DeviceState expected = state(ac, EnergyReading{});
  std::vector<std::thread> pollers;
  // One counter for each thread. No two threads write the same element, so the vector needs no
  // lock.
  std::vector<int> good(3, 0);
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference, which holds because the threads are joined before any of it goes out
    // of scope.
    pollers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto s = d->GetDeviceState(ctx_);
        if (s && *s == expected) ++good[t];
      }
    });
  }
  // The counters may be read only after the joins, when all writes to them are finished.
  for (auto& p : pollers) p.join();
  EXPECT_THAT(good, ElementsAre(5, 5, 5));
  // 3 threads with 5 polls each: every poll opened a connection of its own, and none was shared or
  // retried.
  EXPECT_EQ(server_.accepted(), 15);
}

// Raw data that no poll produces (every register a template names is
// fetched), to show what the decoding makes of missing or short bytes.
TEST(GenericReaderTest, ChecksTheLengthOfEveryRegister) {
  // Raw bytes by table and address. Register 11 has one byte instead of two, and 12 and 14 are
  // missing. A float32 at 10 thus finds 2 + 1 = 3 bytes, and a uint32 at 13 finds 2 + 0 = 2.
  const RawData data{{"holding", {{10, {0x12, 0x34}}, {11, {0x56}}, {13, {0x9A, 0xBC}}}}};
  // Wraps a single holding register in a slot with the calculation "none", so that an error can
  // come only from reading that one value.
  const auto valueAt = [](int address, const std::string& dataType) {
    ModbusValue v{.Register = static_cast<uint16_t>(address), .RegisterType = "holding", .DataType = dataType};
    return Slot(CalculatedValue{.Calculation = "none", .Value1 = v});
  };
  struct Case {
    int address;
    std::string dataType;
    std::string error;
  };
  const std::string prefix = "read as float64: get modbus value data: invalid data length for holding register ";
  const Case cases[] = {
      {12, "uint16", prefix + "12 (expected 2, got 0)"},
      {11, "int16", prefix + "11 (expected 2, got 1)"},
      {10, "float32", prefix + "10 (expected 4, got 3)"},
      {13, "uint32", prefix + "13 (expected 4, got 2)"},
  };
  for (const Case& c : cases) {
    // A Reader collects errors across calls, so each row gets a new one; otherwise the count of
    // one below would fail from the second row on.
    Reader reader(data, "BIG_ENDIAN", "");
    // The counter path. A failed read returns no value and records the reason, which still says
    // "read as float64" although a whole number was asked for.
    EXPECT_EQ(reader.whole(valueAt(c.address, c.dataType)), std::nullopt);
    ASSERT_EQ(reader.errors().size(), 1u);
    EXPECT_EQ(reader.errors()[0].message(), c.error);
  }
  // Any byte order but the two decodes as 0; the driver refuses such parameters.
  Reader reader(data, "", "");
  // Register 10 has its full two bytes, so the length check passes and the 0 comes from the byte
  // order alone, with no error recorded.
  EXPECT_EQ(reader.real(valueAt(10, "int16")), 0.0);
  EXPECT_THAT(reader.errors(), IsEmpty());
}
}  // namespace
}  // namespace loadwarden::driver::generic
