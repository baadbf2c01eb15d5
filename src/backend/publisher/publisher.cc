/*
 * Publishes device states, device metadata and heartbeats as JSON over one connection that is kept
 * between messages. The public methods encode their value and pass the result, error included, to
 * publish, which applies the back-off and leaves the AMQP work to send.
 */
#include "backend/publisher/publisher.h"

#include "core/json/codec.h"

namespace loadwarden::backend::publisher {

Publisher::Publisher(log::LoggerPtr logger, std::string url, Backoff backoff)
    : logger_(std::move(logger)), url_(std::move(url)), backoff_(backoff) {}

Result<void> Publisher::PublishDeviceState(const Context& ctx, const service::DeviceStates& states) {
  return publish(ctx, kDeviceStateKey, json::encode(states));
}

Result<void> Publisher::PublishDeviceMetadata(const Context& ctx, const service::DeviceMetadatas& metadata) {
  return publish(ctx, kDeviceMetadataKey, json::encode(metadata));
}

Result<void> Publisher::PublishHeartbeat(const Context& ctx, const Heartbeat& heartbeat) {
  return publish(ctx, kHeartbeatKey, json::encode(heartbeat));
}

// Holds the mutex through the whole send, so concurrent callers take turns with the connection and
// the back-off. A call refused by the back-off touches no network and adds no failure.
Result<void> Publisher::publish(const Context& ctx, const std::string& routingKey, const Result<std::string>& body) {
  std::lock_guard lock(mu_);
  if (!backoff_.ShouldRetry()) return fail(service::ErrBackoff);
  auto sent = send(ctx, routingKey, body);
  if (!sent) {
    backoff_.AddFailure();
    return sent;
  }
  backoff_.Reset();
  return {};
}

Result<void> Publisher::send(const Context& ctx, const std::string& routingKey, const Result<std::string>& body) {
  // A failed dial leaves conn_ null or closed, so the next attempt dials again.
  if (!conn_ || conn_->IsClosed()) {
    auto conn = amqp::Connection::Dial(ctx, url_);
    if (!conn) return fail("dial", conn.error());
    conn_ = std::move(*conn);
  }
  // A channel per message; the connection stays.
  auto channel = conn_->OpenChannel(ctx);
  if (!channel) return fail("open channel", channel.error());
  // Closes the channel on every return below; a close error is only logged and does not change the
  // result.
  struct Closer {
    amqp::Channel& channel;
    const log::Logger& logger;
    ~Closer() {
      if (auto closed = channel.Close(); !closed) {
        logger.error("Error while closing AMQP channel", {{"error", closed.error()}});
      }
    }
  } closer{**channel, *logger_};
  if (!body) return fail("marshal JSON", body.error());
  amqp::Publishing message{.contentType = "application/json", .body = *body};
  if (auto published = (*channel)->Publish(ctx, kExchange, routingKey, message); !published) {
    return fail("publish", published.error());
  }
  return {};
}

}  // namespace loadwarden::backend::publisher
