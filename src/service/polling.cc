// The first half of a cycle: every device read at once, each under a deadline,
// with a pause for devices that keep failing.
#include <chrono>
#include <exception>
#include <stdexcept>

#include "core/clock.h"
#include "core/json/codec.h"
#include "service/service.h"

namespace loadwarden::service {
namespace {

constexpr int64_t kPollsPerFailure = 5;  // pause per failure, in polling intervals
constexpr Duration kMaxFailurePause = std::chrono::seconds(30);

std::string jsonOrEmpty(const auto& record) { return json::encode(record).value_or(""); }

// What escaped a driver during a poll, carried from the worker to the device task.
struct DriverPanic : std::runtime_error {
  DriverPanic(const std::string& what, std::string stack) : std::runtime_error(what), stack(std::move(stack)) {}
  std::string stack;
};

// What the worker of one poll hands back: a result or what escaped the driver.
struct Report {
  std::optional<Result<std::pair<DeviceState, DeviceMetadata>>> result;
  std::optional<std::string> panic;
  std::string stack;
};

}  // namespace

void Service::pollDevices(const Context& ctx, const SnapshotPtr& snap) {
  WaitGroup group;
  for (const auto& [id, node] : snap->graph->Devices()) {
    group.add();
    env_.pool->go([self = shared_from_this(), ctx, snap, device = node.get(), &group] {
      self->pollOne(ctx, snap, *device);
      group.done();
    });
  }
  group.wait();
}

void Service::pollOne(const Context& ctx, const SnapshotPtr& snapPtr, Device& device) {
  const Snapshot& snap = *snapPtr;
  const DeviceConfiguration& config = device.Config;
  auto panicked = [&](std::string_view what, const std::string& stack) {
    logger_->error("Panic while polling device", {{"error", what},
                                                  {"deviceId", device.ID},
                                                  {"deviceName", config.Name},
                                                  {"driver", config.DriverType},
                                                  {"stacktrace", log::Bytes{stack}}});
    addFailure(*snap.failures, device.ID);
  };
  try {
    {
      std::shared_lock lock(snap.failures->mu);
      auto it = snap.failures->records.find(device.ID);
      if (it != snap.failures->records.end() && !shouldRetry(it->second, snap.config.PollingInterval)) return;
    }
    const auto started = std::chrono::steady_clock::now();
    auto polled = pollDevice(ctx, snapPtr, device);
    DevicePoll result;
    if (!polled) {
      logger_->error("Error while polling device", {{"error", polled.error()},
                                                    {"deviceId", device.ID},
                                                    {"deviceName", config.Name},
                                                    {"driver", config.DriverType}});
      result.State = DeviceState{.Error = polled.error().message(), .ErrorAt = Now()};
      addFailure(*snap.failures, device.ID);
    } else {
      {
        std::unique_lock lock(snap.failures->mu);
        snap.failures->records.erase(device.ID);
      }
      result.State = std::move(polled->first);
      result.Metadata = std::move(polled->second);
      if (logger_->enabled(log::Level::Debug)) {
        logger_->debug("Successfully polled device",
                       {{"deviceId", device.ID},
                        {"deviceName", config.Name},
                        {"took", formatDuration(std::chrono::steady_clock::now() - started)},
                        {"state", jsonOrEmpty(result.State)},
                        {"metadata", jsonOrEmpty(result.Metadata)}});
      }
    }
    auto instance = getDriverInstance(ctx, *snap.drivers, device.ID, config.DriverType, config.DriverParams);
    result.Driver = instance ? *instance : nullptr;
    device.SetPoll(std::move(result));
  } catch (const DriverPanic& e) {
    panicked(e.what(), e.stack);
  } catch (const std::exception& e) {
    panicked(e.what(), stackTrace());
  } catch (...) {
    panicked("unknown exception", stackTrace());
  }
}

Result<std::pair<DeviceState, DeviceMetadata>> Service::pollDevice(const Context& ctx, const SnapshotPtr& snap,
                                                                    const Device& device) {
  auto [deadlineCtx, cancel] = withTimeout(ctx, env_.pollDeadline);
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    Report report;
    bool waiting = true;
  };
  auto shared = std::make_shared<Shared>();
  // The worker keeps what it uses alive: the caller may stop waiting for it.
  env_.pool->go([self = shared_from_this(), ctx, deadlineCtx, shared, snap, id = device.ID, config = device.Config] {
    Report report;
    try {
      auto polled = [&]() -> Result<std::pair<DeviceState, DeviceMetadata>> {
        auto instance = self->getDriverInstance(ctx, *snap->drivers, id, config.DriverType, config.DriverParams);
        if (!instance) return fail("get driver instance", instance.error());
        auto state = (*instance)->GetDeviceState(deadlineCtx);
        if (!state) return fail("get device state", state.error());
        auto metadata = (*instance)->GetDeviceMetadata(deadlineCtx);
        if (!metadata) return fail("get device metadata", metadata.error());
        return std::pair{std::move(*state), std::move(*metadata)};
      }();
      report.result = std::move(polled);
    } catch (const std::exception& e) {
      report.panic = e.what();
      report.stack = stackTrace();
    } catch (...) {
      report.panic = "unknown exception";
      report.stack = stackTrace();
    }
    std::lock_guard lock(shared->mu);
    if (!shared->waiting && report.panic) {
      // Nobody waits any more; the poll already counted as failed, but what
      // escaped the driver must not go unnoticed.
      self->logger_->error("Panic while polling device", {{"error", *report.panic},
                                                          {"deviceId", id},
                                                          {"deviceName", config.Name},
                                                          {"driver", config.DriverType},
                                                          {"stacktrace", log::Bytes{report.stack}}});
    }
    shared->report = std::move(report);
    shared->cv.notify_all();
  });

  std::unique_lock lock(shared->mu);
  const bool reported = deadlineCtx.waitUntil(
      shared->cv, lock, [&] { return shared->report.result.has_value() || shared->report.panic.has_value(); });
  shared->waiting = false;
  cancel();
  if (!reported) return fail(*deadlineCtx.err());
  if (shared->report.panic) throw DriverPanic(*shared->report.panic, shared->report.stack);
  return std::move(*shared->report.result);
}

Result<driver::DriverPtr> Service::getDriverInstance(const Context& ctx, DriverMap& drivers, const std::string& id,
                                                     const std::string& driverType, const RawJson& driverParams) {
  if (auto existing = drivers.find(id)) return existing;
  std::lock_guard creating(drivers.creation);
  auto made = env_.makeDriver(id, driverType, logger_);
  if (!made) return fail("make driver", made.error());
  if (auto init = (*made)->Init(ctx, driverParams); !init) return fail("init driver", init.error());
  drivers.put(id, *made);
  return *made;
}

bool Service::shouldRetry(const Backoff& record, Duration pollingInterval) const {
  Duration pause = kMaxFailurePause;
  int64_t polls = 0;
  int64_t nanos = 0;
  if (!__builtin_mul_overflow(kPollsPerFailure, record.FailCount, &polls) &&
      !__builtin_mul_overflow(polls, pollingInterval.count(), &nanos)) {
    pause = std::min(Duration(nanos), kMaxFailurePause);
  }
  return Now().since(record.LastTry) > pause;
}

void Service::addFailure(FailureMap& failures, const std::string& id) {
  std::unique_lock lock(failures.mu);
  Backoff& record = failures.records[id];
  ++record.FailCount;
  record.LastTry = Now();
}

}  // namespace loadwarden::service
