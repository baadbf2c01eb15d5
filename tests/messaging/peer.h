// A bare AMQP peer for the messaging tests: it binds a queue of its own and
// sees messages exactly as the broker delivers them, and it can send anything,
// including what a well-behaved backend never would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backend/amqp/connection.h"
#include "core/context.h"
#include "log/logger.h"
#include "log/memorysink.h"
#include "support/broker.h"

namespace loadwarden::testing {

struct Peer {
  std::shared_ptr<backend::amqp::Connection> conn;
  std::shared_ptr<backend::amqp::Channel> channel;
  std::shared_ptr<backend::amqp::Consumer> consumer;

  // Connected, with nothing bound yet.
  static Peer connect(const std::string& url) {
    Peer p;
    auto conn = backend::amqp::Connection::Dial(url);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
    if (!conn) return p;
    p.conn = *conn;
    auto channel = p.conn->OpenChannel();
    EXPECT_TRUE(channel.has_value());
    if (channel) p.channel = *channel;
    // Publishing to an exchange that does not exist yet (a fresh broker) would
    // make the broker close this channel.
    if (p.channel) {
      EXPECT_TRUE(p.channel->DeclareExchange("sitegrid", "topic", true).has_value());
    }
    return p;
  }

  // Receives what is published on exchange (a durable topic exchange) under routingKey.
  static Peer bind(const std::string& url, const std::string& exchange, const std::string& routingKey) {
    Peer p = connect(url);
    if (!p.channel) return p;
    EXPECT_TRUE(p.channel->DeclareExchange(exchange, "topic", true).has_value());
    auto queue = p.channel->DeclareQueue({.expiresMs = 30000});
    EXPECT_TRUE(queue.has_value());
    EXPECT_TRUE(p.channel->BindQueue(*queue, routingKey, exchange).has_value());
    auto consumer = p.channel->Consume(*queue);
    EXPECT_TRUE(consumer.has_value());
    if (consumer) p.consumer = *consumer;
    return p;
  }

  // The next message; nullopt (and a test failure) when none comes in time.
  std::optional<backend::amqp::Delivery> next(Duration timeout = std::chrono::seconds(10)) {
    auto [ctx, cancel] = withTimeout(Context::background(), timeout);
    auto d = consumer->Next(ctx);
    cancel();
    EXPECT_TRUE(d.has_value()) << "no message within " << formatDuration(timeout);
    if (!d) return std::nullopt;
    EXPECT_FALSE(ended(*d)) << "the peer's consumer ended";
    if (ended(*d)) return std::nullopt;
    return *d;
  }

  // What a consumer yields once its channel or connection has gone.
  static bool ended(const backend::amqp::Delivery& d) { return d.routingKey.empty() && d.correlationId.empty(); }

  // True when nothing arrives within the time given.
  bool quietFor(Duration timeout) {
    auto [ctx, cancel] = withTimeout(Context::background(), timeout);
    auto d = consumer->Next(ctx);
    cancel();
    return !d.has_value();
  }

  void publish(const std::string& exchange, const std::string& routingKey, backend::amqp::Publishing message) {
    auto sent = channel->Publish(Context::background(), exchange, routingKey, message);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
  }

  // Answers a request with body under the given correlation ID.
  void reply(const backend::amqp::Delivery& request, std::string body, std::string correlationId) {
    publish("", request.replyTo,
            {.contentType = "application/json", .correlationId = std::move(correlationId), .body = std::move(body)});
  }
};

inline std::pair<std::shared_ptr<log::MemorySink>, log::LoggerPtr> memoryLogger() {
  auto sink = std::make_shared<log::MemorySink>();
  return {sink, std::make_shared<log::Logger>(sink)};
}

}  // namespace loadwarden::testing
