// The broker goes away and comes back under a running site: requests,
// publishing and the three listeners must all recover, and nothing crashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/amqprpc/amqprpc.h"
#include "backend/configprovider/configprovider.h"
#include "backend/configstorage/configstorage.h"
#include "backend/consumer/consumer.h"
#include "backend/idtagprovider/idtagprovider.h"
#include "backend/idtagstorage/idtagstorage.h"
#include "backend/publisher/publisher.h"
#include "core/clock.h"
#include "messaging/mockhandler.h"
#include "messaging/peer.h"
#include "service/service.h"
#include "support/files.h"

namespace loadwarden::backend {
namespace {

using loadwarden::testing::memoryLogger;
using loadwarden::testing::Peer;
using loadwarden::testing::PrivateBroker;

constexpr const char* kSite = "restart-site";
constexpr const char* kConfig = R"({
  "DeviceConfigurations": {
    "grid": {"DriverType": "BREAKER", "MaxCurrentPhase1": 63, "MaxCurrentPhase2": 63, "MaxCurrentPhase3": 63,
             "PhaseMapping": {"L1": 1, "L2": 2, "L3": 3}},
    "charger": {"DriverType": "DEMO", "ParentDeviceId": "grid", "MaxCurrentPhase1": 16, "MaxCurrentPhase2": 16,
                "MaxCurrentPhase3": 16, "PhaseMapping": {"L1": 1, "L2": 2, "L3": 3}}
  },
  "RootDeviceID": "grid", "Strategy": "DEMO",
  "HeartbeatInterval": 200000000, "PollingInterval": 200000000, "UpdateInterval": 200000000
})";

// The backend's side: answers configuration and ID-tag requests for as long
// as ctx runs, serving again after every lost connection.
class Backend {
 public:
  Backend(const std::string& url, const Context& ctx) {
    auto [sink, logger] = memoryLogger();
    auto serve = [url, ctx, logger](std::string key, std::string body) {
      return std::thread([=] {
        auto server = amqprpc::NewServer(url, logger);
        while (!ctx.done()) {
          server->Handle(ctx, "sitegrid", key, [&](auto&&...) { return amqprpc::Reply{true, body}; });
          ctx.sleepFor(std::chrono::milliseconds(50));
        }
      });
    };
    threads_.push_back(serve("tavro.sitegrid.get-site-configuration", kConfig));
    threads_.push_back(serve("tavro.sitegrid.get-id-tags", R"({"IdTags":[{"ID":"tag-1"}]})"));
  }
  ~Backend() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
};

// Asks for a configuration update until the site answers.
bool triggerAnswered(const std::string& url) {
  Peer asker = Peer::connect(url);
  if (!asker.channel) return false;
  auto queue = asker.channel->DeclareQueue({.expiresMs = 30000});
  if (!queue) return false;
  asker.consumer = asker.channel->Consume(*queue).value();
  for (int i = 0; i < 120; ++i) {
    asker.publish("sitegrid", std::string("tavro.sitegrid.trigger-config-update.") + kSite,
                  {.contentType = "application/json", .correlationId = "t", .replyTo = *queue, .body = "{}"});
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(250));
    auto reply = asker.consumer->Next(ctx);
    cancel();
    if (reply && reply->body == "{}") return true;
  }
  return false;
}

// Waits for a heartbeat of this site to arrive; the clock is moved on so that
// a publisher pausing after failures tries again.
bool heartbeatArrives(const std::string& url, ManualClock& clock) {
  Peer listener = Peer::bind(url, "sitegrid", "tavro.sitegrid.heartbeat");
  for (int i = 0; i < 60; ++i) {
    clock.advance(std::chrono::seconds(5));
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(250));
    auto d = listener.consumer->Next(ctx);
    cancel();
    if (d && d->body.find(std::string(R"("ProjectID":")") + kSite) != std::string::npos) return true;
  }
  return false;
}

TEST(BrokerRestart, TheSiteRecoversFromStopsAndCrashes) {
  PrivateBroker broker;
  ManualClock clock(Now());
  ScopedClock scoped(clock);
  auto [sink, logger] = memoryLogger();
  loadwarden::testing::TempDir dir;
  auto [ctx, cancel] = withCancel(Context::background());
  Backend backend(broker.url(), ctx);

  auto client = amqprpc::NewClient(broker.url(), logger).value();
  // The backend's queues are bound when it answers.
  configprovider::Provider config(logger, client);
  for (int i = 0; i < 100; ++i) {
    auto [c, stop] = withTimeout(Context::background(), std::chrono::milliseconds(200));
    bool answered = config.GetConfig(c, kSite).has_value();
    stop();
    if (answered) break;
  }
  auto publisher = std::make_shared<publisher::Publisher>(logger, broker.url(), Backoff(std::chrono::minutes(2), 15));
  auto idTags = std::make_shared<idtagprovider::Provider>(logger, client);
  auto env = service::DefaultEnvironment();
  auto service = service::NewService(ctx, kSite, logger,
                                     {.configProvider = std::make_shared<configprovider::Provider>(logger, client),
                                      .configStorage = std::make_shared<configstorage::Storage>(logger, dir.path()),
                                      .publisher = publisher,
                                      .idTagProvider = idTags,
                                      .idTagStorage = std::make_shared<idtagstorage::Storage>(logger, dir.path())},
                                     env);
  ASSERT_TRUE(service.has_value()) << service.error().message();
  EXPECT_TRUE(sink->findMessage("Got config from server")) << sink->text();
  std::thread loop([&] { (*service)->Run(ctx); });

  // The listeners' pauses move the manual clock instead of taking real time.
  auto sleep = [&](const Context& c, Duration pause) {
    clock.advance(pause + std::chrono::milliseconds(1));
    c.sleepFor(std::chrono::milliseconds(20));
  };
  consumer::Consumer consumer(amqprpc::NewServer(broker.url(), logger), logger, *service, kSite, env.pool, sleep);
  consumer.Run(ctx);

  ASSERT_TRUE(triggerAnswered(broker.url()));
  ASSERT_TRUE(heartbeatArrives(broker.url(), clock));

  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "after a crash" : "after an orderly stop");
    crash ? broker.Kill() : broker.Stop();

    // With the broker gone, requests fail at once with the dial error.
    Result<IdTags> tags = IdTags{};
    for (int i = 0; i < 100; ++i) {
      tags = idTags->GetIdTags(Context(), kSite);
      if (!tags && tags.error().message().find("get connection: dial: ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(tags.has_value());
    EXPECT_EQ(tags.error().message(), "AMQP RPC request: get channel: get connection: dial: dial tcp 127.0.0.1:" +
                                          std::to_string(broker.port()) + ": connection refused");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the listeners notice and pause

    broker.Start();
    EXPECT_TRUE(triggerAnswered(broker.url()));
    EXPECT_TRUE(heartbeatArrives(broker.url(), clock));
    auto again = idTags->GetIdTags(Context(), kSite);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->size(), 1u);
  }

  // Each request's reply queue goes when the request ends: what is left are
  // the queues of the three listeners, the backend's two and perhaps a
  // test peer's on its way out.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(idTags->GetIdTags(Context(), kSite).has_value());
  size_t queues = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string listed = broker.ctl({"list_queues", "-q", "-p", "tavro", "name"});
    queues = 0;
    for (size_t at = listed.find("amq.gen-"); at != std::string::npos; at = listed.find("amq.gen-", at + 1)) ++queues;
    if (queues <= 6) break;
  }
  EXPECT_LE(queues, 6u);

  cancel();
  loop.join();
  consumer.Wait();
  // Every listener lost its connection and said so.
  for (const std::string message :
       {"consumeTriggerConfigUpdate", "consumeTransactionStarted", "consumeDeviceTestRequest"}) {
    EXPECT_TRUE(sink->findMessage(message)) << message;
  }
  EXPECT_NE(sink->text().find(R"("error":"empty routing key")"), std::string::npos);
}

}  // namespace
}  // namespace loadwarden::backend
