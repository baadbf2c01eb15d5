// The control service: it owns the site configuration, the device graph, the
// driver instances, the failure records and the ID tags, and drives everything
// by timers — a poll-and-control cycle every polling interval, publishing,
// the heartbeat and the ID-tag refresh.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/context.h"
#include "core/taskpool.h"
#include "driver/driver.h"
#include "log/logger.h"
#include "metrics/gauges.h"
#include "service/collaborators.h"
#include "service/diffpublisher.h"
#include "service/snapshot.h"
#include "service/wireledger.h"
#include "status/board.h"
#include "status/recentlog.h"
#include "strategy/registry.h"

namespace loadwarden::service {

using DriverFactory = std::function<Result<driver::DriverPtr>(const std::string& deviceId, const std::string& driverType,
                                                              const log::LoggerPtr& logger)>;

// What the process gives every service besides its collaborators.
struct Environment {
  std::shared_ptr<TaskPool> pool;
  std::shared_ptr<const strategy::Registry> strategies;
  DriverFactory makeDriver;  // the driver factory; tests put drivers of their own here
  // How long one device's poll may take before it counts as failed.
  Duration pollDeadline = std::chrono::seconds(5);
  Duration idTagRefreshInterval = std::chrono::minutes(15);
  // How long a car may take to follow a lowered limit: until then its
  // charger counts at the old one.
  Duration carResponseTime = kCarResponseTime;
  // How long one round of a cycle's writes is waited for; a write still
  // under way then counts as failed, and the cycle goes on.
  Duration writeRoundLimit = std::chrono::seconds(20);
  // Where each cycle puts up the site's status at its end; none: nowhere.
  std::shared_ptr<status::Board> board;
  // The log's last warnings and errors, shown with the status; may be none.
  std::shared_ptr<const status::RecentLog> recentLog;
};

// The environment of the daemon: a new task pool, the standard strategies and drivers.
Environment DefaultEnvironment();

class Service : public RequestHandler, public std::enable_shared_from_this<Service> {
 public:
  struct Collaborators {
    std::shared_ptr<ConfigProvider> configProvider;
    std::shared_ptr<ConfigStorage> configStorage;
    std::shared_ptr<Publisher> publisher;
    std::shared_ptr<IdTagProvider> idTagProvider;
    std::shared_ptr<IdTagStorage> idTagStorage;
  };

  Service(std::string siteId, log::LoggerPtr logger, Collaborators collaborators, Environment env);

  // Runs the timers until ctx ends, then returns ctx's error at once; tasks
  // still running are not waited for.
  Error Run(const Context& ctx);

  // One poll-and-control cycle: poll every device, then run the strategy,
  // validate its targets and write them.
  void pollAndControlDevices(const Context& ctx);

  // Fetches the ID tags from the backend, stores and uses them.
  void GetIdTags(const Context& ctx);

  // The backend's requests.
  // Fetches the configuration and takes it into use; devices, drivers and
  // failure records start over only when the device configuration changed.
  void PullConfig(const Context& ctx) override;
  // The metadata of a device being configured, through the driver kept for its id.
  Result<DeviceMetadata> TestDevice(const Context& ctx, const std::string& id,
                                    const DeviceConfiguration& configuration) override;
  // Remembers the tag of the transaction that started at a charge controller.
  Result<void> TransactionStarted(const Context& ctx, const std::string& evseControllerId,
                                  const std::string& idTag) override;

  SnapshotPtr snapshot() const;
  const std::string& siteId() const { return siteId_; }

  // The parts of a cycle, public for tests.
  void pollDevices(const Context& ctx, const SnapshotPtr& snap);
  // Off the event loop; getDriverInstanceAsync on it.
  Result<driver::DriverPtr> getDriverInstance(const Context& ctx, DriverMap& drivers, const std::string& id,
                                              const std::string& driverType, const RawJson& driverParams);
  Task<Result<driver::DriverPtr>> getDriverInstanceAsync(Context ctx, std::shared_ptr<DriverMap> drivers,
                                                         std::string id, std::string driverType, RawJson driverParams);
  std::map<std::string, IdTag> getAuthenticatedIdTags();
  // Returns the chargers whose raise waits until other cars have followed a lowering.
  std::set<std::string> applyTargetState(const Context& ctx, const SnapshotPtr& snap, const TargetStates& targets);

  // Publishing (the update tick) and the heartbeat.
  void publishUpdates(const Context& ctx);
  void sendHeartbeat(const Context& ctx);

 private:
  friend Result<std::shared_ptr<Service>> NewService(const Context&, std::string, log::LoggerPtr, Collaborators,
                                                     Environment);

  void installSnapshot(SnapshotPtr snap);
  // What became of one cycle, for the status.
  struct CycleEnd {
    Timestamp started;
    status::Outcome outcome = status::Outcome::Applied;
    std::string error;
    std::optional<TargetStates> targets;
    std::set<std::string> waiting;
  };
  // The cycle after polling: strategy, validation and writes.
  void controlDevices(const Context& ctx, const SnapshotPtr& snap, CycleEnd& end);
  // Puts up the status of the cycle (none: before the first) and records it in the gauges.
  void reportCycle(const SnapshotPtr& snap, const CycleEnd* end);
  // When a device whose polls fail is polled again.
  Timestamp retryAt(const Backoff& record, Duration pollingInterval) const;
  struct PollRound;
  // One device's poll, on the event loop.
  static Task<void> pollOne(std::shared_ptr<Service> self, Context ctx, SnapshotPtr snap,
                            std::shared_ptr<PollRound> round, size_t index);
  void giveUp(const Snapshot& snap, Device& device, const Context& deadline);
  // One round of writes, shared with the writes: a round stops waiting for a
  // write that hangs, and that write still finds its target and its slot.
  struct WriteRound {
    TargetStates targets;
    WaitGroup group;
    std::mutex mu;
    std::vector<std::optional<std::pair<bool, Timestamp>>> ended;  // succeeded, when
  };
  static Task<void> writeOne(std::shared_ptr<Service> self, Context ctx, SnapshotPtr snap,
                             std::shared_ptr<WriteRound> round, size_t slot, std::string id, TargetDeviceState target);
  // Whether the driver took the target; on the event loop.
  Task<bool> applyOne(Context ctx, SnapshotPtr snap, std::string id, TargetDeviceState target);
  // Remembers how a write to the device ended: failure is its error.
  void noteWrite(const Snapshot& snap, const std::string& id, const std::optional<Error>& failure);
  // Writes targets side by side and records in the ledger how each write ended.
  void writeRound(const Context& ctx, const SnapshotPtr& snap, const TargetStates& targets);
  // driver: the device's driver, once there is one. On the event loop.
  Task<Result<std::pair<DeviceState, DeviceMetadata>>> readDevice(Context ctx, Context deadline, SnapshotPtr snap,
                                                                  const Device& device, driver::DriverPtr& driver);
  bool shouldRetry(const Backoff& record, Duration pollingInterval) const;
  void addFailure(FailureMap& failures, const std::string& id);
  void followMainMeter(const DeviceGraph& graph, const Timestamp& cycleStart);
  void checkMainMeterCurrents(const SnapshotPtr& snap);
  void startTask(std::function<void(Service&)> task);

  const std::string siteId_;
  const log::LoggerPtr logger_;
  const Collaborators collaborators_;
  const Environment env_;
  const std::shared_ptr<DiffPublisher> publisher_;  // in front of collaborators_.publisher

  mutable std::mutex snapshotMu_;
  SnapshotPtr snapshot_;

  // Whether the controllable devices are held at 0 A for a silent main meter,
  // as the newest cycle found it, and the meter that went silent. Cycles
  // overlap: each one reads the watch and changes, logs and gauges the state
  // under the lock, so every start and end is logged once and the last
  // cycle's view is the one that stays.
  std::mutex mainMeterMu_;
  bool mainMeterSilent_ = false;
  std::string silentMainMeterId_;
  std::optional<Timestamp> silentSince_;
  const metrics::GaugeVec mainMeterSilentGauge_;

  // The configuration whose main meter was last found able or unable to
  // report phase currents: each configuration taken into use is checked
  // once, as soon as the main meter has a driver to ask. Weak, so that an
  // old configuration's graph and drivers are not kept for it.
  std::mutex mainMeterCheckMu_;
  std::weak_ptr<const Snapshot> mainMeterChecked_;

  // What the chargers were told; one cycle writes at a time.
  std::mutex wireMu_;
  WireLedger ledger_;

  // How the last write to each device ended, for the status.
  std::mutex writesMu_;
  std::map<std::string, status::Write> lastWrites_;

  std::mutex tagsMu_;  // guards idTags_ and idTagsByController_
  IdTags idTags_;
  std::map<std::string, std::string> idTagsByController_;
};

// Builds the service from the backend's configuration and ID tags, or from
// the local copies when the backend cannot be reached. No device is contacted.
Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::string siteId, log::LoggerPtr logger,
                                            Service::Collaborators collaborators, Environment env);

// Validates targets against every node's maxima: the targets of every device
// below a node (its children, their children and so on), summed on the site
// phases each device's phases are wired to, must not exceed the node's
// maximum of that phase.
Result<void> validateTargetState(const TargetStates& targets, const DeviceGraph& graph);

// The device tree of a configuration; parent cycles, which are cut, are logged.
std::shared_ptr<DeviceGraph> buildGraph(const SiteConfiguration& config, const log::Logger& logger);

// A non-positive interval becomes 60 s.
SiteConfiguration withDefaultIntervals(SiteConfiguration config);

}  // namespace loadwarden::service
