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
//
// Whatever the broker does, a caller waits no longer than its Context allows:
// dialling and logging in end when the Context ends, and closing gives a
// silent broker kCloseGrace before the socket is cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace loadwarden::backend::amqp {

// The largest message body a connection takes in. A larger one is skipped
// frame by frame as it arrives, never held in memory, and handed to its
// consumer as a Delivery with refusedBodySize set and an empty body.
//
// The daemon receives whole site configurations and ID-tag lists. A device's
// configuration is at most about 0.7 kB of JSON (driver parameters with a
// Modbus block, name, description, parent, three minima and maxima, phase
// mapping), an ID tag with its properties about 0.1 kB, so a site of 5000
// devices sends about 3.5 MB and a list of 50000 tags about 5 MB. 8 MiB
// leaves ample room beyond the largest real site, while a runaway or hostile
// backend can make the controller (a small 32-bit board) hold no more than
// this per message.
inline constexpr uint64_t kMaxBodyBytes = 8 * 1024 * 1024;

// How long closing waits for a silent broker (its answer to the close, or to
// a method the connection is still waiting on) before it cuts the socket.
inline constexpr auto kCloseGrace = std::chrono::seconds(2);

// One message as a consumer receives it. A consumer whose channel or
// connection has gone yields an empty Delivery (empty routing key and
// correlation ID) from then on.
struct Delivery {
  std::string routingKey;
  std::string contentType;
  std::string correlationId;
  std::string replyTo;
  std::string body;
  // Set, to the size the broker announced, when the body exceeded
  // kMaxBodyBytes and was dropped unread; body is then empty.
  std::optional<uint64_t> refusedBodySize;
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
  // which may hold a password. Ends with ctx's error as soon as ctx ends, also
  // while a broker that accepted the connection keeps silent.
  static Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url);
  static Result<std::shared_ptr<Connection>> Dial(const std::string& url) {
    return Dial(Context::background(), url);
  }

  ~Connection();  // closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True once the broker closed the connection, it failed, or Close ran.
  bool IsClosed() const;
  // Fails with ctx's error when ctx ends before the broker opened the channel.
  Result<std::shared_ptr<Channel>> OpenChannel(const Context& ctx);
  Result<std::shared_ptr<Channel>> OpenChannel() { return OpenChannel(Context::background()); }
  // Closes the connection, ending its channels and consumers; the owner thread
  // has stopped when this returns, at most about kCloseGrace later.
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
  // The declarations and the consumer's start wait for the broker's answer,
  // or fail with ctx's error once ctx ends; those without a ctx wait as long
  // as the connection lives.
  //
  // A topic or other exchange; never auto-deleted, not internal.
  Result<void> DeclareExchange(const Context& ctx, const std::string& name, const std::string& kind, bool durable);
  // Returns the name the broker gave the queue.
  Result<std::string> DeclareQueue(const Context& ctx, const TemporaryQueue& queue);
  Result<void> BindQueue(const Context& ctx, const std::string& queue, const std::string& routingKey,
                         const std::string& exchange);
  // Starts an auto-acknowledging consumer with a broker-chosen tag.
  Result<std::shared_ptr<Consumer>> Consume(const Context& ctx, const std::string& queue);
  Result<void> DeclareExchange(const std::string& name, const std::string& kind, bool durable) {
    return DeclareExchange(Context::background(), name, kind, durable);
  }
  Result<std::string> DeclareQueue(const TemporaryQueue& queue) { return DeclareQueue(Context::background(), queue); }
  Result<void> BindQueue(const std::string& queue, const std::string& routingKey, const std::string& exchange) {
    return BindQueue(Context::background(), queue, routingKey, exchange);
  }
  Result<std::shared_ptr<Consumer>> Consume(const std::string& queue) { return Consume(Context::background(), queue); }
  // Publishes without mandatory or immediate; fails with ctx's error if ctx
  // ends before the message is handed to the socket.
  Result<void> Publish(const Context& ctx, const std::string& exchange, const std::string& routingKey,
                       const Publishing& message);
  // Waits at most kCloseGrace for the broker's answer.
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
