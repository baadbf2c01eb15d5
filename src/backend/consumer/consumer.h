// Listens for what the backend asks of this site — fetch the configuration
// again, a transaction started, test a device — and hands it to the service.
// Each of the three listeners has its own connection and queue; when one
// fails it pauses with a growing back-off and starts again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/amqprpc/amqprpc.h"
#include "core/backoff.h"
#include "core/context.h"
#include "core/records.h"
#include "core/taskpool.h"
#include "log/logger.h"
#include "service/collaborators.h"

namespace loadwarden::backend::consumer {

inline constexpr const char* kExchange = "sitegrid";

struct TransactionStarted {
  std::string EvseControllerId;
  std::string IdTag;
};

struct TestDeviceRequest {
  std::string ID;
  DeviceConfiguration Config;
};

struct TestDeviceResponse {
  bool Ok = false;
  std::string ErrorMessage;
  DeviceMetadata Metadata;
};

template <class V>
void describe(V& v, TransactionStarted& r) {
  v.field("EvseControllerId", r.EvseControllerId);
  v.field("IdTag", r.IdTag);
}

template <class V>
void describe(V& v, TestDeviceRequest& r) {
  v.field("ID", r.ID);
  v.field("Config", r.Config);
}

template <class V>
void describe(V& v, TestDeviceResponse& r) {
  v.field("Ok", r.Ok);
  v.field("ErrorMessage", r.ErrorMessage);
  v.field("Metadata", r.Metadata);
}

class Consumer {
 public:
  // How a listener waits out its pause; tests replace it to run on a manual clock.
  using Sleeper = std::function<void(const Context& ctx, Duration pause)>;

  // Connects nothing yet. pool runs the configuration pulls that triggers start.
  Consumer(std::shared_ptr<amqprpc::Server> server, log::LoggerPtr logger,
           std::shared_ptr<service::RequestHandler> handler, std::string siteId, std::shared_ptr<TaskPool> pool,
           Sleeper sleep = nullptr);
  ~Consumer();  // waits for the listeners, which end once Run's ctx has ended

  // Starts the three listeners and returns at once; they end after ctx ends.
  void Run(const Context& ctx);
  // Waits until the listeners have ended.
  void Wait();

  // The handlers, public for tests: each answers one delivery's body.
  amqprpc::Reply handleTriggerConfigUpdate(const Context& ctx);
  amqprpc::Reply handleTransactionStarted(const Context& ctx, const std::string& body);
  amqprpc::Reply handleDeviceTestRequest(const Context& ctx, const std::string& body);

 private:
  struct Listener;
  void listen(const Context& ctx, Listener& listener);

  const std::shared_ptr<amqprpc::Server> server_;
  const log::LoggerPtr logger_;
  const std::shared_ptr<service::RequestHandler> handler_;
  const std::string siteId_;
  const std::shared_ptr<TaskPool> pool_;
  const Sleeper sleep_;
  // Each touched only by its listener's thread.
  Backoff triggerConfigUpdateBackoff_;
  Backoff transactionStartedBackoff_;
  Backoff deviceTestBackoff_;
  std::vector<std::thread> listeners_;
};

// NewConsumer(url, logger, handler, siteId) with an amqprpc server on url.
std::unique_ptr<Consumer> NewConsumer(const std::string& url, log::LoggerPtr logger,
                                      std::shared_ptr<service::RequestHandler> handler, std::string siteId,
                                      std::shared_ptr<TaskPool> pool);

}  // namespace loadwarden::backend::consumer
