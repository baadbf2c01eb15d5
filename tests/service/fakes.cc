/*
 * Supplies the drivers that stand in for devices under test and the bounded waits that let a test
 * follow work on other threads.
 */
#include "fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "driver/factory.h"

namespace loadwarden::service::testing {

DriverFactory TestDrivers::factory() {
  // The returned function keeps this pointer, so the TestDrivers object must outlive its use.
  return [this](const std::string& id, const std::string& type, const log::LoggerPtr& logger) -> Result<driver::DriverPtr> {
    if (type != "TEST") return driver::MakeDriver(id, type, logger);
    auto d = std::make_shared<TestDriver>(behaviour(id));
    made_.fetch_add(1);
    // Locked only after behaviour(id) has returned, as that call takes the same non-recursive
    // mutex.
    std::lock_guard lock(mu_);
    instances_[id] = d;
    return d;
  };
}

bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last check counts a condition that came true during the final sleep.
  return cond();
}

void releaseService(std::shared_ptr<Service>& service) {
  if (!service) return;
  EXPECT_TRUE(eventually([&] { return service.use_count() == 1; })) << "a task still holds the service";
  service.reset();
}

}  // namespace loadwarden::service::testing
