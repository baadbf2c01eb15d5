/*
 * Fetches a site's ID tags in one request and reply, and turns the returned list into a map keyed
 * by tag ID.
 */
#include "backend/idtagprovider/idtagprovider.h"

#include <chrono>

namespace loadwarden::backend::idtagprovider {

Result<IdTags> Provider::GetIdTags(const Context& ctx, const std::string& siteId) {
  auto [timeout, cancel] = withTimeout(ctx, std::chrono::seconds(30));
  GetIdTagsResponse response;
  auto sent = client_->SendRequest(timeout, kExchange, kRoutingKey, GetIdTagsRequest{siteId}, response);
  cancel();
  if (!sent) return fail("AMQP RPC request", sent.error());
  IdTags tags;
  // A reply without a list yields an empty map, not an error.
  for (auto& tag : response.IdTags.value_or(std::vector<IdTag>{})) {
    if (tag.ID.empty()) continue;
    // Copied first, because the tag itself is moved in the next statement.
    std::string id = tag.ID;
    tags.insert_or_assign(std::move(id), std::move(tag));
  }
  logger_->debug("Got id tags from server");
  return tags;
}

}  // namespace loadwarden::backend::idtagprovider
