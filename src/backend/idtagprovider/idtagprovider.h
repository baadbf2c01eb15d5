// The authorised ID tags as the backend has them, asked for over AMQP.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/amqprpc/amqprpc.h"
#include "log/logger.h"
#include "service/collaborators.h"

namespace loadwarden::backend::idtagprovider {

inline constexpr const char* kExchange = "sitegrid";
inline constexpr const char* kRoutingKey = "tavro.sitegrid.get-id-tags";

struct GetIdTagsRequest {
  std::string SiteId;
};

struct GetIdTagsResponse {
  std::optional<std::vector<IdTag>> IdTags;
};

template <class V>
void describe(V& v, GetIdTagsRequest& r) {
  v.field("SiteId", r.SiteId);
}

template <class V>
void describe(V& v, GetIdTagsResponse& r) {
  v.field("IdTags", r.IdTags);
}

class Provider final : public service::IdTagProvider {
 public:
  Provider(log::LoggerPtr logger, std::shared_ptr<amqprpc::Client> client)
      : logger_(std::move(logger)), client_(std::move(client)) {}

  // The tags by ID; tags without an ID are left out, a later tag replaces an
  // earlier one with the same ID. The backend has 30 s to answer.
  Result<IdTags> GetIdTags(const Context& ctx, const std::string& siteId) override;

 private:
  const log::LoggerPtr logger_;
  const std::shared_ptr<amqprpc::Client> client_;
};

}  // namespace loadwarden::backend::idtagprovider
