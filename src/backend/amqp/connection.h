// A small AMQP 0-9-1 client over rabbitmq-c, shaped for how this daemon uses
// the broker: connections that live for months, channels and consumers made
// per request, several threads sharing one connection.
//
// A rabbitmq-c connection is single-threaded, so every Connection has one
// owner thread that does all of its I/O: it runs the work other threads hand
// it (declarations, publishing, consumer start and cancel), reads deliveries
// for the consumers and answers heartbeats. Callers wait for their work with
// their Context; work abandoned that way is still finished (or skipped, if it
// had not started) by the owner thread, so the connection never desynchronises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace loadwarden::backend::amqp {

// One message as a consumer receives it. A consumer whose channel or
// connection has gone yields an empty Delivery (empty routing key and
// correlation ID) from then on.
struct Delivery {
  std::string routingKey;
  std::string contentType;
  std::string correlationId;
  std::string replyTo;
  std::string body;
};

// One message to publish; empty texts are properties left unset.
struct Publishing {
  std::string contentType;
  std::string correlationId;
  std::string replyTo;
  std::string body;
};

// A queue the broker names: never durable, deleted with its last consumer,
// only for this connection, and gone after expiresMs without a consumer.
struct TemporaryQueue {
  int64_t expiresMs = 0;  // 0: no "x-expires" argument
};

namespace detail {
struct Core;
}

// A channel number and the generation it was opened in (numbers are reused).
struct ChannelRef {
  uint16_t id = 0;
  uint64_t generation = 0;
};

class Consumer;
class Channel;

class Connection {
 public:
  // Connects and logs in. The URL's form is amqp://user:password@host:port/vhost;
  // heartbeats every 10 s, locale "en_US". The error never contains the URL,
  // which may hold a password.
  static Result<std::shared_ptr<Connection>> Dial(const std::string& url);

  ~Connection();  // closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True once the broker closed the connection, it failed, or Close ran.
  bool IsClosed() const;
  Result<std::shared_ptr<Channel>> OpenChannel();
  // Closes the connection, ending its channels and consumers; the owner thread
  // has stopped when this returns.
  Result<void> Close();

 private:
  explicit Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

class Channel {
 public:
  Channel(std::shared_ptr<detail::Core> core, ChannelRef ref) : core_(std::move(core)), ref_(ref) {}
  ~Channel();  // closes
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool IsClosed() const;
  // A topic or other exchange; never auto-deleted, not internal.
  Result<void> DeclareExchange(const std::string& name, const std::string& kind, bool durable);
  // Returns the name the broker gave the queue.
  Result<std::string> DeclareQueue(const TemporaryQueue& queue);
  Result<void> BindQueue(const std::string& queue, const std::string& routingKey, const std::string& exchange);
  // Starts an auto-acknowledging consumer with a broker-chosen tag.
  Result<std::shared_ptr<Consumer>> Consume(const std::string& queue);
  // Publishes without mandatory or immediate; fails with ctx's error if ctx
  // ends before the message is handed to the socket.
  Result<void> Publish(const Context& ctx, const std::string& exchange, const std::string& routingKey,
                       const Publishing& message);
  Result<void> Close();

 private:
  std::shared_ptr<detail::Core> core_;
  ChannelRef ref_;
};

class Consumer {
 public:
  Consumer(std::shared_ptr<detail::Core> core, ChannelRef channel, std::string tag);
  ~Consumer();  // cancels
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The next delivery, in arrival order; an empty Delivery once the consumer
  // can receive no more; ctx's error if ctx ends first.
  Result<Delivery> Next(const Context& ctx);
  // Tells the broker to stop delivering, so that a temporary queue can go.
  // Does not wait for the broker's answer.
  void Cancel();

 private:
  std::shared_ptr<detail::Core> core_;
  ChannelRef channel_;
  std::string tag_;
};

}  // namespace loadwarden::backend::amqp
