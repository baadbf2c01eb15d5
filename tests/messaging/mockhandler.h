// The service's side of the backend's requests, as a mock.
#pragma once

#include <gmock/gmock.h>

#include "service/collaborators.h"

namespace loadwarden::testing {

class MockHandler : public service::RequestHandler {
 public:
  MOCK_METHOD(void, PullConfig, (const Context&), (override));
  MOCK_METHOD(Result<DeviceMetadata>, TestDevice, (const Context&, const std::string&, const DeviceConfiguration&),
              (override));
  MOCK_METHOD(Result<void>, TransactionStarted, (const Context&, const std::string&, const std::string&),
              (override));
};

}  // namespace loadwarden::testing
