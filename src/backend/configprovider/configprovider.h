// The site configuration as the backend has it, asked for over AMQP.
#pragma once

#include <memory>
#include <string>

#include "backend/amqprpc/amqprpc.h"
#include "log/logger.h"
#include "service/collaborators.h"

namespace loadwarden::backend::configprovider {

inline constexpr const char* kExchange = "sitegrid";
inline constexpr const char* kRoutingKey = "tavro.sitegrid.get-site-configuration";

struct GetSiteConfigurationRequest {
  std::string SiteId;
};

template <class V>
void describe(V& v, GetSiteConfigurationRequest& r) {
  v.field("SiteId", r.SiteId);
}

class Provider final : public service::ConfigProvider {
 public:
  Provider(log::LoggerPtr logger, std::shared_ptr<amqprpc::Client> client)
      : logger_(std::move(logger)), client_(std::move(client)) {}

  // The configuration exactly as the backend sent it (no defaults filled in);
  // the backend has 30 s to answer.
  Result<SiteConfiguration> GetConfig(const Context& ctx, const std::string& siteId) override;

 private:
  const log::LoggerPtr logger_;
  const std::shared_ptr<amqprpc::Client> client_;
};

}  // namespace loadwarden::backend::configprovider
