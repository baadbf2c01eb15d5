// The site's status as a cycle makes it: what flows through each fuse now
// and once the cars follow, what holds each charger back, and what of the
// log and the tags may be shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/clock.h"
#include "core/json/reader.h"
#include "log/memorysink.h"
#include "status/board.h"
#include "status/build.h"
#include "status/json.h"
#include "status/recentlog.h"
#include "strategy/testsite.h"

namespace loadwarden::status {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace strategy::testing;

DeviceConfiguration breaker(std::optional<std::string> parent, double max) {
  DeviceConfiguration c = Config(std::move(parent));
  c.DriverType = "BREAKER";
  c.MaxCurrentPhase1 = c.MaxCurrentPhase2 = c.MaxCurrentPhase3 = max;
  return c;
}

DeviceConfiguration charger(const std::string& parent, PhaseMapping mapping, double max, bool threePhase = true) {
  DeviceConfiguration c = Config(parent, mapping);
  c.DriverType = "COMPLEO";
  c.MaxCurrentPhase1 = max;
  if (threePhase) c.MaxCurrentPhase2 = c.MaxCurrentPhase3 = max;
  return c;
}

TargetDeviceState amperes(double l1, double l2, double l3) {
  return {.CurrentPhase1 = l1, .CurrentPhase2 = l2, .CurrentPhase3 = l3, .CurrentTotal = l1 + l2 + l3};
}

// grid 3 × 40 A (the grid connection 3 × 40 A too)
// ├ sub 3 × 20 A ─ c1 (16 A, phases 1-2-3), c2 (16 A, rotated 2-3-1)
// └ c3 (single-phase, 32 A, on site phase 1)
struct Site3 {
  SiteConfiguration config;
  std::shared_ptr<DeviceGraph> graph;
  TargetStates targets;

  Site3() {
    DeviceConfigurationMap devices{{"grid", breaker(std::nullopt, 40)},
                                   {"sub", breaker("grid", 20)},
                                   {"c1", charger("sub", {1, 2, 3}, 16)},
                                   {"c2", charger("sub", {2, 3, 1}, 16)},
                                   {"c3", charger("grid", {1, 0, 0}, 32, false)}};
    devices["sub"].Name = "Garage";
    config.DeviceConfigurations = devices;
    config.RootDeviceID = "grid";
    config.AvailableGridCurrent = 120;
    config.Strategy = "EQUAL_DISTRIBUTION";
    config.PollingInterval = std::chrono::seconds(2);
    graph = MakeDeviceGraph(devices, "grid");
    Poll(*graph, "grid", {}, Breaker());
    Poll(*graph, "sub", {}, Breaker());
    // Each car draws what it was told before, and asks for its charger's most.
    Poll(*graph, "c1", Reading(Ac({10, 10, 10}, {2300, 2300, 2300}), 16), strategy::testing::Charger());
    Poll(*graph, "c2", Reading(Ac({10, 10, 10}, {2300, 2300, 2300}), 16), strategy::testing::Charger());
    Poll(*graph, "c3", Reading(Ac({16, 0, 0}, {3680, 0, 0}), 32), strategy::testing::Charger());
    targets = {{"c1", amperes(10, 10, 10)}, {"c2", amperes(10, 10, 10)}, {"c3", amperes(16, 0, 0)}};
  }

  Site build(CycleFacts facts = {}) const {
    facts.SiteId = "site-1";
    facts.Config = &config;
    facts.Graph = graph.get();
    if (facts.Targets == nullptr) facts.Targets = &targets;
    return Build(facts);
  }
};

const Node& node(const Site& site, const std::string& id) {
  for (const Node& n : site.Nodes) {
    if (n.Id == id) return n;
  }
  throw std::runtime_error("no node " + id);
}

const Charger& chargerOf(const Site& site, const std::string& id) {
  for (const Charger& c : site.Chargers) {
    if (c.Id == id) return c;
  }
  throw std::runtime_error("no charger " + id);
}

TEST(StatusBuild, FusesCarryWhatTheirChargersDrawOnTheSitePhasesTheyAreWiredTo) {
  Site3 s;
  // c2 is told less on its phase 1, which is site phase 2.
  s.targets.insert_or_assign("c2", amperes(6, 10, 10));
  const Site site = s.build();

  ASSERT_EQ(site.Nodes.size(), 5u);
  // Pre-order: a parent before its children, children by id.
  std::vector<std::string> order;
  for (const Node& n : site.Nodes) order.push_back(n.Id + "@" + std::to_string(n.Depth));
  EXPECT_THAT(order, ::testing::ElementsAre("grid@0", "c3@1", "sub@1", "c1@2", "c2@2"));

  const Node& sub = node(site, "sub");
  EXPECT_EQ(sub.Kind, NodeKind::Fuse);
  EXPECT_EQ(sub.Name, "Garage");
  EXPECT_FALSE(sub.Measured);
  const double planned[3] = {20, 16, 20};
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p + 1);
    EXPECT_DOUBLE_EQ(*sub.Phases[p].Max, 20);
    EXPECT_DOUBLE_EQ(sub.Phases[p].Load, 20);
    EXPECT_DOUBLE_EQ(sub.Phases[p].Planned, planned[p]);
    EXPECT_DOUBLE_EQ(*sub.Phases[p].Headroom, 20 - planned[p]);
  }
  const Node& grid = node(site, "grid");
  EXPECT_DOUBLE_EQ(grid.Phases[0].Load, 36);  // c1, c2 and the single-phase c3
  EXPECT_DOUBLE_EQ(grid.Phases[1].Load, 20);
  EXPECT_DOUBLE_EQ(grid.Phases[0].Planned, 36);
  EXPECT_DOUBLE_EQ(grid.Phases[1].Planned, 16);
  ASSERT_TRUE(site.GridConnection.Limit.has_value());
  EXPECT_DOUBLE_EQ(*site.GridConnection.Limit, 40);
  EXPECT_DOUBLE_EQ(*site.GridConnection.Phases[0].Headroom, 4);

  EXPECT_EQ(site.Chargers.size(), 3u);
  const Charger& c2 = chargerOf(site, "c2");
  EXPECT_EQ((c2.SitePhase), (std::array<int, 3>{2, 3, 1}));
  EXPECT_EQ(c2.Max, 16);
  EXPECT_EQ(c2.Min, 6);
  EXPECT_EQ(chargerOf(site, "c3").Max, 32);  // the one phase it charges on
  EXPECT_EQ(c2.Target[0], 6);
  EXPECT_EQ(c2.Drawn[0], 10);
  EXPECT_EQ(c2.Car, CarState::Charging);
  EXPECT_TRUE(site.Meters.empty());
}

TEST(StatusBuild, NamesWhatHoldsEachChargerBack) {
  struct Case {
    const char* name;
    std::function<void(Site3&, CycleFacts&)> arrange;
    const char* charger;
    Limiter limiter;
    const char* node;  // "" for none
    int sitePhase;
  };
  const Case cases[] = {
      {"sub is full on every phase", [](Site3&, CycleFacts&) {}, "c1", Limiter::Fuse, "sub", 1},
      {"rotated: the first full phase it draws on", [](Site3&, CycleFacts&) {}, "c2", Limiter::Fuse, "sub", 2},
      {"room left under every fuse", [](Site3&, CycleFacts&) {}, "c3", Limiter::Strategy, "", 0},
      {"at its own maximum",
       [](Site3& s, CycleFacts&) { s.targets.insert_or_assign("c3", amperes(32, 0, 0)); },
       "c3", Limiter::Maximum, "", 0},
      {"the car asks no more",
       [](Site3& s, CycleFacts&) { Poll(*s.graph, "c3", Reading(Ac({16, 0, 0}, {3680, 0, 0}), 16), strategy::testing::Charger()); },
       "c3", Limiter::Demand, "", 0},
      {"the grid connection is full",
       [](Site3& s, CycleFacts&) { s.config.AvailableGridCurrent = 3 * 36.5; },
       "c3", Limiter::Grid, "", 1},
      {"nothing, and its floor does not fit under sub",
       [](Site3& s, CycleFacts&) {
         s.targets.insert_or_assign("c1", amperes(0, 0, 0));
         s.targets.insert_or_assign("c2", amperes(16, 16, 16));
       },
       "c1", Limiter::Minimum, "sub", 1},
      {"nothing though there is room: a priority",
       [](Site3& s, CycleFacts&) { s.targets.insert_or_assign("c3", amperes(0, 0, 0)); },
       "c3", Limiter::Minimum, "", 0},
      {"no target this cycle", [](Site3& s, CycleFacts&) {
         s.targets = {{"c1", amperes(10, 10, 10)}, {"c2", amperes(10, 10, 10)}};
       }, "c3", Limiter::NoTarget, "", 0},
      {"a charger nobody controls",
       [](Site3& s, CycleFacts&) {
         s.targets = {{"c1", amperes(10, 10, 10)}, {"c2", amperes(10, 10, 10)}};
         Poll(*s.graph, "c3", Reading(Ac({16, 0, 0}, {3680, 0, 0}), 32), Breaker());
       },
       "c3", Limiter::NotControlled, "", 0},
      {"no car",
       [](Site3& s, CycleFacts&) { Poll(*s.graph, "c3", Reading(Ac({0, 0, 0}, {0, 0, 0}), 0), strategy::testing::Charger()); },
       "c3", Limiter::NoCar, "", 0},
      {"its raise waits for the cars",
       [](Site3&, CycleFacts& f) { f.WaitingForCars = {"c3"}; },
       "c3", Limiter::WaitingForCars, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site3 s;
    CycleFacts facts;
    c.arrange(s, facts);
    const Site site = s.build(facts);
    const Charger& ch = chargerOf(site, c.charger);
    EXPECT_EQ(LimiterName(ch.LimitedBy), std::string(LimiterName(c.limiter)));
    EXPECT_EQ(ch.LimitNode, c.node);
    EXPECT_EQ(ch.LimitSitePhase, c.sitePhase);
    if (c.limiter == Limiter::Fuse || (c.limiter == Limiter::Minimum && *c.node != '\0')) {
      EXPECT_EQ(ch.LimitNodeName, "Garage");
      EXPECT_TRUE(node(site, c.node).Phases[c.sitePhase - 1].Binding);
    }
    if (c.limiter == Limiter::Grid) EXPECT_TRUE(site.GridConnection.Phases[c.sitePhase - 1].Binding);
  }
}

TEST(StatusBuild, APhaseIsMarkedFullOnlyWhileAChargerBeneathWantsMore) {
  Site3 s;
  // Every car takes what it is given: nobody wants more.
  for (const char* id : {"c1", "c2"}) Poll(*s.graph, id, Reading(Ac({10, 10, 10}, {2300, 2300, 2300}), 10), strategy::testing::Charger());
  const Site site = s.build();
  for (const FusePhase& phase : node(site, "sub").Phases) {
    EXPECT_DOUBLE_EQ(*phase.Headroom, 0);
    EXPECT_FALSE(phase.Binding);
  }
}

TEST(StatusBuild, ASilentMainMeterHoldsEveryChargerAndTheMeterSaysSince) {
  Site3 s;
  DeviceConfiguration meter = Config("grid");
  meter.DriverType = "METER";
  meter.IsMainMeter = true;
  meter.Name = "Main meter";
  auto devices = *s.config.DeviceConfigurations;
  devices["main"] = meter;
  s.config.DeviceConfigurations = devices;
  s.graph = MakeDeviceGraph(devices, "grid");
  Poll(*s.graph, "c1", Reading(Ac({0, 0, 0}, {0, 0, 0}), 16), strategy::testing::Charger());
  Poll(*s.graph, "main", DeviceState{.Error = "read registers 40000-40100: connection refused"});
  const Timestamp since = Timestamp::fromUnix(1'800'000'000, 0);
  CycleFacts facts{.SilentSince = since};
  facts.Failures["main"].FailCount = 3;
  facts.RetryAt = [](const Backoff&) { return Timestamp::fromUnix(1'800'000'060, 0); };
  const Site site = s.build(facts);

  EXPECT_EQ(site.Main.Id, "main");
  EXPECT_EQ(site.Main.Status, MeterStatus::Silent);
  EXPECT_EQ(site.Main.SilentSince, since);
  EXPECT_EQ(site.Main.Error, "read registers 40000-40100: connection refused");
  EXPECT_EQ(chargerOf(site, "c1").LimitedBy, Limiter::MainMeter);
  ASSERT_EQ(site.Meters.size(), 1u);
  EXPECT_EQ(site.Meters[0].Kind, NodeKind::Meter);
  ASSERT_TRUE(site.Meters[0].Failing.has_value());
  EXPECT_EQ(site.Meters[0].Failing->Count, 3);
  EXPECT_EQ(site.Meters[0].Failing->RetryAt, Timestamp::fromUnix(1'800'000'060, 0));
  EXPECT_EQ(site.Meters[0].Failing->Error, "read registers 40000-40100: connection refused");
}

TEST(StatusBuild, TheMainMeterMeasuresTheGridConnection) {
  Site3 s;
  DeviceConfiguration meter = Config("grid");
  meter.DriverType = "METER";
  meter.IsMainMeter = true;
  auto devices = *s.config.DeviceConfigurations;
  devices["main"] = meter;
  s.graph = MakeDeviceGraph(devices, "grid");
  s.config.DeviceConfigurations = devices;
  for (const char* id : {"c1", "c2"}) Poll(*s.graph, id, Reading(Ac({10, 10, 10}, {2300, 2300, 2300}), 16), strategy::testing::Charger());
  Poll(*s.graph, "c3", Reading(Ac({16, 0, 0}, {3680, 0, 0}), 32), strategy::testing::Charger());
  // The chargers' 36, 20, 20 A and a building of 5, 3, 1 A.
  Poll(*s.graph, "main", Reading(Ac({41, 23, 21}, {9430, 5290, 4830})));
  const Site site = s.build();
  const Node& grid = node(site, "grid");
  EXPECT_TRUE(grid.Measured);
  EXPECT_DOUBLE_EQ(grid.Phases[0].Load, 41);
  // Once the cars follow: the building as the balance reckons it, and the targets.
  EXPECT_DOUBLE_EQ(grid.Phases[0].Planned, 5 + 36);
  EXPECT_DOUBLE_EQ(grid.Phases[2].Planned, 1 + 20);
  EXPECT_EQ(site.Main.Status, MeterStatus::Reading);
  EXPECT_EQ(node(site, "main").Kind, NodeKind::Meter);
}

TEST(StatusBuild, ChargersShowTheirLastWriteTheirFailingPollsAndAMaskedTag) {
  Site3 s;
  auto devices = *s.config.DeviceConfigurations;
  devices["c1"].EvseControllerId = "ctrl-1";
  s.config.DeviceConfigurations = devices;
  s.graph = MakeDeviceGraph(devices, "grid");
  Poll(*s.graph, "c1", DeviceState{.Error = "dial tcp 127.0.0.1:502: connection refused"}, strategy::testing::Charger());
  CycleFacts facts;
  facts.TagsByController = {{"ctrl-1", "04A1B2C3D4E5F6"}};
  facts.Writes = {{"c1", Write{.At = Timestamp::fromUnix(1'800'000'000, 0), .Ok = false, .Error = "timed out"}}};
  facts.Failures["c1"].FailCount = 2;
  const Site site = s.build(facts);
  const Charger& c1 = chargerOf(site, "c1");
  EXPECT_EQ(c1.IdTag, "…E5F6");
  ASSERT_TRUE(c1.LastWrite.has_value());
  EXPECT_FALSE(c1.LastWrite->Ok);
  EXPECT_EQ(c1.LastWrite->Error, "timed out");
  ASSERT_TRUE(c1.Failing.has_value());
  EXPECT_EQ(c1.Failing->Count, 2);
  EXPECT_EQ(c1.Car, CarState::Unknown);
  EXPECT_FALSE(chargerOf(site, "c2").Failing.has_value());
}

TEST(StatusMask, ShowsTheLastFourCharactersOfALongEnoughTag) {
  const struct {
    std::string tag, shown;
  } cases[] = {
      {"", ""},
      {"1234", "…"},
      {"1234567", "…"},
      {"12345678", "…5678"},
      {"04A1B2C3D4E5F6", "…E5F6"},
      {"ÄÖÜäöüßé", "…öüßé"},  // eight characters in sixteen bytes: none cut
      {"ÄÖÜäöüß", "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(MaskIdTag(c.tag), c.shown);
  }
}

TEST(StatusJson, IsValidJsonWithNullsForWhatIsAbsentOrNotFinite) {
  Site3 s;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Poll(*s.graph, "c3", Reading(Ac({nan, 0, 0}, {0, 0, 0}), 32), strategy::testing::Charger());
  Site site = s.build();
  site.Nodes[0].Name = "</script><script>alert(1)</script>";
  site.Log = {LogLine{.At = Timestamp::fromUnix(1'800'000'000, 0), .Level = "error", .Message = "Boom"}};
  const std::string text = ToJson(site);
  auto doc = json::Document::parse(text);
  ASSERT_TRUE(doc.has_value()) << text;
  EXPECT_THAT(text, HasSubstr(R"("drawn":[null,0,0])"));
  EXPECT_THAT(text, HasSubstr(R"("cycle":null)"));
  EXPECT_THAT(text, HasSubstr(R"("log":[{"at":"2027-01-15T08:00:00Z","level":"error","message":"Boom")"));
  // Markup in a name cannot end a script element the JSON is put in.
  EXPECT_THAT(text, Not(HasSubstr("</script>")));
}

TEST(StatusBoard, KeepsTheNewestCycleAndWritesItsJsonOnce) {
  Board board;
  auto cycle = [](int64_t at) {
    Site s;
    s.LastCycle = Cycle{.Started = Timestamp::fromUnix(at, 0)};
    s.Id = std::to_string(at);
    return s;
  };
  board.Publish(cycle(100));
  const auto first = board.Json();
  EXPECT_EQ(board.Json(), first);  // the same text, not written again
  EXPECT_THAT(*first, HasSubstr(R"("id":"100")"));
  board.Publish(cycle(90));  // a slower, older cycle ending late
  EXPECT_EQ(board.Json(), first);
  // Compressed once per record as well.
  const auto packed = board.JsonGzipped();
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(board.JsonGzipped(), packed);
  board.Publish(cycle(110));
  EXPECT_THAT(*board.Json(), HasSubstr(R"("id":"110")"));
  EXPECT_NE(board.JsonGzipped(), packed);
}

TEST(StatusRecentLog, KeepsTheLastWarningsAndErrorsWithoutTheBroker) {
  const std::string url = "amqps://lw-user:s3cr3t-pass@broker.example.net:5671/site";
  auto next = std::make_shared<log::MemorySink>();
  auto recent = std::make_shared<RecentLog>(next, 3, SecretsOfUrl(url));
  log::Logger logger(recent);
  logger.info("Starting...");
  logger.warn("Main meter silent: limiting controllable devices to 0 A", {{"deviceId", "main"}});
  logger.error("Failed to publish device states",
               {{"error", "dial tcp broker.example.net:5671: connection refused (" + url + ")"}});
  logger.error("Error while polling device", {{"error", "timeout"}, {"deviceId", "c1"}, {"idTag", "04A1B2C3D4"}});
  logger.debug("Applied target state to devices");
  logger.error("Login failed", {{"error", "user lw-user, password s3cr3t-pass refused"}});

  EXPECT_EQ(next->lines().size(), 6u);  // every line goes on
  const auto lines = recent->Lines();
  ASSERT_EQ(lines.size(), 3u);  // the newest three warnings and errors, oldest first
  EXPECT_EQ(lines[0].Message, "Failed to publish device states");
  EXPECT_EQ(lines[0].Level, "error");
  EXPECT_FALSE(lines[0].At.isZero());
  EXPECT_EQ(lines[0].Error, "dial tcp …: connection refused (…)");
  EXPECT_EQ(lines[1].DeviceId, "c1");
  EXPECT_EQ(lines[1].Error, "timeout");
  EXPECT_EQ(lines[2].Error, "user …, password … refused");
  for (const LogLine& l : lines) {
    EXPECT_THAT(l.Message + l.Error + l.DeviceId, Not(HasSubstr("04A1B2C3D4")));
  }
}

}  // namespace
}  // namespace loadwarden::status
