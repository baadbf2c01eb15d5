#include "backend/amqprpc/amqprpc.h"

#include <uuid/uuid.h>

#include <mutex>

#include <fmt/format.h>

namespace loadwarden::backend::amqprpc {
namespace {

// Reply queues and served queues: named by the broker, private to their
// connection, gone with their consumer, and after 30 s without one.
constexpr amqp::TemporaryQueue kQueue{.expiresMs = 30000};
constexpr const char* kJson = "application/json";
constexpr size_t kLoggedResponseBytes = 100;

Error tooLarge(const std::string& what, uint64_t size) {
  return Error(fmt::format("{} body of {} bytes exceeds the limit of {} bytes", what, size, amqp::kMaxBodyBytes));
}

std::string newCorrelationId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

class client final : public Client {
 public:
  client(std::string url, std::shared_ptr<amqp::Connection> conn, std::shared_ptr<amqp::Channel> channel)
      : url_(std::move(url)), conn_(std::move(conn)), channel_(std::move(channel)) {}

  Result<std::string> Call(const Context& ctx, const std::string& exchange, const std::string& routingKey,
                           const Result<std::string>& request) override {
    auto channel = getChannel(ctx);
    if (!channel) return fail("get channel", channel.error());
    if (!request) return fail("JSON encode request", request.error());
    auto queue = (*channel)->DeclareQueue(ctx, kQueue);
    if (!queue) return fail("declare queue", queue.error());
    // The consumer is cancelled when this call returns, however it returns,
    // so the reply queue goes away instead of piling up on a channel that may
    // live for months.
    auto consumer = (*channel)->Consume(ctx, *queue);
    if (!consumer) return fail("consume from queue", consumer.error());
    const std::string correlationId = newCorrelationId();
    amqp::Publishing message{.contentType = kJson, .correlationId = correlationId, .replyTo = *queue, .body = *request};
    if (auto published = (*channel)->Publish(ctx, exchange, routingKey, message); !published) {
      return fail("publish request message", published.error());
    }
    auto delivery = (*consumer)->Next(ctx);
    if (!delivery) return fail(delivery.error());
    if (delivery->correlationId != correlationId) return fail("mismatched correlation ID");
    if (delivery->refusedBodySize) return fail(tooLarge("reply", *delivery->refusedBodySize));
    return std::move(delivery->body);
  }

  Result<void> Close() override {
    std::lock_guard lock(mu_);
    auto closed = channel_->Close();
    if (!closed) return closed;
    return conn_->Close();
  }

 private:
  // The current channel; a closed connection is dialled again, a closed
  // channel reopened. Only the check and the replacement happen under the lock.
  Result<std::shared_ptr<amqp::Channel>> getChannel(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (conn_->IsClosed()) {
      auto conn = amqp::Connection::Dial(ctx, url_);
      if (!conn) return fail("get connection", wrap("dial", conn.error()));
      conn_ = std::move(*conn);
      auto channel = conn_->OpenChannel(ctx);
      if (!channel) return fail("open channel", wrap("open channel", channel.error()));
      channel_ = std::move(*channel);
    }
    if (channel_->IsClosed()) {
      auto channel = conn_->OpenChannel(ctx);
      if (!channel) return fail("open channel", wrap("open channel", channel.error()));
      channel_ = std::move(*channel);
    }
    return channel_;
  }

  const std::string url_;
  std::mutex mu_;
  std::shared_ptr<amqp::Connection> conn_;
  std::shared_ptr<amqp::Channel> channel_;
};

class server final : public Server {
 public:
  server(std::string url, log::LoggerPtr logger) : url_(std::move(url)), logger_(std::move(logger)) {}

  Error Handle(const Context& ctx, const std::string& exchange, const std::string& routingKey,
               const HandlerFunc& handler) override {
    auto conn = amqp::Connection::Dial(ctx, url_);
    if (!conn) return wrap("dial", conn.error());
    auto err = serve(ctx, **conn, exchange, routingKey, handler);
    if (auto closed = (*conn)->Close(); !closed) {
      logger_->error("Error while closing AMQP connection", {{"error", closed.error()}});
    }
    return err;
  }

 private:
  Error serve(const Context& ctx, amqp::Connection& conn, const std::string& exchange, const std::string& routingKey,
              const HandlerFunc& handler) {
    auto channel = conn.OpenChannel(ctx);
    if (!channel) return wrap("open channel", channel.error());
    auto err = consume(ctx, **channel, exchange, routingKey, handler);
    if (auto closed = (*channel)->Close(); !closed) {
      logger_->error("Error while closing AMQP channel", {{"error", closed.error()}});
    }
    return err;
  }

  Error consume(const Context& ctx, amqp::Channel& channel, const std::string& exchange,
                const std::string& routingKey, const HandlerFunc& handler) {
    if (auto declared = channel.DeclareExchange(ctx, exchange, "topic", /*durable=*/true); !declared) {
      return wrap("declare exchange", declared.error());
    }
    auto queue = channel.DeclareQueue(ctx, kQueue);
    if (!queue) return wrap("declare queue", queue.error());
    if (auto bound = channel.BindQueue(ctx, *queue, routingKey, exchange); !bound) {
      return wrap("bind queue", bound.error());
    }
    auto consumer = channel.Consume(ctx, *queue);
    if (!consumer) return wrap("consume from queue", consumer.error());

    for (;;) {
      auto delivery = (*consumer)->Next(ctx);
      if (!delivery) return delivery.error();
      // What a consumer yields once its channel or connection has gone.
      if (delivery->routingKey.empty()) return Error("empty routing key");
      if (delivery->refusedBodySize) {
        // Not handled and not answered: the asker times out, as it would
        // against a broker that dropped the message.
        logger_->error("Refused a request that is too large",
                       {{"error", wrap(delivery->routingKey, tooLarge("request", *delivery->refusedBodySize))}});
        continue;
      }

      Reply reply = handler(ctx, delivery->routingKey, delivery->body);
      if (!reply.respond) {
        logger_->debug("Handler returned no result, publishing no response");
        continue;
      }
      if (!reply.body) return wrap("JSON encode response", reply.body.error());
      amqp::Publishing message{.contentType = kJson, .correlationId = delivery->correlationId, .body = *reply.body};
      if (auto published = channel.Publish(ctx, "", delivery->replyTo, message); !published) {
        return wrap("publish response message", published.error());
      }
      std::string_view data = *reply.body;
      logger_->debug("Handler returned result, publishing response",
                     {{"data", data.size() > kLoggedResponseBytes
                                   ? std::string(data.substr(0, kLoggedResponseBytes)) + "..."
                                   : std::string(data)}});
    }
  }

  const std::string url_;
  const log::LoggerPtr logger_;
};

}  // namespace

Result<std::shared_ptr<Client>> NewClient(const Context& ctx, const std::string& url,
                                          log::LoggerPtr /*logger: nothing to log yet*/) {
  auto conn = amqp::Connection::Dial(ctx, url);
  if (!conn) return fail("get connection", wrap("dial", conn.error()));
  auto channel = (*conn)->OpenChannel(ctx);
  if (!channel) return fail("open channel", wrap("open channel", channel.error()));
  return std::make_shared<client>(url, std::move(*conn), std::move(*channel));
}

std::shared_ptr<Server> NewServer(const std::string& url, log::LoggerPtr logger) {
  return std::make_shared<server>(url, std::move(logger));
}

}  // namespace loadwarden::backend::amqprpc
