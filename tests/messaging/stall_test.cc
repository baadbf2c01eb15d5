// A broker that accepts connections and then says nothing, between the
// client and the shared broker: every wait on it ends with the caller's
// context, and closing is bounded, where the library's own limits would
// hold the caller for 30 s or more.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "backend/amqp/connection.h"
#include "backend/amqprpc/amqprpc.h"
#include "messaging/peer.h"
#include "support/stallproxy.h"

namespace loadwarden::backend {
namespace {

using loadwarden::testing::memoryLogger;
using loadwarden::testing::sharedBrokerUrl;
using loadwarden::testing::StallProxy;
using namespace std::chrono_literals;

// Far below the 30 s that the library's own limits would take, far above
// what an idle machine needs.
constexpr auto kPromptly = 10s;

// How a waiting call is ended: at its deadline, or cancelled by another thread.
struct Ending {
  const char* name;
  bool deadline;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

// Runs call with a context that ends as the case says, about 300 ms from now;
// returns its error text and checks that it came promptly.
std::string endedCall(const Ending& ending, const std::function<std::string(const Context&)>& call) {
  auto [ctx, cancel] = ending.deadline ? withTimeout(Context::background(), 300ms) : withCancel(Context::background());
  std::thread canceller;
  if (!ending.deadline) {
    canceller = std::thread([cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::string err = call(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  if (canceller.joinable()) canceller.join();
  cancel();
  return err;
}

std::string expectedError(const Ending& ending) {
  return ending.deadline ? "context deadline exceeded" : "context canceled";
}

class SilentBroker : public ::testing::TestWithParam<Ending> {};

TEST_P(SilentBroker, DialEndsWithTheContext) {
  StallProxy proxy(sharedBrokerUrl());
  proxy.stall();  // accepts, but the broker's greeting never arrives
  const std::string err = endedCall(GetParam(), [&](const Context& ctx) {
    auto conn = amqp::Connection::Dial(ctx, proxy.url());
    return conn ? std::string("connected") : conn.error().message();
  });
  EXPECT_EQ(err, expectedError(GetParam()));
  EXPECT_EQ(proxy.accepted(), 1);
}

TEST_P(SilentBroker, NewClientEndsWithTheContext) {
  StallProxy proxy(sharedBrokerUrl());
  proxy.stall();
  auto [sink, logger] = memoryLogger();
  const std::string err = endedCall(GetParam(), [&](const Context& ctx) {
    auto client = amqprpc::NewClient(ctx, proxy.url(), logger);
    return client ? std::string("connected") : client.error().message();
  });
  EXPECT_EQ(err, "get connection: dial: " + expectedError(GetParam()));
}

TEST_P(SilentBroker, HandleEndsWithTheContext) {
  StallProxy proxy(sharedBrokerUrl());
  proxy.stall();
  auto [sink, logger] = memoryLogger();
  const std::string err = endedCall(GetParam(), [&](const Context& ctx) {
    return amqprpc::NewServer(proxy.url(), logger)
        ->Handle(ctx, "sitegrid", "test.stall.handle", [](auto&&...) { return amqprpc::Reply{}; })
        .message();
  });
  EXPECT_EQ(err, "dial: " + expectedError(GetParam()));
}

// The broker stalls after the login: the declarations wait no longer than
// their context, and closing no longer than its grace.
TEST_P(SilentBroker, ChannelWorkAndCloseAreBounded) {
  StallProxy proxy(sharedBrokerUrl());
  auto conn = amqp::Connection::Dial(proxy.url());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto channel = (*conn)->OpenChannel();
  ASSERT_TRUE(channel.has_value()) << channel.error().message();
  proxy.stall();

  const std::string declared = endedCall(GetParam(), [&](const Context& ctx) {
    auto queue = (*channel)->DeclareQueue(ctx, {.expiresMs = 30000});
    return queue ? std::string("declared") : queue.error().message();
  });
  EXPECT_EQ(declared, expectedError(GetParam()));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*channel)->Close().has_value()) << "the broker never answered";
  auto closed = (*conn)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "the broker did not answer: connection cut");
  EXPECT_TRUE((*conn)->IsClosed());
}

INSTANTIATE_TEST_SUITE_P(Endings, SilentBroker, ::testing::Values(Ending{"Deadline", true}, Ending{"Cancelled", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace loadwarden::backend
