#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "backend/configstorage/configstorage.h"
#include "backend/idtagstorage/idtagstorage.h"
#include "backend/localfile.h"
#include "core/json/codec.h"
#include "log/memorysink.h"
#include "backend/stores.h"
#include "support/files.h"
#include "support/print.h"

namespace loadwarden::backend {
namespace {

using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

using testing::Stores;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

SiteConfiguration sampleConfig(const std::string& strategy) {
  SiteConfiguration c;
  c.DeviceConfigurations = DeviceConfigurationMap{
      {"root", DeviceConfiguration{.DriverType = "BREAKER", .MaxCurrentPhase1 = 32}},
      {"m", DeviceConfiguration{.DriverType = "DEMO", .DriverParams = {R"({"x":[1.50,{"y":"<z>"}]})"},
                                .ParentDeviceId = "root", .PhaseMapping = {1, 2, 3}}},
  };
  c.RootDeviceID = "root";
  c.Strategy = strategy;
  c.StrategyParameters = {R"({"k":1e3})"};
  c.PollingInterval = Duration(1'500'000'001);
  return c;
}

TEST(LocalStores, MissingFilesAreCreatedEmptyAndReadAsEmpty) {
  TempDir dir;
  Stores s(dir.path());
  auto config = s.config.LoadConfig();
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(*config, SiteConfiguration{});
  auto tags = s.tags.LoadIdTags();
  ASSERT_TRUE(tags.has_value()) << tags.error().message();
  EXPECT_TRUE(tags->empty());
  EXPECT_EQ(readFile(dir.path() / "config.json"), "{}\n");
  EXPECT_EQ(readFile(dir.path() / "idtags.json"), "{}\n");
  const auto created = s.sink->findMessage("Created empty config file");
  ASSERT_TRUE(created.has_value());
  EXPECT_NE(created->find(R"("filename":")" + (dir.path() / "config.json").string() + "\""), std::string::npos);
  EXPECT_TRUE(s.sink->findMessage("Created empty idtags file").has_value());
  EXPECT_TRUE(s.sink->findMessage("Read config file from filesystem").has_value());
}

TEST(LocalStores, ConfigurationRoundTripsExactly) {
  TempDir dir;
  Stores s(dir.path());
  const SiteConfiguration c = sampleConfig("DEMO");
  ASSERT_TRUE(s.config.StoreConfig(c).has_value());
  const std::string text = readFile(dir.path() / "config.json");
  EXPECT_EQ(text, *json::encode(c));  // compact, no trailing newline
  EXPECT_EQ(modeOf(s.config.path()), 0644u);
  auto back = s.config.LoadConfig();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(s.sink->findMessage("Wrote config file to filesystem").has_value());
}

TEST(LocalStores, IdTagsRoundTrip) {
  TempDir dir;
  Stores s(dir.path());
  const IdTags tags{{"04AB", IdTag{.ID = "04AB", .Properties = std::vector<std::optional<IdTagProperty>>{
                                                     IdTagProperty{"charge_mode", "SOLAR_ONLY"}}}},
                    {"0001", IdTag{.ID = "0001"}}};
  ASSERT_TRUE(s.tags.StoreIdTags(tags).has_value());
  EXPECT_EQ(readFile(dir.path() / "idtags.json"),
            R"({"0001":{"ID":"0001","Properties":null},"04AB":{"ID":"04AB","Properties":[{"ID":"charge_mode","Content":"SOLAR_ONLY"}]}})");
  EXPECT_EQ(*s.tags.LoadIdTags(), tags);
  EXPECT_TRUE(s.sink->findMessage("Wrote id tags to filesystem").has_value());
}

TEST(LocalStores, KeysInAnyCaseLoad) {
  TempDir dir;
  writeFile(dir.path() / "config.json",
            R"({"pollinginterval":5000000000,"ROOTDEVICEID":"r","deviceConfigurations":{"r":{"drivertype":"BREAKER"}}})");
  Stores s(dir.path());
  auto c = s.config.LoadConfig();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->PollingInterval, std::chrono::seconds(5));
  EXPECT_EQ(c->RootDeviceID, "r");
  EXPECT_EQ(c->DeviceConfigurations->at("r").DriverType, "BREAKER");
}

TEST(LocalStores, BadFilesFailWithTheirCause) {
  const struct {
    const char* file;
    std::string content;
    const char* error;
  } cases[] = {
      {"idtags.json", "[]", "unmarshal JSON: cannot decode array into value of type object"},
      {"config.json", "", "unmarshal JSON: unexpected end of JSON input"},
      {"config.json", R"({"DeviceConfigurations":{"a":{"DriverType":"BRE)", "unmarshal JSON: unexpected end of JSON input"},
      {"config.json", R"({"PollingInterval":"1m"})", R"(unmarshal JSON: cannot decode string into "PollingInterval")"},
      {"idtags.json", R"({"t":{"Properties":{}}})", R"(unmarshal JSON: cannot decode object into "t.Properties")"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.path() / c.file, c.content);
    Stores s(dir.path());
    const auto err = std::string(c.file) == "config.json" ? s.config.LoadConfig().error() : s.tags.LoadIdTags().error();
    EXPECT_EQ(err.message().find(c.error), 0u) << c.content << " -> " << err.message();
  }
}

TEST(LocalStores, MissingDirectoryIsNotCreated) {
  TempDir dir;
  Stores s((dir.path() / "absent").string());
  auto c = s.config.LoadConfig();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "create config file: open " + (dir.path() / "absent" / "config.json").string() +
                ": no such file or directory");
  EXPECT_EQ(s.tags.LoadIdTags().error().message().find("create idtags file: open "), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(LocalStores, AFailedWriteLeavesTheOldFileAndNoLeftovers) {
  TempDir dir;
  Stores s(dir.path());
  // A directory where the file should be: the final rename cannot replace it.
  std::filesystem::create_directory(dir.path() / "config.json");
  auto r = s.config.StoreConfig(sampleConfig("DEMO"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find("write file: rename "), 0u) << r.error().message();
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"config.json"}));
}

TEST(LocalStores, ExistingModeIsKept) {
  TempDir dir;
  Stores s(dir.path());
  ASSERT_TRUE(s.config.StoreConfig(sampleConfig("A")).has_value());
  ::chmod(s.config.path().c_str(), 0600);
  ASSERT_TRUE(s.config.StoreConfig(sampleConfig("B")).has_value());
  EXPECT_EQ(modeOf(s.config.path()), 0600u);
}

TEST(LocalStores, ConcurrentStoresNeverLeaveAMixedFile) {
  TempDir dir;
  Stores s(dir.path());
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&s, w] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.config.StoreConfig(sampleConfig("S" + std::to_string(w))).has_value());
    });
  }
  for (int i = 0; i < 20; ++i) {
    auto c = s.config.LoadConfig();  // every read sees one whole file
    ASSERT_TRUE(c.has_value()) << c.error().message();
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"config.json"}));
}

TEST(LocalFile, PathsAreCleaned) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {".", "config.json", "config.json"},
      {"", "config.json", "config.json"},
      {"/var//lib/./lw/", "config.json", "/var/lib/lw/config.json"},
      {"data/../store", "idtags.json", "store/idtags.json"},
      {"/", "config.json", "/config.json"},
  };
  for (const auto& [dir, name, want] : cases) EXPECT_EQ(joinPath(dir, name), want) << dir;
}

}  // namespace
}  // namespace loadwarden::backend
