// The first half of a cycle: every device read at once, each under a deadline,
// with a pause for devices that keep failing.
#include <chrono>
#include <exception>

#include "core/clock.h"
#include "core/json/codec.h"
#include "service/service.h"

namespace loadwarden::service {
namespace {

constexpr int64_t kPollsPerFailure = 5;  // pause per failure, in polling intervals
constexpr Duration kMaxFailurePause = std::chrono::seconds(30);

std::string jsonOrEmpty(const auto& record) { return json::encode(record).value_or(""); }

}  // namespace

// One cycle's polls. Each device is read on a task of its own; the cycle waits
// for every device to finish or to pass its deadline. A device past its
// deadline is recorded as failed by the waiting cycle, and whatever its task
// reads later is dropped: a driver stuck in I/O costs its own task, never the
// cycle.
struct Service::PollRound {
  enum class Phase { Waiting, Reading, Finishing, Done, Abandoned };
  struct Slot {
    Device* device = nullptr;
    Phase phase = Phase::Waiting;
    Context deadline;  // the poll's own context, set when the reading starts
  };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Slot> slots;
  size_t open = 0;  // slots neither done nor abandoned
  // When the waiting cycle next looks at the slots by itself: the earliest
  // deadline of a reading slot when it last looked, none while none was
  // reading. A poll wakes it only to bring this forward or when the last slot
  // closes; waking it for every poll would have it scan every slot as often,
  // with the polls queueing on the lock behind it.
  std::optional<Context::TimePoint> wakeAt;

  // Moves a slot from Waiting to Reading, under its poll's deadline.
  void startReading(size_t i, const Context& deadline) {
    std::lock_guard lock(mu);
    slots[i].phase = Phase::Reading;
    slots[i].deadline = deadline;
    const auto at = deadline.deadline();
    if (at && (!wakeAt || *at < *wakeAt)) {
      wakeAt = at;
      cv.notify_all();
    }
  }
  // Moves a slot from Reading to Finishing; false when the cycle already gave up on it.
  bool claim(size_t i) {
    std::lock_guard lock(mu);
    if (slots[i].phase == Phase::Abandoned) return false;
    slots[i].phase = Phase::Finishing;
    return true;
  }
  void finish(size_t i) {
    std::lock_guard lock(mu);
    if (slots[i].phase == Phase::Abandoned || slots[i].phase == Phase::Done) return;
    slots[i].phase = Phase::Done;
    if (--open == 0) cv.notify_all();
  }
};

void Service::pollDevices(const Context& ctx, const SnapshotPtr& snap) {
  auto round = std::make_shared<PollRound>();
  for (const auto& [id, node] : snap->graph->Devices()) round->slots.push_back({.device = node.get()});
  round->open = round->slots.size();
  // Every poll is a coroutine on the event loop, started there in one go: a
  // device waiting on the wire costs its frame, not a thread.
  EventLoop& loop = EventLoop::Shared();
  loop.post([self = shared_from_this(), ctx, snap, round, &loop] {
    for (size_t i = 0; i < round->slots.size(); ++i) loop.spawn(pollOne(self, ctx, snap, round, i));
  });

  // Wakes the wait below when the cycle is cancelled, so cancelled reads are given up at once.
  const Registration wake = ctx.onDone([round] {
    std::lock_guard lock(round->mu);
    round->cv.notify_all();
  });
  std::unique_lock lock(round->mu);
  while (round->open > 0) {
    std::vector<size_t> overdue;
    std::optional<Context::TimePoint> earliest;
    for (size_t i = 0; i < round->slots.size(); ++i) {
      auto& slot = round->slots[i];
      if (slot.phase != PollRound::Phase::Reading) continue;
      if (slot.deadline.done()) {
        slot.phase = PollRound::Phase::Abandoned;
        --round->open;
        overdue.push_back(i);
      } else if (auto d = slot.deadline.deadline(); d && (!earliest || *d < *earliest)) {
        earliest = d;
      }
    }
    if (!overdue.empty()) {
      lock.unlock();
      for (size_t i : overdue) giveUp(*snap, *round->slots[i].device, round->slots[i].deadline);
      lock.lock();
      continue;
    }
    round->wakeAt = earliest;
    if (earliest) {
      round->cv.wait_until(lock, *earliest);
    } else {
      round->cv.wait(lock);
    }
  }
}

// A device whose poll outlived its deadline (or the cycle): failed with the
// context's error, like any other failure.
void Service::giveUp(const Snapshot& snap, Device& device, const Context& deadline) {
  const Error err = deadline.err().value_or(ErrDeadlineExceeded);
  logger_->error("Error while polling device", {{"error", err},
                                                {"deviceId", device.ID},
                                                {"deviceName", device.Config.Name},
                                                {"driver", device.Config.DriverType}});
  // Only a look-up: the cycle must not wait for a driver creation here.
  device.SetPoll(DevicePoll{.State = DeviceState{.Error = err.message(), .ErrorAt = Now()},
                            .Driver = snap.drivers->find(device.ID)});
  addFailure(*snap.failures, device.ID);
}

Task<void> Service::pollOne(std::shared_ptr<Service> self, Context ctx, SnapshotPtr snapPtr,
                            std::shared_ptr<PollRound> roundPtr, size_t index) {
  const Snapshot& snap = *snapPtr;
  PollRound& round = *roundPtr;
  const log::LoggerPtr& logger = self->logger_;
  Device& device = *round.slots[index].device;
  const DeviceConfiguration& config = device.Config;
  CancelFunc release;
  std::optional<std::pair<std::string, std::string>> panic;  // what, stack
  try {
    {
      std::shared_lock lock(snap.failures->mu);
      auto it = snap.failures->records.find(device.ID);
      if (it != snap.failures->records.end() && !self->shouldRetry(it->second, snap.config.PollingInterval)) {
        round.finish(index);  // skipped while its pause lasts; the node keeps what it has
        co_return;
      }
    }
    auto [deadline, cancel] = withTimeout(ctx, self->env_.pollDeadline);
    release = cancel;
    round.startReading(index, deadline);
    const auto started = std::chrono::steady_clock::now();
    driver::DriverPtr driver;
    auto polled = co_await self->readDevice(ctx, deadline, snapPtr, device, driver);
    if (!round.claim(index)) {
      release();
      co_return;  // too late: the cycle has recorded the deadline
    }
    DevicePoll result;
    if (!polled) {
      logger->error("Error while polling device", {{"error", polled.error()},
                                                   {"deviceId", device.ID},
                                                   {"deviceName", config.Name},
                                                   {"driver", config.DriverType}});
      result.State = DeviceState{.Error = polled.error().message(), .ErrorAt = Now()};
      self->addFailure(*snap.failures, device.ID);
    } else {
      {
        std::unique_lock lock(snap.failures->mu);
        snap.failures->records.erase(device.ID);
      }
      result.State = std::move(polled->first);
      result.Metadata = std::move(polled->second);
      if (logger->enabled(log::Level::Debug)) {
        logger->debug("Successfully polled device",
                      {{"deviceId", device.ID},
                       {"deviceName", config.Name},
                       {"took", formatDuration(std::chrono::steady_clock::now() - started)},
                       {"state", jsonOrEmpty(result.State)},
                       {"metadata", jsonOrEmpty(result.Metadata)}});
      }
    }
    if (!driver) {
      // Making it failed above: one more try, and the node records the driver if that one works.
      auto instance = co_await self->getDriverInstanceAsync(ctx, snap.drivers, device.ID, config.DriverType,
                                                            config.DriverParams);
      if (instance) driver = *instance;
    }
    result.Driver = std::move(driver);
    device.SetPoll(std::move(result));
  } catch (const std::exception& e) {
    panic.emplace(e.what(), stackTrace());
  } catch (...) {
    panic.emplace("unknown exception", stackTrace());
  }
  if (panic) {
    logger->error("Panic while polling device", {{"error", panic->first},
                                                 {"deviceId", device.ID},
                                                 {"deviceName", config.Name},
                                                 {"driver", config.DriverType},
                                                 {"stacktrace", log::Bytes{panic->second}}});
    // A poll the cycle already gave up on has been counted as failed.
    if (round.claim(index)) self->addFailure(*snap.failures, device.ID);
  }
  if (release) release();
  round.finish(index);
}

// One bounded read: the driver (made on first use), its state and its metadata.
Task<Result<std::pair<DeviceState, DeviceMetadata>>> Service::readDevice(Context ctx, Context deadline,
                                                                         SnapshotPtr snap, const Device& device,
                                                                         driver::DriverPtr& driver) {
  const DeviceConfiguration& config = device.Config;
  // Creation runs under the cycle's context: a driver is made once, not per poll.
  auto instance = co_await getDriverInstanceAsync(ctx, snap->drivers, device.ID, config.DriverType, config.DriverParams);
  if (!instance) co_return fail("get driver instance", instance.error());
  driver = *instance;
  auto state = co_await driver->GetDeviceStateAsync(deadline);
  if (!state) co_return fail("get device state", state.error());
  auto metadata = co_await driver->GetDeviceMetadataAsync(deadline);
  if (!metadata) co_return fail("get device metadata", metadata.error());
  co_return std::pair{std::move(*state), std::move(*metadata)};
}

Result<driver::DriverPtr> Service::getDriverInstance(const Context& ctx, DriverMap& drivers, const std::string& id,
                                                     const std::string& driverType, const RawJson& driverParams) {
  if (auto existing = drivers.find(id)) return existing;
  // The map is the snapshot's; the caller holds the snapshot while it waits.
  std::shared_ptr<DriverMap> held(std::shared_ptr<DriverMap>(), &drivers);
  return RunBlocking(EventLoop::Shared(), getDriverInstanceAsync(ctx, held, id, driverType, driverParams));
}

Task<Result<driver::DriverPtr>> Service::getDriverInstanceAsync(Context ctx, std::shared_ptr<DriverMap> drivers,
                                                                std::string id, std::string driverType,
                                                                RawJson driverParams) {
  if (auto existing = drivers->find(id)) co_return existing;
  // Waiting for the turn does not end with the cycle: a creation that the
  // cycle stopped waiting for still makes its driver, for the next cycle.
  auto turn = co_await drivers->creation.take(Context::background());
  if (!turn) co_return fail("make driver", turn.error());
  // Made by whoever held the turn before.
  if (auto existing = drivers->find(id)) co_return existing;
  auto made = env_.makeDriver(id, driverType, logger_);
  if (!made) co_return fail("make driver", made.error());
  if (auto init = co_await (*made)->InitAsync(ctx, driverParams); !init) co_return fail("init driver", init.error());
  drivers->put(id, *made);
  co_return *made;
}

Timestamp Service::retryAt(const Backoff& record, Duration pollingInterval) const {
  Duration pause = kMaxFailurePause;
  int64_t polls = 0;
  int64_t nanos = 0;
  if (!__builtin_mul_overflow(kPollsPerFailure, record.FailCount, &polls) &&
      !__builtin_mul_overflow(polls, pollingInterval.count(), &nanos)) {
    pause = std::min(Duration(nanos), kMaxFailurePause);
  }
  return record.LastTry.add(pause);
}

bool Service::shouldRetry(const Backoff& record, Duration pollingInterval) const {
  return retryAt(record, pollingInterval).before(Now());
}

void Service::addFailure(FailureMap& failures, const std::string& id) {
  std::unique_lock lock(failures.mu);
  Backoff& record = failures.records[id];
  ++record.FailCount;
  record.LastTry = Now();
}

}  // namespace loadwarden::service
