// Collaborators and a driver whose behaviour each service test sets up.
#pragma once

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "driver/driver.h"
#include "log/memorysink.h"
#include "service/collaborators.h"
#include "service/service.h"
#include "strategy/registry.h"

namespace loadwarden::service::testing {

class MockConfigProvider : public ConfigProvider {
 public:
  MOCK_METHOD(Result<SiteConfiguration>, GetConfig, (const Context&, const std::string&), (override));
};
class MockConfigStorage : public ConfigStorage {
 public:
  MOCK_METHOD(Result<SiteConfiguration>, LoadConfig, (), (override));
  MOCK_METHOD(Result<void>, StoreConfig, (const SiteConfiguration&), (override));
};
class MockIdTagProvider : public IdTagProvider {
 public:
  MOCK_METHOD(Result<IdTags>, GetIdTags, (const Context&, const std::string&), (override));
};
class MockIdTagStorage : public IdTagStorage {
 public:
  MOCK_METHOD(Result<IdTags>, LoadIdTags, (), (override));
  MOCK_METHOD(Result<void>, StoreIdTags, (const IdTags&), (override));
};
class MockPublisher : public Publisher {
 public:
  MOCK_METHOD(Result<void>, PublishDeviceState, (const Context&, const DeviceStates&), (override));
  MOCK_METHOD(Result<void>, PublishDeviceMetadata, (const Context&, const DeviceMetadatas&), (override));
  MOCK_METHOD(Result<void>, PublishHeartbeat, (const Context&, const Heartbeat&), (override));
};

// What a TestDriver does; set before the service uses it.
struct Behaviour {
  std::function<Result<void>()> init = [] { return Result<void>{}; };
  // Runs inside GetDeviceState; may block, fail or throw.
  std::function<Result<DeviceState>(const Context&)> state = [](const Context&) {
    return Result<DeviceState>(DeviceState{.RequestedCurrent = 16});
  };
  std::function<Result<DeviceMetadata>()> metadata = [] {
    return Result<DeviceMetadata>(DeviceMetadata{.Model = "test"});
  };
  std::function<Result<void>(const TargetDeviceState&)> apply = [](const TargetDeviceState&) {
    return Result<void>{};
  };
  bool controllable = true;
  bool distribute = true;
};

class TestDriver final : public driver::Driver {
 public:
  explicit TestDriver(std::shared_ptr<Behaviour> b) : b_(std::move(b)) {}

  Result<void> ApplyTargetState(const Context&, const TargetDeviceState& target) override {
    applies.fetch_add(1);
    {
      std::lock_guard lock(mu);
      applied.push_back(target);
    }
    return b_->apply(target);
  }
  bool DistributeCurrent() const override { return b_->distribute; }
  Result<DeviceMetadata> GetDeviceMetadata(const Context&) override { return b_->metadata(); }
  Result<DeviceState> GetDeviceState(const Context& ctx) override {
    polls.fetch_add(1);
    return b_->state(ctx);
  }
  Result<void> Init(const Context&, const RawJson&) override { return b_->init(); }
  bool IsControllable() const override { return b_->controllable; }

  std::atomic<int> polls{0};
  std::atomic<int> applies{0};
  std::mutex mu;
  std::vector<TargetDeviceState> applied;

 private:
  std::shared_ptr<Behaviour> b_;
};

// Makes TestDrivers for the driver type "TEST" (one Behaviour per device id),
// and the real drivers for every other type.
class TestDrivers {
 public:
  std::shared_ptr<Behaviour> behaviour(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& b = behaviours_[id];
    if (!b) b = std::make_shared<Behaviour>();
    return b;
  }

  // The last instance made for the device, or null.
  std::shared_ptr<TestDriver> instance(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = instances_.find(id);
    return it == instances_.end() ? nullptr : it->second;
  }

  int made() const { return made_.load(); }

  DriverFactory factory();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Behaviour>> behaviours_;
  std::map<std::string, std::shared_ptr<TestDriver>> instances_;
  std::atomic<int> made_{0};
};

// A latch the tests open to let blocked drivers go on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened or until ctx ends; false when ctx ended first.
  bool wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    return ctx.waitUntil(cv_, lock, [this] { return open_; });
  }
  void waitForever() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls cond every few milliseconds for up to 10 s; true once it holds.
bool eventually(const std::function<bool()>& cond);

// Waits until no task holds the service any more, then drops it.
void releaseService(std::shared_ptr<Service>& service);

// A service over a configuration, with the backend answering and a test driver factory.
struct ServiceFixture {
  explicit ServiceFixture(SiteConfiguration config, Duration pollDeadline = std::chrono::seconds(5)) {
    provider = std::make_shared<::testing::NiceMock<MockConfigProvider>>();
    auto storage = std::make_shared<::testing::NiceMock<MockConfigStorage>>();
    auto tagProvider = std::make_shared<::testing::NiceMock<MockIdTagProvider>>();
    auto tagStorage = std::make_shared<::testing::NiceMock<MockIdTagStorage>>();
    ON_CALL(*provider, GetConfig).WillByDefault(::testing::Return(config));
    ON_CALL(*storage, StoreConfig).WillByDefault(::testing::Return(Result<void>{}));
    ON_CALL(*tagProvider, GetIdTags).WillByDefault(::testing::Return(IdTags{}));
    ON_CALL(*tagStorage, StoreIdTags).WillByDefault(::testing::Return(Result<void>{}));
    publisher = std::make_shared<::testing::NiceMock<MockPublisher>>();
    Environment env{.pool = std::make_shared<TaskPool>(),
                    .strategies = std::make_shared<const strategy::Registry>(strategy::MakeRegistry()),
                    .makeDriver = drivers.factory(),
                    .pollDeadline = pollDeadline};
    auto made = NewService(Context(), "site-1", logger, {provider, storage, publisher, tagProvider, tagStorage},
                           std::move(env));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    service = *made;
  }

  // Tasks that finish after the test (a poll's worker, a cycle let go at the
  // end) hold the service and its mocks; wait for them so every mock is
  // checked and freed.
  ~ServiceFixture() { releaseService(service); }

  Device& device(const std::string& id) { return *service->snapshot()->graph->GetDevice(id); }
  void poll(const Context& ctx = Context()) { service->pollDevices(ctx, service->snapshot()); }
  std::optional<Backoff> failure(const std::string& id) {
    auto records = service->snapshot()->failures->copy();
    auto it = records.find(id);
    return it == records.end() ? std::nullopt : std::optional<Backoff>(it->second);
  }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(sink);
  TestDrivers drivers;
  // Answers every configuration request with the configuration given, until a test sets another.
  std::shared_ptr<::testing::NiceMock<MockConfigProvider>> provider;
  std::shared_ptr<::testing::NiceMock<MockPublisher>> publisher;
  std::shared_ptr<Service> service;
};

inline SiteConfiguration site(std::initializer_list<std::pair<const char*, const char*>> devices) {
  SiteConfiguration c;
  c.DeviceConfigurations.emplace();
  for (const auto& [id, type] : devices) c.DeviceConfigurations->emplace(id, DeviceConfiguration{.DriverType = type, .Name = std::string("name of ") + id});
  c.PollingInterval = std::chrono::seconds(1);
  return c;
}

}  // namespace loadwarden::service::testing
