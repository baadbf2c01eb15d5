// The daemon's local files and log under the faults of a real controller: a
// stored file cut short, a full disk, a file-size limit, a log directory
// removed while it runs. The real binary, observed from outside.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/publisher/publisher.h"
#include "core/json/codec.h"
#include "core/records.h"
#include "e2e/process.h"
#include "e2e/siterun.h"
#include "support/broker.h"
#include "support/files.h"
#include "support/tmpfs.h"

namespace loadwarden::testing {
namespace {

namespace fs = std::filesystem;

// The demo site with everything every second, named after the site.
SiteConfiguration siteConfig(const std::string& site, const std::string& strategy = "") {
  auto config = json::decode<SiteConfiguration>(readFile(kDemoDir / "config.json"));
  EXPECT_TRUE(config.has_value()) << config.error().message();
  if (!config) return {};
  config->PollingInterval = config->UpdateInterval = config->HeartbeatInterval = std::chrono::seconds(1);
  for (auto& [id, device] : *config->DeviceConfigurations) device.Name += " at " + site;
  if (!strategy.empty()) config->Strategy = strategy;
  return *json::decode<SiteConfiguration>(*json::encode(*config));
}

template <class T>
bool fileHolds(const fs::path& path, const T& expected) {
  auto stored = json::decode<T>(readFile(path));
  return stored && *stored == expected;
}

size_t heartbeats(const SiteRun& run) { return published(run.simOut, backend::publisher::kHeartbeatKey).size(); }

// The control loop still goes round: heartbeats keep reaching the backend.
bool keepsRunning(const SiteRun& run) {
  const size_t before = heartbeats(run);
  return waitFor([&] { return heartbeats(run) >= before + 2; }) && run.daemon->running();
}

// Every line of a log file is a whole JSON object.
void expectWholeLines(const fs::path& log) {
  std::istringstream lines(readFile(log));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.starts_with(R"({"level":")") && line.ends_with("}")) << line;
  }
  EXPECT_GT(count, 0);
}

// Without the backend the daemon starts from its stored files; a file cut
// short (a copy gone wrong, a write in place by an older version interrupted)
// is no configuration to run a site with: the daemon says so and does not
// start, and leaves the file for the operator to look at.
TEST(StoredFiles, CutShortAndNoBackendTheDaemonDoesNotStart) {
  const std::string config = *json::encode(siteConfig("stored"));
  const std::string tags = readFile(kDemoDir / "idtags.json");
  const struct Case {
    const char* name;
    std::string configFile;
    std::string tagsFile;
    std::string message;
  } cases[] = {
      {"config cut in half", config.substr(0, config.size() / 2), "{}",
       "create service: load config: unmarshal JSON: unexpected end of JSON input\n"},
      {"config empty", "", "{}", "create service: load config: unmarshal JSON: unexpected end of JSON input\n"},
      {"id tags cut short", config, "{\"04A2B3C4D5E6F7\":{\"ID\":\"04A2",
       "create service: load id tags: unmarshal JSON: unexpected end of JSON input\n"},
  };
  // Each waits out the backend's request time-outs, so they run side by side.
  struct Run {
    TempDir tmp;
    std::unique_ptr<Child> daemon;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    auto& run = runs.emplace_back(std::make_unique<Run>());
    writeFile(run->tmp.path() / "config.json", c.configFile);
    writeFile(run->tmp.path() / "idtags.json", c.tagsFile);
    run->daemon = std::make_unique<Child>(std::vector<std::string>{kLoadwarden},
                                          EnvChanges{{"SITE_ID", uniqueSite()},
                                                     {"AMQP_SERVER_URL", sharedBrokerUrl()},
                                                     {"STORAGE_BASE_DIR", run->tmp.path().string()},
                                                     {"LOG_FILE_PATH", (run->tmp.path() / "log").string()},
                                                     {"LOG_LEVEL", "DEBUG"}},
                                          run->tmp.path() / "out", run->tmp.path() / "err");
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    Run& run = *runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.daemon->waitExit(std::chrono::minutes(3)), 2) << run.daemon->describe();
    const std::string log = readFile(run.tmp.path() / "log");
    EXPECT_EQ(readFile(run.daemon->errPath()), c.message) << log;
    EXPECT_TRUE(contains(log, R"("msg":"Falling back to locally stored config")")) << log;
    EXPECT_EQ(readFile(run.tmp.path() / "config.json"), c.configFile);
    EXPECT_EQ(readFile(run.tmp.path() / "idtags.json"), c.tagsFile);
  }
}

// With the backend there, files cut short do not matter: the daemon starts
// from the backend's configuration and replaces them whole.
TEST(StoredFiles, CutShortWithTheBackendTheDaemonStartsFromIt) {
  SiteRun run;
  const SiteConfiguration config = siteConfig(run.site);
  run.serve(config);
  fs::create_directories(run.storage);
  const std::string stored = *json::encode(siteConfig(run.site, "EQUAL_DISTRIBUTION"));
  writeFile(run.storage / "config.json", stored.substr(0, stored.size() - 10));
  writeFile(run.storage / "idtags.json", "{\"04");
  ASSERT_NO_FATAL_FAILURE(run.start());

  EXPECT_TRUE(waitFor([&] { return fileHolds(run.storage / "config.json", config); })) << run.diagnostics();
  EXPECT_TRUE(waitFor([&] { return json::decode<IdTags>(readFile(run.storage / "idtags.json")).has_value(); }))
      << run.diagnostics();
  EXPECT_TRUE(keepsRunning(run)) << run.diagnostics();
  EXPECT_FALSE(contains(readFile(run.log), "Falling back")) << run.diagnostics();
  EXPECT_EQ(listDir(run.storage), (std::vector<std::string>{"config.json", "idtags.json"}));
}

// Storage and log on one disk that is full: the loop runs on, the stored
// files keep their last whole content, the log goes to standard error; once
// there is room again the log is back in its file and the next configuration
// is stored.
TEST(StoredFiles, AFullDiskNeverStopsTheLoop) {
  SiteRun run;
  Tmpfs disk(run.tmp.path() / "disk", 256 * 1024);
  TMPFS_OR_SKIP(disk);
  run.storage = disk.path() / "storage";
  run.log = disk.path() / "log" / "loadwarden.log";
  const SiteConfiguration config = siteConfig(run.site);
  run.serve(config);
  fs::create_directories(run.storage);
  const std::string old = *json::encode(siteConfig(run.site, "EQUAL_DISTRIBUTION"));
  writeFile(run.storage / "config.json", old);
  disk.fill();
  ASSERT_NO_FATAL_FAILURE(run.start());

  const auto stderrText = [&] { return readFile(run.daemon->errPath()); };
  EXPECT_TRUE(waitFor([&] {
    const std::string err = stderrText();
    return contains(err, R"("msg":"Failed to store config","error":"write file: write )" +
                             (run.storage / "config.json").string() + R"(: no space left on device")") &&
           contains(err, R"("msg":"Failed to store id tags")");
  })) << run.diagnostics();
  EXPECT_TRUE(contains(stderrText(), " write error: write " + run.log.string() +
                                         ": no space left on device; the log goes to standard error"))
      << stderrText();
  EXPECT_TRUE(keepsRunning(run)) << run.diagnostics();
  EXPECT_EQ(readFile(run.storage / "config.json"), old);
  EXPECT_EQ(listDir(run.storage), (std::vector<std::string>{"config.json"}));

  disk.drain();
  EXPECT_TRUE(waitFor([&] { return contains(stderrText(), " can be written again"); })) << run.diagnostics();
  EXPECT_TRUE(waitFor([&] { return contains(readFile(run.log), R"("msg":")"); })) << run.diagnostics();
  const auto [code, out] = run.backendsim("trigger", {"--site", run.site});
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(waitFor([&] { return fileHolds(run.storage / "config.json", config); })) << run.diagnostics();
  EXPECT_TRUE(keepsRunning(run)) << run.diagnostics();
  expectWholeLines(run.log);
}

// An operator's `ulimit -f` reached by the log: without care the kernel's
// SIGXFSZ would end the daemon. It runs on, with the log on standard error,
// and the file holds only whole lines up to the limit.
TEST(StoredFiles, AFileSizeLimitOnTheLogNeverStopsTheLoop) {
  constexpr size_t kLimit = 16 * 1024;
  SiteRun run;
  run.serve(siteConfig(run.site));
  run.launcher = {"/usr/bin/prlimit", "--fsize=" + std::to_string(kLimit)};
  if (!fs::exists(run.launcher[0])) GTEST_SKIP() << "no prlimit here";
  // Nearly at the limit already, so the daemon reaches it at once.
  writeFile(run.log, R"({"level":"info","ts":1,"msg":")" + std::string(kLimit - 200, '.') + "\"}\n");
  ASSERT_NO_FATAL_FAILURE(run.start());

  EXPECT_TRUE(waitFor([&] {
    return contains(readFile(run.daemon->errPath()), " write error: write " + run.log.string() + ": file too large");
  })) << run.diagnostics();
  EXPECT_TRUE(keepsRunning(run)) << run.diagnostics();
  EXPECT_TRUE(contains(readFile(run.daemon->errPath()), R"({"level":")")) << run.diagnostics();
  EXPECT_LE(fs::file_size(run.log), kLimit);
  expectWholeLines(run.log);
}

// The log directory removed while the daemon runs: the next line makes it
// again, and the log goes on there; nothing is lost on the way.
TEST(StoredFiles, ARemovedLogDirectoryIsMadeAgain) {
  SiteRun run;
  run.serve(siteConfig(run.site));
  run.log = run.tmp.path() / "logs" / "loadwarden.log";
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_TRUE(waitFor([&] { return contains(readFile(run.log), R"("msg":"Starting...")"); })) << run.diagnostics();

  fs::remove_all(run.log.parent_path());
  EXPECT_TRUE(waitFor([&] { return contains(readFile(run.log), R"("msg":")"); })) << run.diagnostics();
  EXPECT_TRUE(keepsRunning(run)) << run.diagnostics();
  expectWholeLines(run.log);
  EXPECT_FALSE(contains(readFile(run.daemon->errPath()), "write error")) << run.diagnostics();
}

}  // namespace
}  // namespace loadwarden::testing
