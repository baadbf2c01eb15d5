#include <gtest/gtest.h>

#include <thread>

#include "backend/configprovider/configprovider.h"
#include "backend/idtagprovider/idtagprovider.h"
#include "messaging/peer.h"

namespace loadwarden::backend {
namespace {

using loadwarden::testing::memoryLogger;
using loadwarden::testing::Peer;
using loadwarden::testing::sharedBrokerUrl;

// A backend that answers the next request on key with body, and what it was asked.
struct OneAnswer {
  Peer peer;
  std::thread thread;
  std::optional<amqp::Delivery> request;

  OneAnswer(const std::string& key, std::string body) : peer(Peer::bind(sharedBrokerUrl(), "sitegrid", key)) {
    thread = std::thread([this, body = std::move(body)] {
      // Only this test's site: other tests may ask on the same key meanwhile.
      for (int i = 0; i < 20; ++i) {
        auto r = peer.next();
        if (!r) return;
        if (r->body.find(siteId()) == std::string::npos) continue;
        request = r;
        peer.reply(*r, body, r->correlationId);
        return;
      }
    });
  }
  ~OneAnswer() {
    if (thread.joinable()) thread.join();
  }
  static std::string siteId() { return "provider-site-" + std::to_string(getpid()); }
};

std::shared_ptr<amqprpc::Client> client() {
  auto [sink, logger] = memoryLogger();
  return amqprpc::NewClient(sharedBrokerUrl(), logger).value();
}

TEST(IdTagProvider, KeepsTheLastTagOfEachIdAndSkipsEmptyIds) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> ids;
    std::string firstTagJson;  // the JSON of the first tag in the map, if any
  };
  const std::vector<Case> cases = {
      {"duplicates", R"({"IdTags":[{"ID":"A","Properties":[{"ID":"p","Content":"first"}]},{"ID":""},)"
                     R"({"ID":"A","Properties":[{"ID":"p","Content":"second"}]}]})",
       {"A"}, R"({"ID":"A","Properties":[{"ID":"p","Content":"second"}]})"},
      {"null", R"({"IdTags":null})", {}, ""},
      {"missing", R"({})", {}, ""},
      {"keys in any case", R"({"idtags":[{"id":"B"},{"Id":"C"}]})", {"B", "C"}, R"({"ID":"B","Properties":null})"},
  };
  auto rpc = client();
  auto [sink, logger] = memoryLogger();
  idtagprovider::Provider provider(logger, rpc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswer backend("tavro.sitegrid.get-id-tags", c.reply);
    auto tags = provider.GetIdTags(Context(), OneAnswer::siteId());
    ASSERT_TRUE(tags.has_value()) << tags.error().message();
    std::vector<std::string> ids;
    for (const auto& [id, tag] : *tags) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
    if (!c.firstTagJson.empty()) EXPECT_EQ(json::encode(tags->begin()->second).value(), c.firstTagJson);
    backend.thread.join();
    ASSERT_TRUE(backend.request);
    EXPECT_EQ(backend.request->body, R"({"SiteId":")" + OneAnswer::siteId() + R"("})");
  }
  EXPECT_TRUE(sink->findMessage("Got id tags from server"));
}

TEST(ConfigProvider, ReturnsTheConfigurationAsSent) {
  auto rpc = client();
  auto [sink, logger] = memoryLogger();
  configprovider::Provider provider(logger, rpc);
  {
    OneAnswer backend("tavro.sitegrid.get-site-configuration", "{}");
    auto config = provider.GetConfig(Context(), OneAnswer::siteId());
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(*config, SiteConfiguration{});
  }
  {
    OneAnswer backend("tavro.sitegrid.get-site-configuration",
                      R"({"RootDeviceID":"grid","PollingInterval":0,"Strategy":"DEMO"})");
    auto config = provider.GetConfig(Context(), OneAnswer::siteId());
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->RootDeviceID, "grid");
    EXPECT_EQ(config->Strategy, "DEMO");
    EXPECT_EQ(config->PollingInterval, Duration(0));  // no defaults filled in here
    backend.thread.join();
    EXPECT_EQ(backend.request->body, R"({"SiteId":")" + OneAnswer::siteId() + R"("})");
  }
  {
    OneAnswer backend("tavro.sitegrid.get-site-configuration", R"({"RootDeviceID":7})");
    auto config = provider.GetConfig(Context(), OneAnswer::siteId());
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().message().starts_with("AMQP RPC request: JSON decode response: "))
        << config.error().message();
  }
  EXPECT_TRUE(sink->findMessage("Got config from server"));
}

}  // namespace
}  // namespace loadwarden::backend
