/*
 * Builds errors as immutable linked nodes: wrapping stores the joined text in a new node that
 * shares the cause's node, and is() walks that chain.
 */
#include "core/error.h"

namespace loadwarden {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::sentinel(std::string message) { return Error(std::move(message)); }

Error wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), cause.node_}));
}

bool is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    // Addresses are compared, so two sentinels with equal text stay distinct.
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace loadwarden
