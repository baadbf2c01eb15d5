// The loadwarden program as an installer runs it: the real binary against the
// shared broker, with backendsim as its backend, observed only from outside
// (files, the broker, HTTP, exit status and standard error).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "backend/consumer/consumer.h"
#include "backend/publisher/publisher.h"
#include "core/json/codec.h"
#include "core/records.h"
#include "e2e/process.h"
#include "e2e/siterun.h"
#include "support/broker.h"
#include "support/files.h"
#include "support/http.h"
#include "support/print.h"

namespace loadwarden::testing {
namespace {

namespace fs = std::filesystem;

// Runs the daemon and backendsim as real child processes, through one long site scenario and a set
// of start-up failures. The scenario is a single test because its steps lean on each other: the
// configuration is served before the start, later steps read the files, captured messages and log
// the running daemon leaves, and SIGTERM comes last. Effects arrive asynchronously, so most checks
// poll with waitFor and read their source afresh on each attempt. The start-up cases share one
// parameterised body that starts a Child directly and waits for its exit.
constexpr int kMetricsPort = 2112;
// Compared as text with re-encoded metadata, so member order and the lack of spaces matter.
constexpr const char* kDemoMetadata =
    R"({"Model":"demo","SerialNumber":"1234","FirmwareVersion":"1.0","Additional":{"foo":"bar"}})";

// The demo site, faster: everything happens every second. The site id in the
// device names makes this daemon's gauges recognisable.
SiteConfiguration siteConfig(const std::string& site) {
  // ASSERT_ macros need a void function, so this one records the failure with EXPECT_ and leaves
  // by itself with an empty configuration.
  auto config = json::decode<SiteConfiguration>(readFile(kDemoDir / "config.json"));
  EXPECT_TRUE(config.has_value()) << config.error().message();
  if (!config) return {};
  config->PollingInterval = config->UpdateInterval = config->HeartbeatInterval = std::chrono::seconds(1);
  for (auto& [id, device] : *config->DeviceConfigurations) device.Name += " at " + site;
  // What the daemon gets is the record as sent: raw members without spaces.
  return *json::decode<SiteConfiguration>(*json::encode(*config));
}

// The backend's file is a list, while the daemon's stored file is compared as a map keyed by ID.
// Of two entries with the same ID, the later one wins.
IdTags demoIdTags() {
  auto list = json::decode<std::vector<IdTag>>(readFile(kDemoDir / "idtags.json"));
  EXPECT_TRUE(list.has_value());
  IdTags tags;
  if (list) {
    for (const auto& tag : *list) tags[tag.ID] = tag;
  }
  return tags;
}

// Compares decoded values, not file text. Contents that do not decode, such as a half-written
// file, count as no match, so a surrounding waitFor simply tries again.
template <class T>
bool fileHolds(const fs::path& path, const T& expected) {
  auto stored = json::decode<T>(readFile(path));
  return stored && *stored == expected;
}

// Skips trailing newlines first: "a\nb\n\n" has end 2 and start 1, which gives "b". Without an
// earlier newline the text is taken from 0; empty text or newlines alone give "".
std::string lastLine(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(Loadwarden, RunsASiteWithTheSimulatedBackend) {
  SiteRun run;
  SiteConfiguration config = siteConfig(run.site);
  run.serve(config);
  // A fatal assertion inside start() only leaves start(); the wrapper ends this test too, before
  // later steps use run.daemon.
  ASSERT_NO_FATAL_FAILURE(run.start());

  {
    SCOPED_TRACE("the configuration and ID tags from the backend are kept locally");
    EXPECT_TRUE(waitFor([&] { return fileHolds(run.storage / "config.json", config); }))
        << readFile(run.storage / "config.json") << run.diagnostics();
    EXPECT_TRUE(waitFor([&] { return fileHolds(run.storage / "idtags.json", demoIdTags()); }))
        << readFile(run.storage / "idtags.json");
  }
  {
    SCOPED_TRACE("states, metadata and heartbeats reach the backend under their routing keys");
    // Every device is reported, and the demo chargers with a reading.
    EXPECT_TRUE(waitFor([&] {
      // One matching message is enough, so early ones without a reading do no harm, but all
      // conditions must hold within the same message.
      for (const auto& body : published(run.simOut, backend::publisher::kDeviceStateKey)) {
        auto states = json::decode<std::map<std::string, DeviceState>>(body);
        if (states && states->size() == config.DeviceConfigurations->size() &&
            states->contains("charger-1") && (*states)["charger-1"].PowerReading) {
          return true;
        }
      }
      return false;
    })) << readFile(run.simOut) << run.diagnostics();
    EXPECT_TRUE(waitFor([&] {
      for (const auto& body : published(run.simOut, backend::publisher::kDeviceMetadataKey)) {
        auto metadata = json::decode<std::map<std::string, DeviceMetadata>>(body);
        // contains() has to come before operator[], which would insert a default entry; for "grid"
        // that entry would equal DeviceMetadata{} and pass although nothing was reported.
        if (metadata && metadata->contains("charger-1") && json::encode((*metadata)["charger-1"]).value_or("") == kDemoMetadata &&
            metadata->contains("grid") && (*metadata)["grid"] == DeviceMetadata{}) {
          return true;
        }
      }
      return false;
    })) << readFile(run.simOut);
    EXPECT_TRUE(waitFor([&] {
      for (const auto& body : published(run.simOut, backend::publisher::kHeartbeatKey)) {
        auto heartbeat = json::decode<Heartbeat>(body);
        if (heartbeat && heartbeat->ProjectID == run.site) return true;
      }
      return false;
    })) << readFile(run.simOut);
  }
  {
    SCOPED_TRACE("the metrics endpoint serves this site's gauges");
    // Declared outside the lambda so that a failure shows the last answer received.
    std::string response;
    EXPECT_TRUE(waitFor([&] {
      response = request(kMetricsPort, "GET", "/metrics").value_or("");
      return response.starts_with("HTTP/1.1 200") && contains(response, "# TYPE device_state gauge") &&
             contains(response, "name=\"Demo charger 1 at " + run.site + "\"");
    })) << response;
  }
  {
    SCOPED_TRACE("a peer that hangs up while the daemon writes is no signal that ends it");
    // SigIgn in /proc is the hexadecimal mask of ignored signals, bit n - 1 for signal n.
    std::istringstream status(readFile("/proc/" + std::to_string(run.daemon->pid()) + "/status"));
    std::string line;
    while (std::getline(status, line) && !line.starts_with("SigIgn:")) {
    }
    // 7 is the length of "SigIgn:", so the search starts at the blanks before the mask. Child sets
    // SIGPIPE to its default before exec, so the bit is not inherited from the test process.
    const uint64_t ignored = std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
    // SIGPIPE is 13 on Linux, hence bit 12, mask 0x1000.
    EXPECT_TRUE(ignored & (uint64_t{1} << (SIGPIPE - 1))) << line;
  }
  {
    SCOPED_TRACE("a trigger makes the daemon fetch the edited configuration");
    DeviceConfiguration added = config.DeviceConfigurations->at("charger-1");
    added.Name = "Added charger at " + run.site;
    (*config.DeviceConfigurations)["charger-4"] = added;
    // Has to precede the trigger, or the daemon could fetch the configuration without charger-4.
    run.serve(config);
    const auto [code, out] = run.backendsim("trigger", {"--site", run.site});
    EXPECT_EQ(code, 0) << run.diagnostics();
    EXPECT_EQ(out, "{}\n");
    EXPECT_TRUE(waitFor([&] { return fileHolds(run.storage / "config.json", config); }))
        << readFile(run.storage / "config.json");
    EXPECT_TRUE(waitFor([&] {
      const auto bodies = published(run.simOut, backend::publisher::kDeviceStateKey);
      // Looks at the newest message only; the empty check guards back(). The text match also
      // requires powerReading to be the first member of charger-4.
      return !bodies.empty() && contains(bodies.back(), "\"charger-4\":{\"powerReading\"");
    })) << readFile(run.simOut);
  }
  {
    SCOPED_TRACE("a transaction report reaches the service");
    const std::string evse = "evse-" + run.site;
    const auto [code, out] = run.backendsim("transaction", {"--site", run.site, "--evse", evse, "--tag", "04A2B3C4D5E6F7"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(waitFor([&] {
      // The closing quote is appended so that a longer id beginning with the same text does not
      // match.
      return contains(readFile(run.log), R"("msg":"TransactionStarted","evseControllerId":")" + evse + "\"");
    })) << readFile(run.log);
  }
  {
    SCOPED_TRACE("a device test is answered with the demo driver's metadata");
    // Every site on the broker receives device tests and the first answer
    // counts, so another program's answer is tried again.
    std::string out;
    EXPECT_TRUE(waitFor([&] {
      int code = 0;
      // Assigns to the outer out, so a failure prints the answer of the last attempt.
      std::tie(code, out) = run.backendsim("test-device", {"--id", "probe-" + run.site});
      auto response = json::decode<backend::consumer::TestDeviceResponse>(out);
      return code == 0 && response && response->Ok &&
             json::encode(response->Metadata).value_or("") == kDemoMetadata;
    })) << out << run.diagnostics();
  }
  {
    SCOPED_TRACE("SIGTERM stops the daemon cleanly");
    run.daemon->signal(SIGTERM);
    // waitExit gives nullopt when a signal ended the process, so 0 means the daemon handled
    // SIGTERM and exited by itself.
    EXPECT_EQ(run.daemon->waitExit(), 0) << run.daemon->describe() << run.diagnostics();
    // Read after the exit, when the log is complete: nothing may be logged after "Stopped".
    EXPECT_TRUE(contains(lastLine(readFile(run.log)), R"("msg":"Stopped")")) << readFile(run.log);
  }
}

// Start-up failures end the process at once with status 2 and one line on
// standard error; the log was opened first and says "Starting...". Neither
// place may show the broker's password.
struct StartFailure {
  const char* name;
  bool brokerReachable;
  // Handed to Child as it is: nullopt removes an inherited SITE_ID, while "" sets it to an empty
  // value. Both must lead to the same message.
  std::optional<std::string> siteId;
  // The expected beginning of standard error. The SITE_ID messages include the newline and so fix
  // the whole first line; the broker message leaves the rest open.
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// object's bytes.
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class LoadwardenStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(LoadwardenStartFailure, ExitsWithStatus2AndAMessage) {
  const StartFailure& c = GetParam();
  TempDir tmp;
  std::string url = sharedBrokerUrl();
  std::string password = "guest";
  if (!c.brokerReachable) {
    // Differs from the user name in the URL, so a message that shows only the user does not count
    // as showing the password.
    password = "e2e-secret-" + std::to_string(::getpid());
    url = "amqp://guest:" + password + "@127.0.0.1:" + std::to_string(freePort()) + "/tavro";
  }
  const fs::path log = tmp.path() / "loadwarden.log";
  // The DEBUG level makes the log as talkative as this test can ask for, which widens the password
  // check below.
  Child daemon({kLoadwarden},
               {{"SITE_ID", c.siteId},
                {"AMQP_SERVER_URL", url},
                {"STORAGE_BASE_DIR", tmp.path().string()},
                {"LOG_FILE_PATH", log.string()},
                {"LOG_LEVEL", "DEBUG"}},
               tmp.path() / "out", tmp.path() / "err");

  // A daemon still running when the wait ends yields nullopt, which also fails this comparison.
  EXPECT_EQ(daemon.waitExit(), 2) << daemon.describe();
  const std::string err = readFile(daemon.errPath());
  EXPECT_TRUE(err.starts_with(c.message)) << err;
  EXPECT_TRUE(contains(readFile(log), R"("msg":"Starting...")")) << readFile(log);
  EXPECT_FALSE(contains(err, password)) << err;
  EXPECT_FALSE(contains(readFile(log), password)) << readFile(log);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Situations, LoadwardenStartFailure,
    ::testing::Values(StartFailure{"SiteIdUnset", true, std::nullopt, "environment variable SITE_ID must be set\n"},
                      StartFailure{"SiteIdEmpty", true, "", "environment variable SITE_ID must be set\n"},
                      StartFailure{"BrokerUnreachable", false, "e2e-unreachable", "create AMQP client: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace loadwarden::testing
