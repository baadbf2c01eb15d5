#include "backend/consumer/consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "messaging/mockhandler.h"
#include "messaging/peer.h"
#include "support/http.h"

namespace loadwarden::backend::consumer {
namespace {

using loadwarden::testing::memoryLogger;
using loadwarden::testing::MockHandler;
using loadwarden::testing::Peer;
using loadwarden::testing::sharedBrokerUrl;
using ::testing::_;
using ::testing::Return;

constexpr const char* kZeroMetadata = R"({"Model":"","SerialNumber":"","FirmwareVersion":"","Additional":null})";

// A consumer serving on the shared broker, and a backend peer to talk to it.
struct Running {
  std::shared_ptr<log::MemorySink> sink;
  std::shared_ptr<MockHandler> handler = std::make_shared<::testing::NiceMock<MockHandler>>();
  std::string siteId = "consumer-site-" + std::to_string(getpid());
  std::unique_ptr<Consumer> consumer;
  CancelFunc cancel;
  Peer backend = Peer::connect(sharedBrokerUrl());
  std::string replyQueue;

  // What the handler was asked; it lives as long as the listeners, which may
  // still take a late resend after the test's last step. The handler's
  // behaviour is set before the listeners start and never changed while
  // they run.
  std::atomic<int> pulls{0};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> transactions;  // guarded by mu

  size_t transactionCount() {
    std::lock_guard lock(mu);
    return transactions.size();
  }

  Running() {
    ON_CALL(*handler, PullConfig(_)).WillByDefault([this](const Context&) { ++pulls; });
    ON_CALL(*handler, TransactionStarted(_, _, _))
        .WillByDefault([this](const Context&, const std::string& evse, const std::string& tag) {
          std::lock_guard lock(mu);
          transactions.emplace_back(evse, tag);
          return Result<void>{};
        });
    ON_CALL(*handler, TestDevice(_, _, _)).WillByDefault(Return(fail("no such device")));
    ON_CALL(*handler, TestDevice(_, "dev-ok", _))
        .WillByDefault(Return(DeviceMetadata{.Model = "DEMO", .SerialNumber = "42", .FirmwareVersion = "1.0"}));
    ON_CALL(*handler, TestDevice(_, "dev-bad", _)).WillByDefault(Return(fail("invalid driver name")));
    auto [s, logger] = memoryLogger();
    sink = s;
    consumer = NewConsumer(sharedBrokerUrl(), logger, handler, siteId, std::make_shared<TaskPool>());
    auto [ctx, c] = withCancel(Context::background());
    cancel = c;
    consumer->Run(ctx);
    replyQueue = backend.channel->DeclareQueue({.expiresMs = 30000}).value();
    backend.consumer = backend.channel->Consume(replyQueue).value();
  }
  ~Running() {
    cancel();
    consumer->Wait();
    consumer.reset();  // and its pool, before the counters the pulls write to
  }

  void send(const std::string& key, const std::string& body, const std::string& id = "corr-1") {
    backend.publish("sitegrid", key,
                    {.contentType = "application/json", .correlationId = id, .replyTo = replyQueue, .body = body});
  }

  // Sends until a reply comes: the listener may not be bound yet at first.
  // Every call has its own correlation ID, so that a late reply to an
  // earlier call (a slow machine, a resend) is never taken for this one's.
  std::optional<amqp::Delivery> ask(const std::string& key, const std::string& body) {
    const std::string id = "corr-" + std::to_string(++calls);
    for (int i = 0; i < 40; ++i) {
      send(key, body, id);
      auto [ctx, c] = withTimeout(Context::background(), std::chrono::milliseconds(500));
      for (;;) {
        auto d = backend.consumer->Next(ctx);
        if (!d) break;
        if (Peer::ended(*d)) {
          ADD_FAILURE() << "the backend peer's consumer ended";
          return std::nullopt;
        }
        if (d->correlationId == id) return *d;
      }
      c();
    }
    ADD_FAILURE() << "no reply on " << key << "; the consumer's log:\n" << sink->text();
    return std::nullopt;
  }
  int calls = 0;
};

TEST(Consumer, AnswersTheBackendAndSurvivesBadMessages) {
  Running r;
  const std::string triggerKey = "tavro.sitegrid.trigger-config-update." + r.siteId;
  const std::string transactionKey = "tavro.sitegrid.transaction-started." + r.siteId;
  const std::string testKey = "tavro.sitegrid.test-device";

  {
    SCOPED_TRACE("a trigger with any body starts a pull and is answered with {}");
    for (const std::string body : {"", "garbage", R"({"x":1})"}) {
      const int before = r.pulls.load();
      auto reply = r.ask(triggerKey, body);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "{}");
      EXPECT_EQ(reply->correlationId, "corr-" + std::to_string(r.calls));
      for (int i = 0; i < 400 && r.pulls.load() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_GT(r.pulls.load(), before);
    }
  }

  {
    SCOPED_TRACE("a transaction is handed over and not answered");
    for (int i = 0; i < 40 && r.transactionCount() == 0; ++i) {
      r.send(transactionKey, R"({"evsecontrollerid":"evse-1","IdTag":"tag-1"})");
      for (int j = 0; j < 25 && r.transactionCount() == 0; ++j) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ASSERT_GE(r.transactionCount(), 1u);
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.transactions.front(), std::make_pair(std::string("evse-1"), std::string("tag-1")));
  }

  {
    SCOPED_TRACE("bad transaction bodies are logged and dropped");
    const std::vector<std::string> bad = {"", "not json", "[]", R"({"EvseControllerId":5})", "{\"IdTag\":\"x\"",
                                          std::string(3 << 20, '[')};
    for (const auto& body : bad) r.send(transactionKey, body);
    EXPECT_TRUE(r.backend.quietFor(std::chrono::milliseconds(500)));  // no reply to any of them
    auto logged = [&] {
      size_t n = 0;
      for (const auto& line : r.sink->lines()) n += line.find(R"("msg":"handleTransactionStarted")") != std::string::npos;
      return n;
    };
    for (int i = 0; i < 250 && logged() < bad.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(logged(), bad.size());
    std::lock_guard lock(r.mu);
    for (const auto& call : r.transactions) {  // only resends of the good one reached the handler
      EXPECT_EQ(call, std::make_pair(std::string("evse-1"), std::string("tag-1")));
    }
  }

  {
    SCOPED_TRACE("device tests");
    struct Case {
      std::string body;
      std::string reply;
    };
    const std::string invalid = R"({"Ok":false,"ErrorMessage":"invalid JSON","Metadata":)" + std::string(kZeroMetadata) + "}";
    const std::vector<Case> cases = {
        {"not json", invalid},
        {"", invalid},
        {R"({"ID":1})", invalid},
        {R"({"ID":"dev-ok","Config":[]})", invalid},
        {"[" + std::string(3 << 20, '1'), invalid},
        {R"({"ID":"dev-bad","Config":{"DriverType":"NOPE"}})",
         R"({"Ok":false,"ErrorMessage":"invalid driver name","Metadata":)" + std::string(kZeroMetadata) + "}"},
        {R"({"id":"dev-ok","config":{"DriverType":"DEMO"}})",
         R"({"Ok":true,"ErrorMessage":"","Metadata":{"Model":"DEMO","SerialNumber":"42","FirmwareVersion":"1.0","Additional":null}})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body.substr(0, 60));
      auto reply = r.ask(testKey, c.body);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, c.reply);
      EXPECT_EQ(reply->contentType, "application/json");
    }
  }

  {
    SCOPED_TRACE("still serving after all that");
    auto reply = r.ask(triggerKey, "{}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "{}");
  }
  EXPECT_EQ(r.sink->text().find(R"("msg":"consumeTriggerConfigUpdate")"), std::string::npos) << r.sink->text();
  EXPECT_EQ(r.sink->text().find(R"("msg":"consumeDeviceTestRequest")"), std::string::npos);
}

TEST(Consumer, BrokerDownPausesGrowToTwoMinutes) {
  ManualClock clock;
  ScopedClock scoped(clock);
  auto [sink, logger] = memoryLogger();
  const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(loadwarden::testing::freePort()) + "/tavro";
  constexpr int kRounds = 10;
  std::mutex mu;
  std::map<std::thread::id, int> rounds;
  std::atomic<int> finished{0};
  // Each listener's sleep moves the clock by its pause, then, after ten
  // rounds, waits for the end.
  auto sleep = [&](const Context& ctx, Duration pause) {
    int n;
    {
      std::lock_guard lock(mu);
      n = ++rounds[std::this_thread::get_id()];
    }
    if (n >= kRounds) {
      if (n == kRounds) ++finished;
      ctx.sleepFor(std::chrono::hours(1));
      return;
    }
    clock.advance(pause + std::chrono::milliseconds(1));
  };
  auto handler = std::make_shared<::testing::NiceMock<MockHandler>>();
  Consumer consumer(amqprpc::NewServer(url, logger), logger, handler, "site-x", std::make_shared<TaskPool>(), sleep);
  clock.advance(std::chrono::milliseconds(1));  // the back-offs were made "now"
  auto [ctx, cancel] = withCancel(Context::background());
  consumer.Run(ctx);
  for (int i = 0; i < 1000 && finished.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(finished.load(), 3);
  cancel();
  consumer.Wait();

  const std::vector<std::string> pauses = {"15s", "30s", "45s", "1m0s", "1m15s", "1m30s", "1m45s", "2m0s", "2m0s", "2m0s"};
  for (const std::string prefix :
       {"pausing consumeTriggerConfigUpdate for ", "pausing startTransactionBackoff for ",
        "pausing consumeDeviceTestRequest for "}) {
    SCOPED_TRACE(prefix);
    std::vector<std::string> seen;
    for (const auto& line : sink->lines()) {
      auto at = line.find(R"("msg":")" + prefix);
      if (at == std::string::npos) continue;
      EXPECT_NE(line.find(R"({"level":"warn")"), std::string::npos);
      auto from = at + 7 + prefix.size();
      seen.push_back(line.substr(from, line.find('"', from) - from));
    }
    ASSERT_GE(seen.size(), pauses.size());
    seen.resize(pauses.size());
    EXPECT_EQ(seen, pauses);
  }
  for (const std::string message : {"consumeTriggerConfigUpdate", "consumeTransactionStarted", "consumeDeviceTestRequest"}) {
    auto line = sink->findMessage(message);
    ASSERT_TRUE(line) << message;
    EXPECT_NE(line->find(R"({"level":"error")"), std::string::npos);
    EXPECT_NE(line->find(R"("error":"dial: dial tcp 127.0.0.1:)"), std::string::npos) << *line;
  }
}

}  // namespace
}  // namespace loadwarden::backend::consumer
