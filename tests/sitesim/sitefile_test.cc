/*
 * Checks that one site text yields matching results for the daemon and for the simulation.
 * ReadSiteFile turns the text into a SiteFile, which then feeds DaemonConfiguration and
 * BuildModel, so addresses, limits, wiring and cars can be compared with what was written.
 * PlanAddresses is run on a SiteFile built in code, and texts that break a rule are matched
 * against a fragment of their error message. The last test drives Traffic directly on a small
 * model.
 */
#include "tools/sitesim/sitefile.h"

#include <gtest/gtest.h>

#include "tools/sitesim/traffic.h"

namespace loadwarden::sitesim {
namespace {

// The values differ where a mix-up should show: the grid's third phase has 50 A instead of 63, c2
// is wired to site phase 3 alone, and c3 has a Mode. c1 has neither Wiring nor Car, which shows
// what is assumed without them.
constexpr const char* kSite = R"({
  "Network": 90, "Port": 5020,
  "Fuses": [{"Id": "grid", "Max": [63, 63, 50]}, {"Id": "sub", "Parent": "grid", "Max": [32, 32, 32]}],
  "Chargers": [
    {"Id": "c1", "Parent": "sub", "Driver": "COMPLEO", "MinCurrent": 8, "MaxCurrent": 16},
    {"Id": "c2", "Parent": "grid", "Driver": "COMPLEO", "Wiring": [3, 0, 0], "Car": {"MaxCurrent": 10}},
    {"Id": "c3", "Parent": "grid", "Driver": "ALFEN", "Mode": "SCN_MASTER"}
  ],
  "Traffic": {"CarResponseSeconds": 5}
})";

TEST(SiteFile, GivesTheDaemonTheTreeAndEveryDevicesAddress) {
  auto site = ReadSiteFile(kSite);
  ASSERT_TRUE(site.has_value()) << site.error().message();
  auto config = DaemonConfiguration(*site);
  ASSERT_TRUE(config.has_value()) << config.error().message();

  EXPECT_EQ(config->RootDeviceID, "grid");
  EXPECT_EQ(config->AvailableGridCurrent, 176);  // the grid fuse's phases summed
  const auto& devices = *config->DeviceConfigurations;
  // Fuses are devices too: two of them and three chargers make five.
  ASSERT_EQ(devices.size(), 5u);
  EXPECT_EQ(devices.at("grid").DriverType, "BREAKER");
  EXPECT_FALSE(devices.at("grid").ParentDeviceId.has_value());
  EXPECT_EQ(devices.at("grid").MaxCurrentPhase3, 50);
  EXPECT_EQ(devices.at("sub").ParentDeviceId, "grid");

  const DeviceConfiguration& c1 = devices.at("c1");
  EXPECT_EQ(c1.ParentDeviceId, "sub");
  // Network 90 is the second octet and the first charger gets host 1. The match is on text, so it
  // also depends on the spacing and key order of the generated JSON.
  EXPECT_NE(c1.DriverParams.text.find(R"("Tcp": {"Host": "127.90.0.1", "Port": 5020})"), std::string::npos)
      << c1.DriverParams.text;
  // The file has a single MinCurrent and MaxCurrent per charger; phase 2 shows that they reach a
  // phase other than the first.
  EXPECT_EQ(c1.MinCurrentPhase2, 8);
  EXPECT_EQ(c1.MaxCurrentPhase2, 16);
  // Without Wiring a charger is connected straight, 1 to 1, 2 to 2, 3 to 3.
  EXPECT_EQ(c1.PhaseMapping, (PhaseMapping{1, 2, 3}));
  EXPECT_EQ(c1.EvseControllerId, "evse-c1");
  EXPECT_EQ(devices.at("c2").PhaseMapping, (PhaseMapping{3, 0, 0}));
  // Hosts follow the order of the chargers in the file, whatever fuse they hang on.
  EXPECT_NE(devices.at("c2").DriverParams.text.find("127.90.0.2"), std::string::npos);
  EXPECT_NE(devices.at("c3").DriverParams.text.find(R"("Mode": "SCN_MASTER")"), std::string::npos)
      << devices.at("c3").DriverParams.text;

  // The model has the car the file plugs in.
  auto model = BuildModel(*site);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->FindCharger("c2")->PluggedIn->MaxCurrent, 10);
  // The car itself gives no response time, so it takes the 5 s of the site's Traffic.
  EXPECT_EQ(model->FindCharger("c2")->PluggedIn->ResponseSeconds, 5);
  EXPECT_FALSE(model->FindCharger("c1")->PluggedIn.has_value());
}

TEST(SiteFile, AddressesCountUpOverTheNetwork) {
  SiteFile site;
  site.Network = 91;
  site.Fuses.push_back(FuseSpec{.Id = "grid"});
  // One charger more than fits in a block of 250 hosts. Index 249 is still 0.250, while index 250
  // moves on to 1.1: 250 / 250 = 1 for the third octet, 250 % 250 + 1 = 1 for the last.
  for (int i = 0; i < 251; ++i)
    site.Chargers.push_back(ChargerSpec{.Id = "c" + std::to_string(i), .Parent = "grid", .Driver = "COMPLEO"});
  const auto planned = PlanAddresses(site);
  ASSERT_EQ(planned.size(), 251u);
  EXPECT_EQ(planned[0].At.Host, "127.91.0.1");
  EXPECT_EQ(planned[249].At.Host, "127.91.0.250");
  EXPECT_EQ(planned[250].At.Host, "127.91.1.1");
}

TEST(SiteFile, RefusesWhatCannotBeASite) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"Fuses": []})", "the site has no fuse"},
      {R"({"Fuses": [{"Id": "a"}, {"Id": "b"}]})", "grid connection already"},
      {R"({"Fuses": [{"Id": "a", "Parent": "x"}]})", "no fuse 'x'"},
      {R"({"Fuses": [{"Id": "a", "Max": [1, 2]}]})", "fuse 'a': Max has three values"},
      {R"({"Fuses": [{"Id": "a", "Max": [1, 2, -3]}]})", "fuse 'a': Max must be 0 A or more"},
      {R"({"Fuses": [{"Id": "a"}], "Chargers": [{"Id": "a", "Parent": "a", "Driver": "COMPLEO"}]})", "taken"},
      {R"({"Fuses": [{"Id": "a"}], "Chargers": [{"Id": "c", "Parent": "a", "Driver": "DEMO"}]})",
       "charger 'c': driver \"DEMO\""},
      {R"({"Fuses": [{"Id": "a"}], "Chargers": [{"Id": "c", "Parent": "a", "Driver": "COMPLEO", "Wiring": [1, 4, 2]}]})",
       "charger 'c': Wiring has site phases 1 to 3"},
      {R"({"Fuses": [{"Id": "a"}], "Chargers": [{"Id": "c", "Parent": "a", "Driver": "COMPLEO", "MinCurrent": 20, "MaxCurrent": 16}]})",
       "MaxCurrent at least MinCurrent"},
      {R"({"Fuses": [{"Id": "a"}], "Chargers": [{"Id": "c", "Parent": "a", "Driver": "ALFEN", "Mode": "SCN_SLAVE"}]})",
       "charger 'c': an Alfen is simulated as a SOCKET or an SCN_MASTER, not \"SCN_SLAVE\""},
      {R"({"Fuses": [{"Id": "a"}], "Chargers": [{"Id": "c", "Parent": "a", "Driver": "COMPLEO", "Mode": "SOCKET"}]})",
       "charger 'c': driver type \"COMPLEO\" has no modes"},
      {R"({"Network": 0, "Fuses": [{"Id": "a"}]})", "Network must lie between 1 and 254"},
      {R"({"StartHour": 24, "Fuses": [{"Id": "a"}]})", "StartHour"},
      {R"({"Traffic": {"MeanStayMinutes": 0}, "Fuses": [{"Id": "a"}]})", "MeanStayMinutes"},
      {R"({"Traffic": {"CarResponseSeconds": -1}, "Fuses": [{"Id": "a"}]})", "CarResponseSeconds must be 0 or more"},
      {R"({"Daemon": {"PollingIntervalSeconds": 0}, "Fuses": [{"Id": "a"}]})", "PollingIntervalSeconds"},
      {R"({"Fuses": [{"Id": "a", "Max": "big"}]})", "Fuses"},
      {R"([)", ""},
  };
  for (const auto& c : cases) {
    const auto site = ReadSiteFile(c.text);
    // Stops at the first text that is accepted, because error() below needs a refused one.
    ASSERT_FALSE(site.has_value()) << c.text;
    EXPECT_NE(site.error().message().find(c.error), std::string::npos) << c.text << "\n" << site.error().message();
  }
}

TEST(Traffic, NoArrivalsLeavesTheSiteAsItIs) {
  Site site;
  ASSERT_TRUE(site.Add(Fuse{.Id = "grid"}).has_value());
  ASSERT_TRUE(site.Add(Charger{.Id = "c", .Parent = "grid", .Wiring = {1, 2, 3}}).has_value());
  Traffic traffic(TrafficOptions{.ArrivalsPerHour = 0});
  // A single step of 1e6 s, nearly 278 hours, so that even a rare arrival would have time to show.
  EXPECT_TRUE(traffic.Step(site, 0, 1e6).empty());
  EXPECT_FALSE(site.FindCharger("c")->PluggedIn.has_value());
}

}  // namespace
}  // namespace loadwarden::sitesim
