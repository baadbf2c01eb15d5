#include "backend/publisher/publisher.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/clock.h"
#include "core/json/codec.h"
#include "messaging/peer.h"
#include "support/http.h"

namespace loadwarden::backend::publisher {
namespace {

using loadwarden::testing::memoryLogger;
using loadwarden::testing::Peer;
using loadwarden::testing::sharedBrokerUrl;

Backoff startBackoff() {
  Backoff b(std::chrono::minutes(2), 15);
  b.Reset();
  return b;
}

std::string unreachableUrl() {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(loadwarden::testing::freePort()) + "/tavro";
}

TEST(Publisher, MessagesCarryTheirRoutingKeysAndBodies) {
  // Other tests publish on the shared broker too: this one's messages carry a mark.
  const std::string mark = "pub" + std::to_string(getpid());
  Peer backend = Peer::bind(sharedBrokerUrl(), "sitegrid", "tavro.sitegrid.#");
  auto [sink, logger] = memoryLogger();
  Publisher publisher(logger, sharedBrokerUrl(), Backoff(std::chrono::minutes(2), 15));
  const Context ctx;

  service::DeviceStates states;
  states[mark + "b"].Error = "down";
  states[mark + "a"].RequestedCurrent = 16;
  ASSERT_TRUE(publisher.PublishDeviceState(ctx, states).has_value());
  ASSERT_TRUE(publisher.PublishDeviceMetadata(ctx, {{mark, DeviceMetadata{.Model = "X"}}}).has_value());
  // Half a second past a full minute, UTC.
  Heartbeat heartbeat{.ProjectID = mark, .Timestamp = Timestamp::fromUnix(1'797'292'980, 500'000'000)};
  ASSERT_TRUE(publisher.PublishHeartbeat(ctx, heartbeat).has_value());

  struct Expected {
    std::string key;
    std::string body;
  };
  const std::vector<Expected> expected = {
      {"tavro.sitegrid.device-state-update",
       R"({")" + mark + R"(a":{"requestedCurrent":16},")" + mark + R"(b":{"error":"down"}})"},
      {"tavro.sitegrid.device-metadata-update",
       R"({")" + mark + R"(":{"Model":"X","SerialNumber":"","FirmwareVersion":"","Additional":null}})"},
      {"tavro.sitegrid.heartbeat", R"({"ProjectID":")" + mark + R"(","Timestamp":"2026-12-15T00:03:00.5Z"})"},
  };
  for (const auto& e : expected) {
    std::optional<amqp::Delivery> d;
    while ((d = backend.next()) && d->body.find(mark) == std::string::npos) {
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->routingKey, e.key);
    EXPECT_EQ(d->contentType, "application/json");
    EXPECT_EQ(d->correlationId, "");
    EXPECT_EQ(d->replyTo, "");
    EXPECT_EQ(d->body, e.body) << e.key;
  }
}

TEST(Publisher, AnEmptyStateMapIsAnEmptyObject) {
  auto [sink, logger] = memoryLogger();
  Publisher publisher(logger, sharedBrokerUrl(), Backoff(std::chrono::minutes(2), 15));
  EXPECT_EQ(json::encode(service::DeviceStates{}).value(), "{}");
  EXPECT_TRUE(publisher.PublishDeviceState(Context(), {}).has_value());
}

TEST(Publisher, PausesGrowAfterFailuresUpToTwoMinutes) {
  ManualClock clock;
  ScopedClock scoped(clock);
  auto [sink, logger] = memoryLogger();
  const std::string url = unreachableUrl();
  Publisher publisher(logger, url, startBackoff());
  const Context ctx;
  clock.advance(std::chrono::milliseconds(1));

  auto first = publisher.PublishHeartbeat(ctx, {});
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with("dial: dial tcp 127.0.0.1:")) << first.error().message();
  EXPECT_TRUE(first.error().message().ends_with(": connection refused"));

  // After n failures the pause is min(n × 15 s, 2 min); inside it nothing is tried.
  for (int failures = 1; failures <= 10; ++failures) {
    const auto pause = std::chrono::seconds(std::min(failures * 15, 120));
    clock.advance(pause - std::chrono::milliseconds(1));
    auto held = publisher.PublishDeviceState(ctx, {});
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(is(held.error(), service::ErrBackoff)) << failures << ": " << held.error().message();
    EXPECT_EQ(held.error().message(), "backoff");
    clock.advance(std::chrono::milliseconds(2));
    auto tried = publisher.PublishDeviceMetadata(ctx, {});
    ASSERT_FALSE(tried.has_value());
    EXPECT_TRUE(tried.error().message().starts_with("dial: ")) << failures << ": " << tried.error().message();
  }
}

TEST(Publisher, OneSuccessClearsThePauseForEveryKind) {
  ManualClock clock;
  ScopedClock scoped(clock);
  auto [sink, logger] = memoryLogger();
  Publisher publisher(logger, sharedBrokerUrl(), startBackoff());
  const Context ctx;
  clock.advance(std::chrono::milliseconds(1));

  // A state that cannot be written as JSON fails after the connection is up.
  service::DeviceStates bad;
  bad["x"].RequestedCurrent = std::nan("");
  auto failed = publisher.PublishDeviceState(ctx, bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("marshal JSON: ")) << failed.error().message();
  EXPECT_TRUE(is(publisher.PublishDeviceState(ctx, {}).error(), service::ErrBackoff));

  clock.advance(std::chrono::seconds(16));
  ASSERT_TRUE(publisher.PublishHeartbeat(ctx, {}).has_value());
  // No pause any more: the next state goes out.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(publisher.PublishDeviceState(ctx, {}).has_value());
}

TEST(Publisher, ConcurrentPublishesAllArrive) {
  Peer backend = Peer::bind(sharedBrokerUrl(), "sitegrid", "tavro.sitegrid.heartbeat");
  auto [sink, logger] = memoryLogger();
  Publisher publisher(logger, sharedBrokerUrl(), Backoff(std::chrono::minutes(2), 15));
  const std::string project = "concurrent-" + std::to_string(getpid());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(publisher.PublishHeartbeat(Context(), {.ProjectID = project}));
    });
  }
  for (auto& t : threads) t.join();
  int mine = 0;  // other tests' heartbeats may come in between
  while (mine < 100) {
    auto d = backend.next();
    if (!d) break;
    if (d->body.find(project) != std::string::npos) ++mine;
  }
  EXPECT_EQ(mine, 100);
  EXPECT_EQ(sink->text().find("Error while closing AMQP channel"), std::string::npos);
}

}  // namespace
}  // namespace loadwarden::backend::publisher
