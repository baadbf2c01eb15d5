/*
 * Asks the backend for one site's configuration in a single request and reply, and returns the
 * decoded answer or the wrapped error.
 */
#include "backend/configprovider/configprovider.h"

#include <chrono>

namespace loadwarden::backend::configprovider {

Result<SiteConfiguration> Provider::GetConfig(const Context& ctx, const std::string& siteId) {
  auto [timeout, cancel] = withTimeout(ctx, std::chrono::seconds(30));
  SiteConfiguration config;
  auto sent = client_->SendRequest(timeout, kExchange, kRoutingKey, GetSiteConfigurationRequest{siteId}, config);
  // Comes before the error check, so success and failure both release the timeout.
  cancel();
  if (!sent) return fail("AMQP RPC request", sent.error());
  logger_->debug("Got config from server");
  return config;
}

}  // namespace loadwarden::backend::configprovider
