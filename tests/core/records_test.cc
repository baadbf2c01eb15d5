/*
 * Pins the JSON form of the device state, metadata, target, tag, heartbeat and site configuration
 * records, and the rules for equality, validity, totals and text that go with them. The writing
 * tests build a record, pass it through encoded() and compare the text with a literal, so key
 * order, left-out fields and number format all count. Reading goes through decoded(), and round
 * trips chain the two. Where failure is the expected result, json::encode and json::decode are
 * called directly, since the helpers would report it as a test failure. The tests share only the
 * constant kNoon, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/codec.h"
#include "core/records.h"
#include "support/print.h"

namespace loadwarden {
namespace {

// Encodes v to text. A failure is recorded without ending the test, and the empty string returned
// then makes the caller's own comparison run too.
template <class T>
std::string encoded(const T& v) {
  auto r = json::encode(v);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

// Counterpart of encoded(). T cannot be deduced from the text, so callers must name it, and it
// must be default constructible because a failed decode yields T{}.
template <class T>
T decoded(std::string_view text) {
  auto r = json::decode<T>(text);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(T{});
}

// The half second makes the fraction appear in the output as ".5". Other zones are derived from
// this instant with inOffset().
const Timestamp kNoon = Timestamp::fromUnix(1'734'177'600, 500'000'000);  // 2024-12-14T12:00:00.5Z

// Absent numbers vanish, but the objects around them do not: voltage and power hold nothing and
// are still written as {}. A timestamp that was never set is written as year one, not left out.
TEST(Records, StateWithOnlyAcCurrentsKeepsEveryNestedObject) {
  DeviceState s;
  s.PowerReading.emplace().AC.emplace().Current = {.L1 = 6, .L2 = std::nullopt, .L3 = 6.5};
  EXPECT_EQ(encoded(s),
            R"({"powerReading":{"ac":{"voltage":{},"current":{"l1":6,"l3":6.5},"power":{}},)"
            R"("timestamp":"0001-01-01T00:00:00Z"}})");
}

TEST(Records, EmptyStateIsAnEmptyObject) { EXPECT_EQ(encoded(DeviceState{}), "{}"); }

TEST(Records, FullStateInFieldOrder) {
  DeviceState s;
  auto& pr = s.PowerReading.emplace();
  pr.DC = SimplePowerReading{.Voltage = 400, .Current = std::nullopt, .Power = -1200.5};
  pr.Timestamp = kNoon;
  auto& er = s.EnergyReading.emplace();
  er.ImportL1 = 12;
  er.ExportTotal = -3;
  // Same instant as kNoon seen from one hour east, so 12:00:00.5Z becomes 13:00:00.5+01:00.
  er.Timestamp = kNoon.inOffset(3600);
  s.StateOfCharge = StateOfCharge{.Value = 55.5, .Timestamp = kNoon};
  s.IdTag = "04A<B>";
  s.RequestedCurrent = 16;
  // Given as zeta, alpha but written sorted by key, and 1.0 comes out as 1.
  s.Additional = AdditionalValues{{"zeta", 1.0}, {"alpha", "x"}};
  // An empty error differs from an absent one: it is present, so it is written as "".
  s.Error = "";
  // The offset is -18000 - 1800 = -19800 s, which is -05:30 and turns 12:00 into 06:30.
  s.ErrorAt = kNoon.inOffset(-5 * 3600 - 1800);
  EXPECT_EQ(encoded(s),
            R"({"powerReading":{"dc":{"voltage":400,"power":-1200.5},"timestamp":"2024-12-14T12:00:00.5Z"},)"
            R"("energyReading":{"importL1":12,"exportTotal":-3,"timestamp":"2024-12-14T13:00:00.5+01:00"},)"
            R"("stateOfCharge":{"value":55.5,"timestamp":"2024-12-14T12:00:00.5Z"},)"
            R"("idTag":"04A\u003cB\u003e","requestedCurrent":16,"additional":{"alpha":"x","zeta":1},)"
            R"("error":"","errorAt":"2024-12-14T06:30:00.5-05:30"})");
  // Equality also compares the offsets, so the zones must survive the trip as well as the
  // instants.
  EXPECT_EQ(decoded<DeviceState>(encoded(s)), s);
}

// A zero Value is dropped while its timestamp stays. The text therefore does not tell a measured 0
// from a missing value, and decoding yields 0 for both.
TEST(Records, StateOfChargeZeroIsLeftOutAndReadsBackAsZero) {
  DeviceState s;
  s.StateOfCharge = StateOfCharge{.Value = 0, .Timestamp = kNoon};
  const std::string text = encoded(s);
  EXPECT_EQ(text, R"({"stateOfCharge":{"timestamp":"2024-12-14T12:00:00.5Z"}})");
  EXPECT_EQ(decoded<DeviceState>(text).StateOfCharge->Value, 0);
}

// The two records treat the same field differently. The state drops an empty map, whereas the
// metadata writes null for an absent map and {} for an empty one.
TEST(Records, EmptyAdditionalIsLeftOutOfStateButWrittenInMetadata) {
  DeviceState s;
  s.Additional = AdditionalValues{};
  EXPECT_EQ(encoded(s), "{}");
  EXPECT_EQ(encoded(DeviceMetadata{}), R"({"Model":"","SerialNumber":"","FirmwareVersion":"","Additional":null})");
  DeviceMetadata m{.Model = "demo", .SerialNumber = "1234", .FirmwareVersion = "1.0",
                   .Additional = AdditionalValues{}};
  EXPECT_EQ(encoded(m), R"({"Model":"demo","SerialNumber":"1234","FirmwareVersion":"1.0","Additional":{}})");
}

TEST(Records, TargetsAndTagsAndHeartbeatUseTheirFieldNames) {
  // Unlike the device state, a target writes its absent currents as null instead of dropping them.
  EXPECT_EQ(encoded(TargetDeviceState{.CurrentPhase1 = 16, .CurrentPhase3 = 6.5}),
            R"({"CurrentPhase1":16,"CurrentPhase2":null,"CurrentPhase3":6.5,"CurrentTotal":null})");
  // The second list entry holds no property, and it must keep its place in the array as null.
  IdTag tag{.ID = "t1", .Properties = std::vector<std::optional<IdTagProperty>>{
                            IdTagProperty{"charge_mode", "GREEN"}, std::nullopt}};
  // t1 is listed first here, but the tags are written in key order, so t0 leads.
  EXPECT_EQ(encoded(IdTags{{"t1", tag}, {"t0", IdTag{.ID = "t0"}}}),
            R"({"t0":{"ID":"t0","Properties":null},)"
            R"("t1":{"ID":"t1","Properties":[{"ID":"charge_mode","Content":"GREEN"},null]}})");
  EXPECT_EQ(encoded(Heartbeat{.ProjectID = "site-1", .Timestamp = kNoon}),
            R"({"ProjectID":"site-1","Timestamp":"2024-12-14T12:00:00.5Z"})");
}

// Raw fields lose the whitespace between tokens when written, but their strings are left alone:
// "a<b" keeps its bracket, where an ordinary string such as IdTag would get an escape.
TEST(Records, SiteConfigurationWrittenInOrderWithNullsAndCompactRawFields) {
  SiteConfiguration c;
  c.DeviceConfigurations = DeviceConfigurationMap{
      {"m", DeviceConfiguration{.DriverType = "METER",
                                .DriverParams = {R"({ "Modbus" : { "Host": "a<b" } })"},
                                .ParentDeviceId = "root",
                                .MaxCurrentPhase1 = 32,
                                .AvailableCurrentSteps = std::vector<double>{6, 10.5},
                                .PhaseMapping = {1, 2, 3}}},
  };
  c.RootDeviceID = "root";
  c.Strategy = "DEMO";
  // Durations are written as whole nanoseconds, so 5 s becomes 5000000000.
  c.PollingInterval = std::chrono::seconds(5);
  c.CollectMetrics = true;
  EXPECT_EQ(encoded(c),
            R"({"DeviceConfigurations":{"m":{"DriverType":"METER","DriverParams":{"Modbus":{"Host":"a<b"}},)"
            R"("ParentDeviceId":"root","Name":"","Description":"","MaxCurrentPhase1":32,"MaxCurrentPhase2":null,)"
            R"("MaxCurrentPhase3":null,"MinCurrentPhase1":null,"MinCurrentPhase2":null,"MinCurrentPhase3":null,)"
            R"("AvailableCurrentSteps":[6,10.5],"GreenEnergy":false,"BatteryCapacity":null,)"
            R"("BatteryCapacityLowerLimit":null,"IsMainMeter":false,"IgnoreState":false,)"
            R"("PhaseMapping":{"L1":1,"L2":2,"L3":3},"EvseControllerId":null}},"RootDeviceID":"root",)"
            R"("AvailableGridCurrent":null,"Strategy":"DEMO","StrategyParameters":null,"HeartbeatInterval":0,)"
            R"("PollingInterval":5000000000,"UpdateInterval":0,"CollectMetrics":true,"DryRun":false})");
  // Finding the fragment at position 0 means the text starts with it: an absent device map is
  // written as null.
  EXPECT_EQ(encoded(SiteConfiguration{}).find(R"({"DeviceConfigurations":null,)"), 0u);
}

TEST(Records, SiteConfigurationReadsAnySpellingAndKeepsRawTextAsReceived) {
  // Spaces, the spelling 1.0 and the order b before a would each change if the field were parsed
  // and written again, so they show whether the received text is kept.
  const std::string params = R"({ "b": 1.0,  "a" : [1, 2] })";
  // The keys mix lower case, upper case and camel case, and each must still reach its field.
  auto c = decoded<SiteConfiguration>(
      R"({"deviceconfigurations":{"c1":{"drivertype":"DEMO","DRIVERPARAMS":)" + params +
      R"(,"phasemapping":{"l1":1,"l2":2},"maxcurrentphase2":16.5}},"pollinginterval":5000000000,)"
      R"("strategyParameters":"x","AVAILABLEGRIDCURRENT":96})");
  // Stops the test here if the map is missing, because the next line dereferences it.
  ASSERT_TRUE(c.DeviceConfigurations.has_value());
  const DeviceConfiguration& d = c.DeviceConfigurations->at("c1");
  EXPECT_EQ(d.DriverType, "DEMO");
  EXPECT_EQ(d.DriverParams.text, params);
  // L3 is not in the input and stays 0.
  EXPECT_EQ(d.PhaseMapping, (PhaseMapping{1, 2, 0}));
  EXPECT_EQ(d.MaxCurrentPhase2, 16.5);
  EXPECT_EQ(c.PollingInterval, std::chrono::seconds(5));
  // A raw field holds the JSON text itself, so a string keeps its quotes.
  EXPECT_EQ(c.StrategyParameters.text, R"("x")");
  EXPECT_EQ(c.AvailableGridCurrent, 96);
  // Compaction happens on writing only, and it removes just the spaces: 1.0 and the key order
  // stay.
  EXPECT_NE(encoded(c).find(R"("DriverType":"DEMO","DriverParams":{"b":1.0,"a":[1,2]})"), std::string::npos);
}

TEST(Records, RoundTripIsEqualToTheOriginal) {
  SiteConfiguration c;
  // The raw texts are already compact. Equality compares them character by character and encoding
  // removes spaces, so a space between tokens would make the round trip unequal.
  c.DeviceConfigurations = DeviceConfigurationMap{
      {"b", DeviceConfiguration{.DriverType = "BREAKER", .DriverParams = {"[]"}, .Name = "Main",
                                .MaxCurrentPhase1 = 32, .MaxCurrentPhase2 = 32, .MaxCurrentPhase3 = 32}},
      {"c", DeviceConfiguration{.DriverType = "ALFEN", .DriverParams = {R"({"Mode":"SOCKET"})"},
                                .ParentDeviceId = "b", .MinCurrentPhase1 = 6,
                                .AvailableCurrentSteps = std::vector<double>{}, .IsMainMeter = true,
                                .PhaseMapping = {2, 3, 1}, .EvseControllerId = "evse-1"}},
  };
  c.RootDeviceID = "b";
  // 0.1 has no exact binary form, so it comes back equal only if enough digits are written.
  c.AvailableGridCurrent = 0.1;
  c.Strategy = "EQUAL_DISTRIBUTION";
  c.StrategyParameters = {R"({"x":[1,{"y":null}]})"};
  c.HeartbeatInterval = Duration(1);
  c.PollingInterval = Duration(-5'000'000'000);
  // This value is above 2^53, so reading it by way of a double would lose its last digits.
  c.UpdateInterval = Duration(std::numeric_limits<int64_t>::max());
  c.DryRun = true;
  const auto back = decoded<SiteConfiguration>(encoded(c));
  EXPECT_EQ(back, c);
  // An empty list and an absent one are different configurations.
  EXPECT_TRUE(back.DeviceConfigurations->at("c").AvailableCurrentSteps.has_value());
  // Device b never sets the list. It is written as null, which reads back as no value.
  EXPECT_FALSE(back.DeviceConfigurations->at("b").AvailableCurrentSteps.has_value());
}

// One bad value deep inside makes the whole decode return an error instead of a partly filled
// configuration.
TEST(Records, MalformedConfigurationsFailWhole) {
  // Each row pairs an input with a fragment its error message must contain. Nested errors name the
  // dotted path, map key included, as in DeviceConfigurations.a.PhaseMapping.L1. 6e10 is a whole
  // number but is still refused for a duration, and the last row fails on its trailing comma.
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "cannot decode array into value of type object"},
      {R"({"PollingInterval":"60s"})", R"(cannot decode string into "PollingInterval")"},
      {R"({"PollingInterval":6e10})", "cannot decode number 6e10"},
      {R"({"DeviceConfigurations":{"a":{"MaxCurrentPhase1":"16"}}})",
       R"(cannot decode string into "DeviceConfigurations.a.MaxCurrentPhase1" of type number)"},
      {R"({"DeviceConfigurations":{"a":{"PhaseMapping":{"L1":1.5}}}})",
       R"("DeviceConfigurations.a.PhaseMapping.L1" of type int32)"},
      {R"({"DeviceConfigurations":[]})", "cannot decode array into \"DeviceConfigurations\""},
      {R"({"DryRun":1})", R"(cannot decode number into "DryRun" of type boolean)"},
      {R"({"RootDeviceID":null,"Strategy":"DEMO",})", "looking for beginning of object key string"},
  };
  for (const auto& [text, want] : cases) {
    auto c = json::decode<SiteConfiguration>(text);
    // Ends the test if a row decodes, since the next line needs an error to read.
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_NE(c.error().message().find(want), std::string::npos) << text << " -> " << c.error().message();
  }
}

// null is accepted for a string, a map, a raw field and a boolean alike, and leaves each at its
// default. That differs from a value of the wrong type, such as 1 for DryRun, which is an error.
TEST(Records, NullLeavesZeroValues) {
  auto c = decoded<SiteConfiguration>(
      R"({"RootDeviceID":null,"DeviceConfigurations":null,"StrategyParameters":null,"DryRun":null})");
  EXPECT_EQ(c.RootDeviceID, "");
  EXPECT_FALSE(c.DeviceConfigurations.has_value());
  EXPECT_TRUE(c.StrategyParameters.empty());  // null and absent are the same raw field
  EXPECT_FALSE(c.DryRun);
}

// JSON has no notation for NaN or infinity, so encoding must fail, both for a direct field and for
// a value inside the additional map.
TEST(Records, StatesWithNaNCannotBeWritten) {
  DeviceState s;
  s.RequestedCurrent = std::nan("");
  EXPECT_FALSE(json::encode(s).has_value());
  DeviceState t;
  t.Additional = AdditionalValues{{"x", INFINITY}};
  EXPECT_FALSE(json::encode(t).has_value());
}

TEST(Records, DeepEquality) {
  DeviceState a;
  a.RequestedCurrent = std::nan("");
  // NaN is unequal to itself, and that carries through to the record: a shortcut that treats one
  // object as equal to itself would break this.
  EXPECT_NE(a, a);
  DeviceMetadata m1{.Additional = AdditionalValues{}};
  // An empty map and an absent one are different values, matching the {} and null they are written
  // as.
  EXPECT_NE(m1, DeviceMetadata{});
  DeviceConfiguration c1{.DriverParams = {R"({"a":1})"}};
  DeviceConfiguration c2{.DriverParams = {R"({"a": 1})"}};
  // Raw fields compare as text, so one space makes two configurations differ although their JSON
  // means the same.
  EXPECT_NE(c1, c2);
  PowerReading r1{.Timestamp = kNoon};
  PowerReading r2{.Timestamp = kNoon.inOffset(3600)};
  EXPECT_NE(r1, r2);  // same instant, other zone
}

// Three-phase needs all three entries mapped, in whatever order. Anything less counts as
// single-phase, including two mapped phases and none at all.
TEST(Records, PhaseLayout) {
  const std::pair<PhaseMapping, bool> cases[] = {
      {{1, 2, 3}, true}, {{3, 1, 2}, true}, {{1, 2, 0}, false}, {{0, 0, 0}, false}, {{0, 0, 1}, false},
  };
  for (const auto& [mapping, three] : cases) {
    DeviceConfiguration d{.PhaseMapping = mapping};
    EXPECT_EQ(d.IsThreePhase(), three);
    EXPECT_EQ(d.IsSinglePhase(), !three);
  }
}

TEST(Records, PowerReadingValidity) {
  // Builds an AC-only reading. p is a copy, so putting the total into it leaves the caller's
  // phases untouched.
  auto ac = [](std::optional<double> total, ThreePhasePower p, ThreePhaseCurrent c) {
    PowerReading r;
    p.Total = total;
    r.AC = ThreePhasePowerReading{.Current = c, .Power = p};
    return r;
  };
  // Zeros are measured values here, not missing ones, so they satisfy the rule that each phase has
  // a current.
  const ThreePhaseCurrent zero{0, 0, 0};
  // No reading at all is valid, but one with neither AC nor DC is not. DC needs a current that is
  // not negative. AC needs all three currents, none negative, plus either a total power or all
  // three phase powers: {1, 2, 3} passes without a total, {1, absent, 3} does not.
  const struct {
    std::optional<PowerReading> reading;
    bool valid;
  } cases[] = {
      {std::nullopt, true},
      {PowerReading{}, false},
      {PowerReading{.DC = SimplePowerReading{.Current = 0}}, true},
      {PowerReading{.DC = SimplePowerReading{.Current = -0.1}}, false},
      {PowerReading{.DC = SimplePowerReading{.Power = 5}}, false},
      {PowerReading{.DC = SimplePowerReading{.Current = 1}, .AC = ThreePhasePowerReading{}}, false},
      {ac(std::nullopt, {1, 2, 3}, zero), true},
      {ac(std::nullopt, {1, 2, 3}, {0, -0.1, 0}), false},
      {ac(std::nullopt, {1, std::nullopt, 3}, zero), false},
      {ac(100, {}, {1, 2, 3}), true},
      {ac(100, {}, {1, std::nullopt, 3}), false},
      {ac(100, {}, {1, std::nan(""), 3}), false},
  };
  // The rows have no names, so the index is printed to find a failing one, counting from 0.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(IsValid(cases[i].reading), cases[i].valid) << i;

  // The sign of the power gives the direction: 5 is consuming, -5 producing. The currents are zero
  // throughout and so cannot decide it, and without any power both answers checked here are false.
  EXPECT_TRUE(ac(5, {}, zero).IsConsuming());
  EXPECT_FALSE(ac(5, {}, zero).IsProducing());
  EXPECT_TRUE(ac(-5, {}, zero).IsProducing());
  EXPECT_FALSE(ac(std::nullopt, {}, zero).IsConsuming());
  EXPECT_FALSE(PowerReading{}.IsProducing());
}

// Whatever field holds it, an infinite or NaN number makes a reading invalid,
// even where the rules above need no value at all (voltages, DC power).
TEST(Records, PowerReadingWithANonFiniteNumberIsInvalid) {
  using Field = std::optional<double>* (*)(PowerReading&);
  // Each accessor returns the address of one number, which lets a single loop break them all. The
  // accessors dereference AC or DC unchecked, so the dc flag must match the part that the accessor
  // uses.
  const struct {
    const char* name;
    bool dc;  // the field belongs to a DC-only reading, else to an AC-only one
    Field field;
  } fields[] = {
      {"AC voltage L1N", false, [](PowerReading& r) { return &r.AC->Voltage.L1N; }},
      {"AC voltage L2N", false, [](PowerReading& r) { return &r.AC->Voltage.L2N; }},
      {"AC voltage L3N", false, [](PowerReading& r) { return &r.AC->Voltage.L3N; }},
      {"AC voltage L1L2", false, [](PowerReading& r) { return &r.AC->Voltage.L1L2; }},
      {"AC voltage L1L3", false, [](PowerReading& r) { return &r.AC->Voltage.L1L3; }},
      {"AC voltage L2L3", false, [](PowerReading& r) { return &r.AC->Voltage.L2L3; }},
      {"AC current L1", false, [](PowerReading& r) { return &r.AC->Current.L1; }},
      {"AC current L2", false, [](PowerReading& r) { return &r.AC->Current.L2; }},
      {"AC current L3", false, [](PowerReading& r) { return &r.AC->Current.L3; }},
      {"AC power L1", false, [](PowerReading& r) { return &r.AC->Power.L1; }},
      {"AC power L2", false, [](PowerReading& r) { return &r.AC->Power.L2; }},
      {"AC power L3", false, [](PowerReading& r) { return &r.AC->Power.L3; }},
      {"AC power total", false, [](PowerReading& r) { return &r.AC->Power.Total; }},
      {"DC voltage", true, [](PowerReading& r) { return &r.DC->Voltage; }},
      {"DC current", true, [](PowerReading& r) { return &r.DC->Current; }},
      {"DC power", true, [](PowerReading& r) { return &r.DC->Power; }},
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& f : fields) {
    PowerReading reading;
    if (f.dc) {
      reading.DC = SimplePowerReading{.Voltage = 400, .Current = 5, .Power = 2000};
    } else {
      // The numbers agree with each other: 230 V times 6 A is 1380 W per phase, and three phases
      // make 4140 W.
      reading.AC = ThreePhasePowerReading{.Voltage = {230, 230, 230, 400, 400, 400},
                                          .Current = {6, 6, 6},
                                          .Power = {1380, 1380, 1380, 4140}};
    }
    // The unbroken reading must be valid first, otherwise the failures expected below would prove
    // nothing about the changed field.
    ASSERT_TRUE(reading.IsValid()) << f.name;
    // Positive infinity matters for the currents: it passes a check for not being negative, so
    // only a test for finiteness catches it.
    for (const double bad : {inf, -inf, std::nan("")}) {
      // A fresh copy for each value keeps exactly one number wrong at a time.
      PowerReading broken = reading;
      *f.field(broken) = bad;
      EXPECT_FALSE(broken.IsValid()) << f.name << " = " << bad;
    }
  }
}

// Sums the phases that are present, so 6 alone gives 6 and 1 + 2 + 3.5 gives 6.5. With no phase
// present there is no total, rather than 0.
TEST(Records, CurrentTotal) {
  EXPECT_EQ((ThreePhaseCurrent{std::nullopt, 6, std::nullopt}.Total()), 6);
  EXPECT_EQ((ThreePhaseCurrent{1, 2, 3.5}.Total()), 6.5);
  EXPECT_FALSE(ThreePhaseCurrent{}.Total().has_value());
}

TEST(Records, TargetEqualsAndToString) {
  TargetDeviceState a{6, 6, 6, 18};
  TargetDeviceState b{6, 6, 6, std::nullopt};
  // CurrentTotal takes no part in Equals(): 18 against an absent total still matches.
  EXPECT_TRUE(a.Equals(b));
  // An absent phase current is not the same as a target of 0 A.
  EXPECT_FALSE((TargetDeviceState{6, std::nullopt, std::nullopt}.Equals(TargetDeviceState{6, 0, std::nullopt})));
  // The total of 99 is left out of the text, and an absent phase is printed as nil.
  EXPECT_EQ((TargetDeviceState{16, std::nullopt, 6.5, 99}.ToString()),
            "{CurrentPhase1: 16, CurrentPhase2: nil, CurrentPhase3: 6.5}");
  EXPECT_EQ((TargetDeviceState{1e6, 0, -0.5}.ToString()), "{CurrentPhase1: 1e+06, CurrentPhase2: 0, CurrentPhase3: -0.5}");
}

}  // namespace
}  // namespace loadwarden
