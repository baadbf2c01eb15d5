#include "backend/amqprpc/amqprpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/json/codec.h"
#include "messaging/peer.h"
#include "support/http.h"

namespace loadwarden::backend::amqprpc {
namespace {

using loadwarden::testing::memoryLogger;
using loadwarden::testing::Peer;
using loadwarden::testing::sharedBrokerUrl;

struct Question {
  std::string SiteId;
};
template <class V>
void describe(V& v, Question& r) {
  v.field("SiteId", r.SiteId);
}
struct Answer {
  std::string Text;
  int64_t Number = 0;
};
template <class V>
void describe(V& v, Answer& r) {
  v.field("Text", r.Text);
  v.field("Number", r.Number);
}

// A routing key no other test uses, so tests can share the broker.
std::string uniqueKey(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "." + std::to_string(getpid()) + "." + std::to_string(n++);
}

std::shared_ptr<Client> newClient() {
  auto [sink, logger] = memoryLogger();
  auto client = NewClient(sharedBrokerUrl(), logger);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
  return client ? *client : nullptr;
}

// Sends Question{"site-1"} on key and returns the outcome, while peer answers
// from another thread with answer(request).
Result<Answer> ask(Client& client, const std::string& key, Duration timeout = std::chrono::seconds(10)) {
  auto [ctx, cancel] = withTimeout(Context::background(), timeout);
  Answer answer;
  auto sent = client.SendRequest(ctx, "sitegrid", key, Question{"site-1"}, answer);
  cancel();
  if (!sent) return fail(sent.error());
  return answer;
}

// Asks on a fresh key while a backend peer answers with body under the
// request's own correlation ID.
Result<Answer> askAnswered(Client& client, const std::string& base, const std::string& body) {
  const std::string key = uniqueKey(base);
  Peer backend = Peer::bind(sharedBrokerUrl(), "sitegrid", key);
  std::thread responder([&] {
    auto request = backend.next();
    if (request) backend.reply(*request, body, request->correlationId);
  });
  auto answer = ask(client, key);
  responder.join();
  return answer;
}

TEST(AmqpRpcClient, RequestWireFormAndAnswer) {
  const std::string key = uniqueKey("test.rpc.wire");
  Peer backend = Peer::bind(sharedBrokerUrl(), "sitegrid", key);
  auto client = newClient();
  ASSERT_TRUE(client);

  std::optional<amqp::Delivery> request;
  std::thread responder([&] {
    request = backend.next();
    if (request) backend.reply(*request, R"({"Text":"hello","number":7})", request->correlationId);
  });
  auto answer = ask(*client, key);
  responder.join();

  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->Text, "hello");
  EXPECT_EQ(answer->Number, 7);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, R"({"SiteId":"site-1"})");
  EXPECT_EQ(request->contentType, "application/json");
  EXPECT_TRUE(std::regex_match(request->correlationId,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << request->correlationId;
  EXPECT_TRUE(request->replyTo.starts_with("amq.gen-")) << request->replyTo;
}

TEST(AmqpRpcClient, RepliesThatAreNotTheAnswer) {
  struct Case {
    const char* name;
    std::string body;
    bool sameCorrelationId;
    std::string expectedError;  // prefix; empty: success with a zero Answer
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", true, ""},
      {"wrong correlation id", R"({"Text":"x"})", false, "mismatched correlation ID"},
      {"not JSON", "this is not json", true, "JSON decode response: "},
      {"truncated", R"({"Text":"x")", true, "JSON decode response: "},
      {"wrong type", R"({"Text":5})", true, "JSON decode response: "},
      {"a list", "[1,2]", true, "JSON decode response: "},
      {"empty body", "", true, "JSON decode response: "},
      {"huge and broken", "[" + std::string(4 << 20, '1'), true, "JSON decode response: "},
      {"nested too deep", std::string(100000, '['), true, "JSON decode response: "},
  };
  auto client = newClient();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = uniqueKey("test.rpc.bad");
    Peer backend = Peer::bind(sharedBrokerUrl(), "sitegrid", key);
    std::thread responder([&] {
      auto request = backend.next();
      if (request) backend.reply(*request, c.body, c.sameCorrelationId ? request->correlationId : "other-id");
    });
    auto answer = ask(*client, key);
    responder.join();
    if (c.expectedError.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      EXPECT_EQ(answer->Text, "");
      EXPECT_EQ(answer->Number, 0);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_TRUE(answer.error().message().starts_with(c.expectedError)) << answer.error().message();
    }
  }
  // The client is still good for the next request.
  auto answer = askAnswered(*client, "test.rpc.after", R"({"Text":"fine"})");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->Text, "fine");
}

// A reply of exactly amqp::kMaxBodyBytes is read; one byte more is refused
// unread, and the client goes on serving requests.
TEST(AmqpRpcClient, RepliesLargerThanTheLimitAreRefused) {
  auto client = newClient();
  ASSERT_TRUE(client);
  const std::string atLimit = R"({"Text":")" + std::string(amqp::kMaxBodyBytes - 11, 'x') + R"("})";
  ASSERT_EQ(atLimit.size(), amqp::kMaxBodyBytes);

  auto answer = askAnswered(*client, "test.rpc.limit", atLimit);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->Text.size(), amqp::kMaxBodyBytes - 11);

  auto refused = askAnswered(*client, "test.rpc.limit", atLimit + " ");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "reply body of 8388609 bytes exceeds the limit of 8388608 bytes");

  auto after = askAnswered(*client, "test.rpc.limit", R"({"Text":"fine"})");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->Text, "fine");
}

TEST(AmqpRpcClient, NobodyAnswersUntilTheDeadline) {
  auto client = newClient();
  ASSERT_TRUE(client);
  auto answer = ask(*client, uniqueKey("test.rpc.nobody"), std::chrono::milliseconds(300));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(is(answer.error(), ErrDeadlineExceeded)) << answer.error().message();
  EXPECT_EQ(answer.error().message(), "context deadline exceeded");
}

TEST(AmqpRpcClient, ConcurrentRequestsShareTheConnection) {
  const std::string key = uniqueKey("test.rpc.concurrent");
  Peer backend = Peer::bind(sharedBrokerUrl(), "sitegrid", key);
  auto client = newClient();
  ASSERT_TRUE(client);
  constexpr int kCallers = 8;
  constexpr int kEach = 10;
  std::thread responder([&] {
    // Answers each request with its own correlation ID as the text.
    for (int i = 0; i < kCallers * kEach; ++i) {
      auto request = backend.next();
      if (!request) return;
      backend.reply(*request, R"({"Text":")" + request->correlationId + R"("})", request->correlationId);
    }
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto answer = ask(*client, key);
        if (answer && answer->Text.size() == 36) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  responder.join();
  EXPECT_EQ(ok.load(), kCallers * kEach);
}

TEST(AmqpRpcClient, ChannelClosedByTheBrokerIsReopened) {
  auto client = newClient();
  ASSERT_TRUE(client);
  // Publishing to an exchange that does not exist makes the broker close the
  // channel; the waiting request sees it as a reply that is not its own.
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
  Answer answer;
  auto sent = client->SendRequest(ctx, "no-such-exchange-" + std::to_string(getpid()), "x", Question{}, answer);
  cancel();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "mismatched correlation ID");

  auto again = askAnswered(*client, "test.rpc.reopen", R"({"Text":"again"})");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Text, "again");
}

TEST(AmqpRpcClient, BrokerUnreachable) {
  const int port = loadwarden::testing::freePort();
  auto [sink, logger] = memoryLogger();
  auto client = NewClient("amqp://guest:secret-pw@127.0.0.1:" + std::to_string(port) + "/tavro", logger);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(),
            "get connection: dial: dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST(AmqpRpcClient, BadUrlsNeverShowThePassword) {
  auto [sink, logger] = memoryLogger();
  for (const std::string url : {"", "http://guest:secret-pw@127.0.0.1/x", "amqp://guest:secret-pw@[::1/x",
                                "amqps://guest:secret-pw@127.0.0.1/tavro"}) {
    SCOPED_TRACE(url);
    auto client = NewClient(url, logger);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().message().starts_with("get connection: dial: ")) << client.error().message();
    EXPECT_EQ(client.error().message().find("secret-pw"), std::string::npos) << client.error().message();
  }
}

// ---- the serving side ----

struct Served {
  std::shared_ptr<log::MemorySink> sink;
  std::thread thread;
  CancelFunc cancel;
  std::optional<Error> result;

  Served(const std::string& url, const std::string& key, HandlerFunc handler) {
    auto [s, logger] = memoryLogger();
    sink = s;
    auto [ctx, c] = withCancel(Context::background());
    cancel = c;
    thread = std::thread([this, url, key, handler, ctx, logger] {
      result = NewServer(url, logger)->Handle(ctx, "sitegrid", key, handler);
    });
  }
  ~Served() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  Error stop() {
    cancel();
    thread.join();
    return *result;
  }
};

// Asks key until the server's queue is bound (the first requests may find no
// server yet and time out quickly).
Result<Answer> askServed(Client& client, const std::string& key) {
  for (int i = 0; i < 40; ++i) {
    auto answer = ask(client, key, std::chrono::milliseconds(250));
    if (answer || !is(answer.error(), ErrDeadlineExceeded)) return answer;
  }
  return ask(client, key);
}

TEST(AmqpRpcServer, AnswersWithTheHandlersValue) {
  const std::string key = uniqueKey("test.serve.answer");
  std::atomic<int> calls{0};
  Served served(sharedBrokerUrl(), key, [&](const Context&, const std::string& routingKey, const std::string& body) {
    ++calls;
    auto question = json::decode<Question>(body);
    return respondWith(Answer{.Text = routingKey + " " + (question ? question->SiteId : "?"), .Number = 1});
  });
  auto client = newClient();
  auto answer = askServed(*client, key);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->Text, key + " site-1");
  // Logged once the response is handed over, which may be a moment after it arrived.
  for (int i = 0; i < 500 && !served.sink->findMessage("Handler returned result, publishing response"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served.sink->findMessage("Handler returned result, publishing response"));
  EXPECT_TRUE(is(served.stop(), ErrCanceled));
}

TEST(AmqpRpcServer, ResponseWireFormAndLoggedData) {
  struct Empty {};
  const std::string key = uniqueKey("test.serve.wire");
  const std::string longText(136, 'x');  // {"Text":"xxx…"} is 150 bytes
  Served served(sharedBrokerUrl(), key, [&](const Context&, const std::string&, const std::string& body) {
    if (body == "\"empty\"") return Reply{true, std::string("{}")};
    return respondWith(Answer{.Text = longText});
  });
  Peer asker = Peer::connect(sharedBrokerUrl());
  auto replyQueue = asker.channel->DeclareQueue({.expiresMs = 30000});
  ASSERT_TRUE(replyQueue.has_value());
  auto replies = asker.channel->Consume(*replyQueue);
  ASSERT_TRUE(replies.has_value());
  asker.consumer = *replies;

  auto askRaw = [&](const std::string& body, const std::string& id) -> std::optional<amqp::Delivery> {
    for (int i = 0; i < 40; ++i) {
      asker.publish("sitegrid", key, {.contentType = "application/json", .correlationId = id, .replyTo = *replyQueue,
                                      .body = body});
      auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(500));
      for (;;) {  // a late reply to an earlier attempt has another ID
        auto d = asker.consumer->Next(ctx);
        if (!d || Peer::ended(*d)) break;
        if (d->correlationId == id) return *d;
      }
      cancel();
    }
    return std::nullopt;
  };
  auto empty = askRaw("\"empty\"", "id-1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{}");
  EXPECT_EQ(empty->correlationId, "id-1");
  EXPECT_EQ(empty->contentType, "application/json");
  EXPECT_EQ(empty->replyTo, "");

  auto full = askRaw("\"long\"", "id-2");
  ASSERT_TRUE(full);
  const std::string expected = R"({"Text":")" + longText + R"(","Number":0})";
  EXPECT_EQ(full->body, expected);
  // Cut to its first 100 bytes, followed by "...". Logged once the response
  // is handed over, which may be a moment after it arrived; stopping the
  // server before then would cut the publish short, and the line with it.
  const std::string logged = R"("data":)" + json::encode(expected.substr(0, 100) + "...").value() + "}";
  for (int i = 0; i < 500 && served.sink->text().find(logged) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  served.stop();
  EXPECT_NE(served.sink->text().find(logged), std::string::npos) << served.sink->text();
  EXPECT_NE(served.sink->text().find(R"("data":"{}"})"), std::string::npos);
}

TEST(AmqpRpcServer, NoResponseWhenTheHandlerSaysSo) {
  const std::string key = uniqueKey("test.serve.silent");
  std::atomic<int> calls{0};
  Served served(sharedBrokerUrl(), key, [&](const Context&, const std::string&, const std::string&) {
    ++calls;
    return Reply{};
  });
  auto client = newClient();
  for (int i = 0; i < 40 && calls.load() == 0; ++i) {
    auto answer = ask(*client, key, std::chrono::milliseconds(250));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(is(answer.error(), ErrDeadlineExceeded));
  }
  EXPECT_GE(calls.load(), 1);
  served.stop();
  EXPECT_TRUE(served.sink->findMessage("Handler returned no result, publishing no response"));
}

// A request larger than the limit never reaches the handler and gets no
// answer; the line logged says why, and the server serves on.
TEST(AmqpRpcServer, RequestsLargerThanTheLimitAreLoggedAndUnanswered) {
  const std::string key = uniqueKey("test.serve.limit");
  std::atomic<int> calls{0};
  Served served(sharedBrokerUrl(), key, [&](const Context&, const std::string&, const std::string&) {
    ++calls;
    return respondWith(Answer{.Text = "handled"});
  });
  auto client = newClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(askServed(*client, key).has_value());
  ASSERT_EQ(calls.load(), 1);

  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(2));
  auto big = client->Call(ctx, "sitegrid", key, std::string(amqp::kMaxBodyBytes + 1, ' '));
  cancel();
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(is(big.error(), ErrDeadlineExceeded)) << big.error().message();

  auto after = ask(*client, key);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->Text, "handled");
  EXPECT_EQ(calls.load(), 2);
  served.stop();
  const std::string logged = R"("msg":"Refused a request that is too large","error":")" + key +
                             R"(: request body of 8388609 bytes exceeds the limit of 8388608 bytes"})";
  EXPECT_NE(served.sink->text().find(logged), std::string::npos) << served.sink->text();
}

TEST(AmqpRpcServer, BrokerUnreachable) {
  const int port = loadwarden::testing::freePort();
  auto [sink, logger] = memoryLogger();
  Error err = NewServer("amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/tavro", logger)
                  ->Handle(Context::background(), "sitegrid", "x", [](auto&&...) { return Reply{}; });
  EXPECT_EQ(err.message(), "dial: dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

}  // namespace
}  // namespace loadwarden::backend::amqprpc
