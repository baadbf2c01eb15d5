// Error values and Result<T>.
//
// An Error is a chain of messages: wrap("read voltages", cause) reads
// "read voltages: <cause>". A sentinel is an Error with an identity that
// survives wrapping, so callers can ask is(err, ErrBackoff) however deep the
// sentinel sits in the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace loadwarden {

class Error {
 public:
  explicit Error(std::string message);

  // The whole text, causes included.
  const std::string& message() const { return node_->text; }

  // A new error identity: is(err, s) is true for s and everything wrapping it.
  static Error sentinel(std::string message);

  friend Error wrap(std::string_view context, const Error& cause);
  friend bool is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// "context: cause".
Error wrap(std::string_view context, const Error& cause);

// True when target is err itself or one of its causes (identity, not text).
bool is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;

// Shorthands for returning failures from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> fail(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(wrap(context, cause));
}

}  // namespace loadwarden
