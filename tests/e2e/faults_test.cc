// Faults the real daemon must survive: a device that hangs or talks nonsense,
// a backend that answers with monstrous bodies, a broker that dies under a
// request in flight or accepts connections and then says nothing, and a
// SIGTERM in the middle of a cycle. After each, the daemon still controls the
// device that works: a Compleo charger, a real Modbus server on 127.0.0.1,
// whose limit registers it keeps writing.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/amqp/connection.h"
#include "backend/amqprpc/amqprpc.h"
#include "backend/configprovider/configprovider.h"
#include "backend/idtagprovider/idtagprovider.h"
#include "backend/publisher/publisher.h"
#include "core/json/codec.h"
#include "core/json/any.h"
#include "core/records.h"
#include "driver/common/modbus/params.h"
#include "e2e/process.h"
#include "e2e/siterun.h"
#include "log/logger.h"
#include "support/broker.h"
#include "support/files.h"
#include "support/modbusserver.h"
#include "support/registerimages.h"
#include "support/stallproxy.h"

namespace loadwarden::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kExchange = "sitegrid";
constexpr const char* kIdTags = R"({"IdTags":[{"ID":"04A2B3C4D5E6F7","Properties":[]}]})";

// The Compleo's registers: identity, status, currents, and its three float32
// phase limits from 1012 on, which the daemon writes every cycle.
constexpr uint8_t kUnit = 1;
constexpr uint16_t kCompleoLimits = 1012;

void compleoCharging(ModbusServer& s) {
  s.setInput(kUnit, 25, textRegisters("EB0123456", 25));
  s.setInput(kUnit, 200, textRegisters("2.1.4", 25));
  s.setInput(kUnit, 275, textRegisters("C2", 2));
  s.setInput(kUnit, 1006, float32Registers({6.5f, 6.25f, 6.25f}));
  s.setHolding(kUnit, kCompleoLimits, std::vector<uint16_t>(6, 0));
}

size_t limitWrites(const ModbusServer& server) {
  return static_cast<size_t>(
      std::ranges::count_if(server.writes(), [](const ModbusWrite& w) { return w.address == kCompleoLimits; }));
}

// The charger's limits are written in two more cycles from now: the daemon
// still controls it.
bool keepsControlling(const ModbusServer& charger) {
  const size_t before = limitWrites(charger);
  return waitFor([&] { return limitWrites(charger) >= before + 2; });
}

DeviceConfiguration compleo(const driver::modbus::Params& modbus, const std::string& name) {
  return DeviceConfiguration{.DriverType = "COMPLEO",
                             .DriverParams = RawJson{R"({"Modbus":)" + *json::encode(modbus) + "}"},
                             .ParentDeviceId = "grid",
                             .Name = name,
                             .MaxCurrentPhase1 = 16,
                             .MaxCurrentPhase2 = 16,
                             .MaxCurrentPhase3 = 16,
                             .MinCurrentPhase1 = 6,
                             .MinCurrentPhase2 = 6,
                             .MinCurrentPhase3 = 6,
                             .PhaseMapping = {1, 2, 3}};
}

// The grid connection with two Compleo chargers under it: "good", which
// works, and "bad" at the address the fault lives at. Everything happens
// every second.
SiteConfiguration siteConfig(const ModbusServer& good, int badPort) {
  DeviceConfigurationMap devices;
  devices["grid"] = DeviceConfiguration{.DriverType = "BREAKER",
                                        .DriverParams = RawJson{"{}"},
                                        .Name = "Grid connection",
                                        .MaxCurrentPhase1 = 63,
                                        .MaxCurrentPhase2 = 63,
                                        .MaxCurrentPhase3 = 63,
                                        .PhaseMapping = {1, 2, 3}};
  devices["good"] = compleo(good.params(), "Working charger");
  driver::modbus::Params bad = good.params();
  bad.Tcp.Port = badPort;
  devices["bad"] = compleo(bad, "Faulty charger");
  return SiteConfiguration{.DeviceConfigurations = devices,
                           .RootDeviceID = "grid",
                           .AvailableGridCurrent = 189,
                           .Strategy = "EQUAL_DISTRIBUTION",
                           .StrategyParameters = RawJson{R"({"GreenEnergyOnly":false})"},
                           .HeartbeatInterval = 1s,
                           .PollingInterval = 1s,
                           .UpdateInterval = 1s};
}

// A TCP peer on 127.0.0.1 that accepts every connection and then either
// keeps silent (never a byte, the connection held open) or answers whatever
// arrives with bytes that mean nothing.
class HostilePeer {
 public:
  enum class Mode { Silent, Garbage };

  explicit HostilePeer(Mode mode) : mode_(mode) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~HostilePeer() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    thread_.join();
    for (int fd : connections_) close(fd);
    close(listenFd_);
    close(wakeFd_);
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        if (int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          connections_.push_back(fd);
          ++accepted_;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          close(fds[i].fd);
          std::erase(connections_, fds[i].fd);
          continue;
        }
        if (mode_ == Mode::Garbage) {
          static constexpr char kNonsense[] = "\x13\x37garbage, not Modbus\r\n\xff\xfe\x00\x00\x00\x02";
          [[maybe_unused]] auto w = send(fds[i].fd, kNonsense, sizeof kNonsense - 1, MSG_NOSIGNAL);
        }
      }
    }
  }

  const Mode mode_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::vector<int> connections_;  // the thread's own
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The backend of one site: answers its configuration and ID-tag requests with
// bodies the test chooses (or not at all while silent), and records the
// device states the site publishes. Serves again after a lost connection.
class Backend {
 public:
  Backend(std::string url, std::string site, std::string config)
      : url_(std::move(url)), site_(std::move(site)), configReply_(std::move(config)) {
    auto logger = std::make_shared<log::Logger>(std::make_shared<log::StderrSink>(), log::Level::Error);
    auto server = backend::amqprpc::NewServer(url_, logger);
    auto serve = [this, server](std::string key, backend::amqprpc::HandlerFunc handler) {
      threads_.emplace_back([this, server, key, handler] {
        while (!ctx_.done()) {
          (void)server->Handle(ctx_, kExchange, key, handler);
          ctx_.sleepFor(100ms);
        }
      });
    };
    serve(backend::configprovider::kRoutingKey, [this](const Context&, const std::string&, const std::string& body) {
      if (!forThisSite(body)) return backend::amqprpc::Reply{};
      std::lock_guard lock(mu_);
      ++configRequests_;
      if (silent_) return backend::amqprpc::Reply{};
      return backend::amqprpc::Reply{true, configReply_};
    });
    serve(backend::idtagprovider::kRoutingKey, [this](const Context&, const std::string&, const std::string& body) {
      if (!forThisSite(body)) return backend::amqprpc::Reply{};
      return backend::amqprpc::Reply{true, std::string(kIdTags)};
    });
    serve(backend::publisher::kDeviceStateKey, [this](const Context&, const std::string&, const std::string& body) {
      std::lock_guard lock(mu_);
      states_.push_back(body);
      return backend::amqprpc::Reply{};
    });
  }
  ~Backend() {
    cancel_();
    for (auto& t : threads_) t.join();
  }

  // Until both kinds of request are answered and published states arrive:
  // from then on the daemon's messages cannot go astray.
  bool ready() {
    auto logger = std::make_shared<log::Logger>(std::make_shared<log::StderrSink>(), log::Level::Error);
    const std::string request = R"({"SiteId":")" + site_ + "\"}";
    auto answered = [&](const std::string& key) {
      auto client = backend::amqprpc::NewClient(url_, logger);
      if (!client) return false;
      auto [probe, cancel] = withTimeout(Context::background(), 1s);
      const bool ok = (*client)->Call(probe, kExchange, key, request).has_value();
      cancel();
      (void)(*client)->Close();
      return ok;
    };
    auto probeArrives = [&] {
      auto conn = backend::amqp::Connection::Dial(url_);
      if (!conn) return false;
      auto channel = (*conn)->OpenChannel();
      if (!channel || !(*channel)->DeclareExchange(kExchange, "topic", true)) return false;
      (void)(*channel)->Publish(Context::background(), kExchange, backend::publisher::kDeviceStateKey,
                                {.body = "probe-" + site_});
      return waitFor([&] { return statesContaining("probe-" + site_) > 0; }, 1000ms);
    };
    return waitFor([&] {
      return answered(backend::configprovider::kRoutingKey) && answered(backend::idtagprovider::kRoutingKey) &&
             probeArrives();
    });
  }

  void setConfigReply(std::string body) {
    std::lock_guard lock(mu_);
    configReply_ = std::move(body);
  }
  void setSilent(bool silent) {
    std::lock_guard lock(mu_);
    silent_ = silent;
  }
  int configRequests() {
    std::lock_guard lock(mu_);
    return configRequests_;
  }
  size_t statesContaining(const std::string& part) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::ranges::count_if(states_, [&](const std::string& s) { return s.find(part) != std::string::npos; }));
  }

  // Tells the site to pull its configuration; true once the site answered.
  bool trigger(std::chrono::milliseconds patience = kPatience) {
    auto logger = std::make_shared<log::Logger>(std::make_shared<log::StderrSink>(), log::Level::Error);
    return waitFor(
        [&] {
          auto client = backend::amqprpc::NewClient(url_, logger);
          if (!client) return false;
          auto [ctx, cancel] = withTimeout(Context::background(), 1s);
          auto reply =
              (*client)->Call(ctx, kExchange, "tavro.sitegrid.trigger-config-update." + site_, std::string("{}"));
          cancel();
          (void)(*client)->Close();
          return reply && *reply == "{}";
        },
        patience);
  }

 private:
  bool forThisSite(const std::string& body) const { return body.find("\"" + site_ + "\"") != std::string::npos; }

  const std::string url_;
  const std::string site_;
  std::pair<Context, CancelFunc> stop_ = withCancel(Context::background());
  const Context& ctx_ = stop_.first;
  const CancelFunc& cancel_ = stop_.second;
  std::mutex mu_;
  std::string configReply_;
  bool silent_ = false;
  int configRequests_ = 0;
  std::vector<std::string> states_;
  std::vector<std::thread> threads_;
};

// The daemon of one site with its own files, started against url.
struct Daemon {
  TempDir tmp;
  fs::path storage = tmp.path() / "storage";
  fs::path log = tmp.path() / "loadwarden.log";
  std::unique_ptr<Child> child;

  void start(const std::string& url, const std::string& site) {
    fs::create_directories(storage);
    child = std::make_unique<Child>(std::vector<std::string>{kLoadwarden},
                                    EnvChanges{{"SITE_ID", site},
                                               {"AMQP_SERVER_URL", url},
                                               {"STORAGE_BASE_DIR", storage.string()},
                                               {"LOG_FILE_PATH", log.string()},
                                               {"LOG_LEVEL", "DEBUG"}},
                                    tmp.path() / "out", tmp.path() / "err");
  }
  bool logged(const std::string& part) const { return contains(readFile(log), part); }
  size_t countLogged(const std::string& part) const {
    const std::string text = readFile(log);
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  // The highest resident set size the process has had, in kB.
  long peakMemoryKb() const {
    std::istringstream status(readFile("/proc/" + std::to_string(child->pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }
  std::string diagnostics() const {
    return "\n--- " + child->describe() + ", stderr:\n" + readFile(child->errPath()) + "\n--- log:\n" + readFile(log);
  }
  // SIGTERM ends it in order: status 0.
  void stop() {
    child->signal(SIGTERM);
    EXPECT_EQ(child->waitExit(), 0) << diagnostics();
  }
};

// ---- devices ----

struct DeviceFault {
  const char* name;
  HostilePeer::Mode mode;
};

void PrintTo(const DeviceFault& c, std::ostream* os) { *os << c.name; }

class FaultyDevice : public ::testing::TestWithParam<DeviceFault> {};

TEST_P(FaultyDevice, LeavesTheOtherDevicesControlled) {
  ModbusServer good;
  compleoCharging(good);
  HostilePeer bad(GetParam().mode);
  Daemon daemon;  // after the peers: the daemon stops before they go
  const std::string site = uniqueSite();
  const std::string url = sharedBrokerUrl();
  Backend backend(url, site, *json::encode(siteConfig(good, bad.port())));
  ASSERT_TRUE(backend.ready());
  daemon.start(url, site);

  EXPECT_TRUE(waitFor([&] { return bad.accepted() > 0 && daemon.logged(R"("msg":"Error while polling device")"); }))
      << daemon.diagnostics();
  EXPECT_TRUE(daemon.logged(R"("deviceId":"bad")")) << daemon.diagnostics();
  EXPECT_TRUE(keepsControlling(good)) << daemon.diagnostics();
  // The fault is reported to the backend as the device's state.
  EXPECT_TRUE(waitFor([&] { return backend.statesContaining(R"("bad":{"error":)") > 0; })) << daemon.diagnostics();
  daemon.stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyDevice,
                         ::testing::Values(DeviceFault{"AcceptsButNeverAnswers", HostilePeer::Mode::Silent},
                                           DeviceFault{"AnswersGarbage", HostilePeer::Mode::Garbage}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the backend's bodies ----

struct BodyFault {
  const char* name;
  std::function<std::string()> body;
  const char* logged;  // in the line that tells why the pull failed
  bool refusedUnread;  // too large to be read at all
};

void PrintTo(const BodyFault& c, std::ostream* os) { *os << c.name; }

class MonstrousReply : public ::testing::TestWithParam<BodyFault> {};

TEST_P(MonstrousReply, IsRefusedAndTheSiteRunsOn) {
  ModbusServer good;
  ModbusServer other;
  compleoCharging(good);
  compleoCharging(other);
  Daemon daemon;
  const std::string site = uniqueSite();
  const std::string url = sharedBrokerUrl();
  const SiteConfiguration config = siteConfig(good, other.port());
  Backend backend(url, site, *json::encode(config));
  ASSERT_TRUE(backend.ready());
  daemon.start(url, site);
  const auto stored = [&] {
    auto kept = json::decode<SiteConfiguration>(readFile(daemon.storage / "config.json"));
    return kept && *kept == config;
  };
  ASSERT_TRUE(waitFor([&] { return stored() && limitWrites(good) > 0; })) << daemon.diagnostics();

  const std::string body = GetParam().body();
  backend.setConfigReply(body);
  const long memoryBefore = daemon.peakMemoryKb();
  const int requestsBefore = backend.configRequests();
  ASSERT_TRUE(backend.trigger()) << daemon.diagnostics();
  EXPECT_TRUE(waitFor([&] { return daemon.logged(R"("msg":"PullConfig: Failed to get config from backend")"); }))
      << daemon.diagnostics();
  EXPECT_GT(backend.configRequests(), requestsBefore);
  EXPECT_TRUE(daemon.logged(GetParam().logged)) << daemon.diagnostics();

  EXPECT_TRUE(keepsControlling(good)) << daemon.diagnostics();
  EXPECT_TRUE(stored()) << "the configuration kept is the last good one";
  if (GetParam().refusedUnread) {
    // Never held: a body written to memory would have made the daemon's
    // peak grow by at least its size.
    EXPECT_LT(daemon.peakMemoryKb() - memoryBefore, static_cast<long>(body.size() / 1024));
  }
  daemon.stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, MonstrousReply,
                         ::testing::Values(
                             // Valid JSON, well beyond the limit: refused before it is read.
                             BodyFault{"TenMegabytes",
                                       [] { return R"({"Name":")" + std::string(10'000'000, 'x') + "\"}"; },
                                       "reply body of 10000011 bytes exceeds the limit of 8388608 bytes", true},
                             // Small enough to be read, nested far deeper than any record.
                             BodyFault{"DeeplyNested",
                                       [] {
                                         constexpr size_t kDepth = 1'000'000;
                                         return std::string(kDepth, '[') + std::string(kDepth, ']');
                                       },
                                       "JSON decode response: ", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the broker ----

TEST(BrokerKilled, WhileARequestIsInFlight) {
  ModbusServer good;
  ModbusServer other;
  compleoCharging(good);
  compleoCharging(other);
  PrivateBroker broker;
  Daemon daemon;
  const std::string site = uniqueSite();
  Backend backend(broker.url(), site, *json::encode(siteConfig(good, other.port())));
  ASSERT_TRUE(backend.ready());
  daemon.start(broker.url(), site);
  ASSERT_TRUE(waitFor([&] { return limitWrites(good) > 0; })) << daemon.diagnostics();

  // The backend takes the next pull and keeps it waiting.
  backend.setSilent(true);
  const int requestsBefore = backend.configRequests();
  ASSERT_TRUE(backend.trigger()) << daemon.diagnostics();
  ASSERT_TRUE(waitFor([&] { return backend.configRequests() > requestsBefore; })) << daemon.diagnostics();
  broker.Kill();

  // The request ends with its channel, not after its 30 s.
  EXPECT_TRUE(waitFor([&] {
    return daemon.logged(
        R"("msg":"PullConfig: Failed to get config from backend","error":"AMQP RPC request: mismatched correlation ID")");
  })) << daemon.diagnostics();
  EXPECT_TRUE(keepsControlling(good)) << "while the broker is down" << daemon.diagnostics();
  broker.Start();
  EXPECT_TRUE(keepsControlling(good)) << "after the broker is back" << daemon.diagnostics();
  daemon.stop();
}

// A broker that accepts the connection and never says a word: the dial and
// the login each allow it 30 s, but a SIGTERM must not wait for them.
TEST(BrokerSilent, DoesNotHoldUpShutdownDuringStartUp) {
  HostilePeer broker(HostilePeer::Mode::Silent);
  Daemon daemon;
  daemon.start("amqp://guest:guest@127.0.0.1:" + std::to_string(broker.port()) + "/tavro", uniqueSite());
  ASSERT_TRUE(waitFor([&] { return broker.accepted() > 0; })) << daemon.diagnostics();
  // Well into the login, which waits for the broker's greeting.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(daemon.child->running()) << daemon.diagnostics();

  daemon.child->signal(SIGTERM);
  EXPECT_EQ(daemon.child->waitExit(10s), 0) << daemon.diagnostics();
  EXPECT_TRUE(daemon.logged(R"("msg":"Stopped")")) << daemon.diagnostics();
}

// The broker goes silent under a running daemon, its connections open: the
// requests, publications and listeners waiting on it must not hold up a
// SIGTERM for the library's 30 s limits either.
TEST(BrokerSilent, DoesNotHoldUpShutdownWhileRunning) {
  ModbusServer good;
  ModbusServer other;
  compleoCharging(good);
  compleoCharging(other);
  const std::string url = sharedBrokerUrl();
  StallProxy proxy(url);
  Daemon daemon;
  const std::string site = uniqueSite();
  Backend backend(url, site, *json::encode(siteConfig(good, other.port())));
  ASSERT_TRUE(backend.ready());
  daemon.start(proxy.url(), site);
  ASSERT_TRUE(waitFor([&] { return limitWrites(good) > 0; })) << daemon.diagnostics();
  ASSERT_TRUE(backend.trigger()) << "the daemon's listeners are up" << daemon.diagnostics();

  proxy.stall();
  // The trigger never reaches the daemon; its heartbeats and publications
  // now wait on the broker.
  ASSERT_FALSE(backend.trigger(2s));
  EXPECT_TRUE(keepsControlling(good)) << daemon.diagnostics();

  daemon.child->signal(SIGTERM);
  EXPECT_EQ(daemon.child->waitExit(10s), 0) << daemon.diagnostics();
  EXPECT_TRUE(daemon.logged(R"("msg":"Stopped")")) << daemon.diagnostics();
}

// ---- signals ----

// Every line of the log is a whole JSON object, and "Stopped" is the last.
void expectWholeLog(const fs::path& log) {
  std::istringstream lines(readFile(log));
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    using Entry = std::map<std::string, json::Any>;
    EXPECT_TRUE(json::decode<Entry>(line).has_value()) << line;
    last = line;
  }
  EXPECT_TRUE(contains(last, R"("msg":"Stopped")")) << last;
}

TEST(Sigterm, InTheMiddleOfACycle) {
  ModbusServer good;
  ModbusServer slow;
  compleoCharging(good);
  compleoCharging(slow);
  Daemon daemon;
  const std::string site = uniqueSite();
  const std::string url = sharedBrokerUrl();
  const SiteConfiguration config = siteConfig(good, slow.port());
  Backend backend(url, site, *json::encode(config));
  ASSERT_TRUE(backend.ready());
  daemon.start(url, site);
  ASSERT_TRUE(waitFor([&] {
    return limitWrites(good) > 0 && fs::exists(daemon.storage / "config.json") &&
           fs::exists(daemon.storage / "idtags.json");
  })) << daemon.diagnostics();

  // Every read of the slow charger now takes a second and a half: the next
  // cycle that reaches it is in the middle of its polls.
  slow.addFault(ModbusFault::delayed(1500ms).forFunction(4));
  const size_t requests = slow.requests().size();
  ASSERT_TRUE(waitFor([&] { return slow.requests().size() > requests; })) << daemon.diagnostics();
  daemon.stop();

  expectWholeLog(daemon.log);
  auto keptConfig = json::decode<SiteConfiguration>(readFile(daemon.storage / "config.json"));
  EXPECT_TRUE(keptConfig && *keptConfig == config) << readFile(daemon.storage / "config.json");
  EXPECT_TRUE(json::decode<IdTags>(readFile(daemon.storage / "idtags.json")).has_value())
      << readFile(daemon.storage / "idtags.json");
  EXPECT_EQ(listDir(daemon.storage), (std::vector<std::string>{"config.json", "idtags.json"}))
      << "no temporary file left behind";
}

}  // namespace
}  // namespace loadwarden::testing
