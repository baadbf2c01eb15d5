// Every body the backend sends us, through the code that takes it in: the
// answers to our configuration and ID-tag requests (through the real
// providers, with an RPC client that answers with the input), and the
// requests the consumer serves (transaction started, device test, through its
// real handlers, with a service stand-in). Each decoded message must survive
// a round trip, and every answer we send back must be writable JSON.
#include <memory>
#include <string>

#include "backend/amqprpc/amqprpc.h"
#include "backend/configprovider/configprovider.h"
#include "backend/consumer/consumer.h"
#include "backend/idtagprovider/idtagprovider.h"
#include "common.h"
#include "core/context.h"

namespace lw = loadwarden;
namespace backend = loadwarden::backend;
using lw::fuzz::decodesStably;
using lw::fuzz::fault;

namespace {

// Answers every request with the fuzzer's body, after checking that the
// request itself was written.
class ReplyClient final : public backend::amqprpc::Client {
 public:
  std::string body;

  lw::Result<std::string> Call(const lw::Context&, const std::string&, const std::string&,
                               const lw::Result<std::string>& request) override {
    if (!request) fault("a request to the backend could not be written", request.error().message());
    return body;
  }
  lw::Result<void> Close() override { return {}; }
};

// The service's side of the backend's requests: takes what it is given, and
// answers a device test with an identity made from the configuration, so
// that texts from the input reach the response.
class Service final : public lw::service::RequestHandler {
 public:
  void PullConfig(const lw::Context&) override {}
  lw::Result<lw::DeviceMetadata> TestDevice(const lw::Context&, const std::string& id,
                                           const lw::DeviceConfiguration& configuration) override {
    if (configuration.DriverType.empty()) return lw::fail("invalid driver name");
    return lw::DeviceMetadata{.Model = configuration.DriverType, .SerialNumber = id,
                              .FirmwareVersion = configuration.Name,
                              .Additional = lw::AdditionalValues{{"description", configuration.Description}}};
  }
  lw::Result<void> TransactionStarted(const lw::Context&, const std::string&, const std::string&) override {
    return {};
  }
};

void checkReply(const backend::amqprpc::Reply& reply, std::string_view what) {
  if (!reply.respond) return;
  if (!reply.body) fault(std::string(what) + ": the answer could not be written", reply.body.error().message());
  if (!lw::json::Document::parse(*reply.body)) fault(std::string(what) + ": the answer is no JSON", *reply.body);
  decodesStably<backend::consumer::TestDeviceResponse>(*reply.body, "TestDeviceResponse");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto client = std::make_shared<ReplyClient>();
  static const auto service = std::make_shared<Service>();
  static backend::configprovider::Provider configs(lw::fuzz::discardLogger(), client);
  static backend::idtagprovider::Provider idTags(lw::fuzz::discardLogger(), client);
  static backend::consumer::Consumer consumer(nullptr, lw::fuzz::discardLogger(), service, "site", nullptr);

  const std::string body(lw::fuzz::text(data, size));
  const lw::Context ctx = lw::Context::background();
  client->body = body;

  if (auto config = configs.GetConfig(ctx, "site")) lw::fuzz::checkStable(*config, "site configuration");
  if (auto tags = idTags.GetIdTags(ctx, "site")) {
    for (const auto& [id, tag] : *tags) {
      if (id.empty() || id != tag.ID) fault("an ID tag is filed under another id", id);
    }
    lw::fuzz::checkStable(*tags, "ID tags");
  }
  decodesStably<backend::idtagprovider::GetIdTagsResponse>(body, "GetIdTagsResponse");

  checkReply(consumer.handleTransactionStarted(ctx, body), "transaction started");
  decodesStably<backend::consumer::TransactionStarted>(body, "TransactionStarted");
  checkReply(consumer.handleDeviceTestRequest(ctx, body), "device test");
  decodesStably<backend::consumer::TestDeviceRequest>(body, "TestDeviceRequest");
  return 0;
}
