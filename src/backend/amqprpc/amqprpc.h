// Request/response over AMQP with JSON bodies: the Client asks and waits for
// the one answer, matched by correlation ID; the Server answers requests that
// arrive on an exchange under a routing key. Exchange names and routing keys
// come from the callers; nothing here retries.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/amqp/connection.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json/codec.h"
#include "log/logger.h"

namespace loadwarden::backend::amqprpc {

class Client {
 public:
  virtual ~Client() = default;

  // Publishes the request (already encoded as JSON, or the encoding's error)
  // and returns the body of the one reply. Concurrent calls are fine. Every
  // wait, reconnecting included, ends when ctx ends. A reply larger than
  // amqp::kMaxBodyBytes is refused unread.
  virtual Result<std::string> Call(const Context& ctx, const std::string& exchange, const std::string& routingKey,
                                   const Result<std::string>& request) = 0;
  virtual Result<void> Close() = 0;

  // Sends request as JSON and decodes the reply into response.
  template <class Request, class Response>
  Result<void> SendRequest(const Context& ctx, const std::string& exchange, const std::string& routingKey,
                           const Request& request, Response& response) {
    auto body = Call(ctx, exchange, routingKey, json::encode(request));
    if (!body) return fail(body.error());
    auto decoded = json::decode<Response>(*body);
    if (!decoded) return fail("JSON decode response", decoded.error());
    response = std::move(*decoded);
    return {};
  }
};

// Connects and opens a channel at once, or fails with ctx's error when ctx
// ends first; later requests reconnect lazily when they find the connection
// or channel closed.
Result<std::shared_ptr<Client>> NewClient(const Context& ctx, const std::string& url, log::LoggerPtr logger);
inline Result<std::shared_ptr<Client>> NewClient(const std::string& url, log::LoggerPtr logger) {
  return NewClient(Context::background(), url, std::move(logger));
}

// What a handler answers: nothing, or a JSON body (or the error of encoding it).
struct Reply {
  bool respond = false;
  Result<std::string> body = std::string();
};

// Encodes value as the reply.
template <class T>
Reply respondWith(const T& value) {
  return Reply{true, json::encode(value)};
}

using HandlerFunc = std::function<Reply(const Context& ctx, const std::string& routingKey, const std::string& body)>;

class Server {
 public:
  virtual ~Server() = default;
  // Serves requests on exchange with routingKey, one at a time on this thread,
  // until ctx ends or the connection fails; always returns why it stopped.
  // Setting up ends when ctx ends, also against a broker that keeps silent. A
  // request larger than amqp::kMaxBodyBytes is logged and left unanswered.
  virtual Error Handle(const Context& ctx, const std::string& exchange, const std::string& routingKey,
                       const HandlerFunc& handler) = 0;
};

// Keeps the URL; every Handle call makes its own connection.
std::shared_ptr<Server> NewServer(const std::string& url, log::LoggerPtr logger);

}  // namespace loadwarden::backend::amqprpc
