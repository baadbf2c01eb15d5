/*
 * Runs one thread per routing key, each blocking in the server's Handle and calling it again after
 * a pause whenever it returns. A delivery travels from Handle through the listener's handler,
 * which passes the work to the service and builds the reply. The loop adds a failure to its
 * back-off after each return of Handle, while the transaction and device-test handlers reset
 * theirs once a request succeeds. The context given to Run must end before the threads can be
 * joined.
 */
#include "backend/consumer/consumer.h"

#include <chrono>

#include <fmt/format.h>

#include "core/json/codec.h"

namespace loadwarden::backend::consumer {
namespace {

Backoff listenerBackoff() {
  Backoff backoff(std::chrono::minutes(2), 15);
  backoff.Reset();  // last try: now
  return backoff;
}

}  // namespace

// What one thread needs to serve its key. The back-off is a reference to the Consumer's own
// member, so the loop and the handler work on the same object, and the Consumer must outlive the
// thread.
struct Consumer::Listener {
  std::string routingKey;
  const char* errorMessage;
  const char* pausePrefix;
  Backoff& backoff;
  amqprpc::HandlerFunc handler;
};

Consumer::Consumer(std::shared_ptr<amqprpc::Server> server, log::LoggerPtr logger,
                   std::shared_ptr<service::RequestHandler> handler, std::string siteId,
                   std::shared_ptr<TaskPool> pool, Sleeper sleep)
    : server_(std::move(server)),
      logger_(std::move(logger)),
      handler_(std::move(handler)),
      siteId_(std::move(siteId)),
      pool_(std::move(pool)),
      // Cut short when ctx ends, so that shutdown does not wait out a pause.
      sleep_(sleep ? std::move(sleep) : Sleeper([](const Context& ctx, Duration d) { ctx.sleepFor(d); })),
      triggerConfigUpdateBackoff_(listenerBackoff()),
      transactionStartedBackoff_(listenerBackoff()),
      deviceTestBackoff_(listenerBackoff()) {}

// Destroying a thread that is still joinable would terminate the program, and the listeners use
// this object's members until they end.
Consumer::~Consumer() { Wait(); }

void Consumer::Wait() {
  for (auto& t : listeners_) {
    // Skips threads already joined, so the destructor can follow an explicit Wait.
    if (t.joinable()) t.join();
  }
}

void Consumer::Run(const Context& ctx) {
  auto start = [&](Listener listener) {
    // The thread outlives this call, so it owns its Listener and a copy of ctx instead of
    // referring to Run's locals.
    listeners_.emplace_back([this, ctx, listener = std::move(listener)]() mutable { listen(ctx, listener); });
  };
  // The site ID ends the key: for site "s1" it is "tavro.sitegrid.trigger-config-update.s1".
  start({fmt::format("tavro.sitegrid.trigger-config-update.{}", siteId_), "consumeTriggerConfigUpdate",
         "pausing consumeTriggerConfigUpdate for ", triggerConfigUpdateBackoff_,
         [this](const Context& c, const std::string&, const std::string&) { return handleTriggerConfigUpdate(c); }});
  start({fmt::format("tavro.sitegrid.transaction-started.{}", siteId_), "consumeTransactionStarted",
         "pausing startTransactionBackoff for ", transactionStartedBackoff_,
         [this](const Context& c, const std::string&, const std::string& body) {
           return handleTransactionStarted(c, body);
         }});
  start({"tavro.sitegrid.test-device", "consumeDeviceTestRequest", "pausing consumeDeviceTestRequest for ",
         deviceTestBackoff_, [this](const Context& c, const std::string&, const std::string& body) {
           return handleDeviceTestRequest(c, body);
         }});
}

void Consumer::listen(const Context& ctx, Listener& listener) {
  while (!ctx.done()) {
    if (!listener.backoff.ShouldRetry()) {
      // Only a clock set back lands here; wait out the rest of the pause.
      sleep_(ctx, std::chrono::seconds(1));
      continue;
    }
    // Blocks while requests are served. It also returns when ctx ends, so a shutdown logs an error
    // and adds a failure too before the loop condition ends the thread.
    Error err = server_->Handle(ctx, kExchange, listener.routingKey, listener.handler);
    logger_->error(listener.errorMessage, {{"error", err}});
    // Counted before the pause is read, so that the pause takes this failure into account.
    listener.backoff.AddFailure();
    const Duration pause = listener.backoff.Pause();
    logger_->warn(std::string(listener.pausePrefix) + formatDuration(pause));
    sleep_(ctx, pause);
  }
}

// The task holds its own copies of the handler pointer and ctx because it may run after this
// method has returned. The "{}" reply therefore says only that the pull was handed over, not how
// it went.
amqprpc::Reply Consumer::handleTriggerConfigUpdate(const Context& ctx) {
  // The pull may take a while (it asks the backend); the listener answers at once.
  pool_->go([handler = handler_, ctx] { handler->PullConfig(ctx); });
  return amqprpc::Reply{true, std::string("{}")};
}

// Answers nothing on any path: a default Reply has respond set to false, so bad JSON and service
// errors show up only in the log.
amqprpc::Reply Consumer::handleTransactionStarted(const Context& ctx, const std::string& body) {
  auto request = json::decode<TransactionStarted>(body);
  if (!request) {
    logger_->error("handleTransactionStarted", {{"error", request.error()}});
    return {};
  }
  if (auto done = handler_->TransactionStarted(ctx, request->EvseControllerId, request->IdTag); !done) {
    logger_->error("handleTransactionStarted", {{"error", done.error()}});
    return {};
  }
  transactionStartedBackoff_.Reset();
  return {};
}

// Answers every request, failures included: a body that does not decode gives Ok false with
// "invalid JSON", and a failed test gives Ok false with the service's message and default
// metadata.
amqprpc::Reply Consumer::handleDeviceTestRequest(const Context& ctx, const std::string& body) {
  auto request = json::decode<TestDeviceRequest>(body);
  if (!request) return amqprpc::respondWith(TestDeviceResponse{.Ok = false, .ErrorMessage = "invalid JSON"});
  auto metadata = handler_->TestDevice(ctx, request->ID, request->Config);
  if (!metadata) {
    return amqprpc::respondWith(TestDeviceResponse{.Ok = false, .ErrorMessage = metadata.error().message()});
  }
  // Reached only after a successful test; a failed one leaves the back-off as it was.
  deviceTestBackoff_.Reset();
  return amqprpc::respondWith(TestDeviceResponse{.Ok = true, .Metadata = std::move(*metadata)});
}

std::unique_ptr<Consumer> NewConsumer(const std::string& url, log::LoggerPtr logger,
                                      std::shared_ptr<service::RequestHandler> handler, std::string siteId,
                                      std::shared_ptr<TaskPool> pool) {
  // Copies logger, since the next statement moves it into the Consumer.
  auto server = amqprpc::NewServer(url, logger);
  return std::make_unique<Consumer>(std::move(server), std::move(logger), std::move(handler), std::move(siteId),
                                    std::move(pool));
}

}  // namespace loadwarden::backend::consumer
