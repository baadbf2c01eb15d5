/*
 * Brings a service up and keeps it running. Start-up takes configuration and ID tags from the
 * backend or else from local storage, builds the device graph and installs everything as one
 * snapshot. A single loop then watches the timers and hands due work to the task pool, so slow
 * work does not delay the next tick and runs may overlap. Tasks share the current snapshot,
 * swapped under snapshotMu_, and the ID tags, guarded by tagsMu_.
 */
#include "service/service.h"

#include <algorithm>
#include <vector>

#include "driver/factory.h"
#include "metrics/sitegauges.h"

namespace loadwarden::service {

const Error ErrBackoff = Error::sentinel("backoff");

namespace {

constexpr Duration kDefaultInterval = std::chrono::seconds(60);

}  // namespace

// Returns null when no driver has been put for the id.
driver::DriverPtr DriverMap::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = drivers_.find(id);
  return it == drivers_.end() ? nullptr : it->second;
}

void DriverMap::put(const std::string& id, driver::DriverPtr driver) {
  std::lock_guard lock(mu_);
  drivers_[id] = std::move(driver);
}

// The shared lock lets several readers copy at once, and the caller then walks its copy without
// holding up writers.
std::map<std::string, Backoff> FailureMap::copy() const {
  std::shared_lock lock(mu);
  return records;
}

// Fields not named here keep the defaults of the struct, so there is no status board and no recent
// log unless the caller sets them.
Environment DefaultEnvironment() {
  return Environment{
      .pool = std::make_shared<TaskPool>(),
      .strategies = std::make_shared<const strategy::Registry>(strategy::MakeRegistry()),
      .makeDriver = driver::MakeDriver,
  };
}

std::shared_ptr<DeviceGraph> buildGraph(const SiteConfiguration& config, const log::Logger& logger) {
  auto graph = MakeDeviceGraph(config.DeviceConfigurations.value_or(DeviceConfigurationMap{}), config.RootDeviceID);
  for (const auto& cycle : graph->BrokenCycles()) {
    std::string ids;
    // Joins the ids with a separator before all but the first: a and b give "a, b".
    for (const auto& id : cycle) ids += (ids.empty() ? "" : ", ") + id;
    logger.error("Device parents form a cycle; the first device is taken out of the tree", {{"deviceIds", ids}});
  }
  return graph;
}

SiteConfiguration withDefaultIntervals(SiteConfiguration config) {
  for (Duration* d : {&config.HeartbeatInterval, &config.PollingInterval, &config.UpdateInterval}) {
    // Run relies on this: with a period of zero a timer would be due again at once, and its loop
    // would start tasks without pause.
    if (d->count() <= 0) *d = kDefaultInterval;
  }
  return config;
}

// The publisher and the ledger are built from the members, not from the parameters, which have
// been moved from by then. This depends on collaborators_ and env_ being declared before them.
// snapshot_ is still null afterwards, so installSnapshot must come before any use of the snapshot.
Service::Service(std::string siteId, log::LoggerPtr logger, Collaborators collaborators, Environment env)
    : siteId_(std::move(siteId)),
      logger_(std::move(logger)),
      collaborators_(std::move(collaborators)),
      env_(std::move(env)),
      publisher_(std::make_shared<DiffPublisher>(collaborators_.publisher)),
      mainMeterSilentGauge_(metrics::NewMainMeterSilentGauge()),
      ledger_(env_.carResponseTime) {
  // Matches the initial mainMeterSilent_, so the gauge has a value before the first cycle.
  metrics::UpdateMainMeterSilentGauge(mainMeterSilentGauge_, false);
}

Result<std::shared_ptr<Service>> NewService(const Context& ctx, std::string siteId, log::LoggerPtr logger,
                                            Service::Collaborators collaborators, Environment env) {
  SiteConfiguration config;
  if (auto fetched = collaborators.configProvider->GetConfig(ctx, siteId); fetched) {
    config = std::move(*fetched);
    // A failed store is only logged, since the fetched configuration can be used without it.
    if (auto stored = collaborators.configStorage->StoreConfig(config); !stored) {
      logger->error("Failed to store config", {{"error", stored.error()}});
    }
  } else {
    logger->error("Failed to get config from backend", {{"error", fetched.error()}});
    logger->info("Falling back to locally stored config");
    auto local = collaborators.configStorage->LoadConfig();
    // With neither backend nor local copy there is nothing to run on, so no service is made. The
    // ID tags below follow the same rule.
    if (!local) return fail("load config", local.error());
    config = std::move(*local);
  }

  IdTags tags;
  if (auto fetched = collaborators.idTagProvider->GetIdTags(ctx, siteId); fetched) {
    tags = std::move(*fetched);
    if (auto stored = collaborators.idTagStorage->StoreIdTags(tags); !stored) {
      logger->error("Failed to store id tags", {{"error", stored.error()}});
    }
  } else {
    logger->error("Failed to get id tags from backend", {{"error", fetched.error()}});
    logger->info("Falling back to locally stored id tags");
    auto local = collaborators.idTagStorage->LoadIdTags();
    if (!local) return fail("load id tags", local.error());
    tags = std::move(*local);
  }

  // Must come before the service is made: config and logger are still needed here and are moved
  // away below.
  auto graph = buildGraph(config, *logger);
  auto gauges = std::make_shared<const metrics::GraphGauges>(graph);

  auto service = std::make_shared<Service>(std::move(siteId), std::move(logger), std::move(collaborators),
                                           std::move(env));
  // No lock is needed, as no other thread knows the service yet.
  service->idTags_ = std::move(tags);
  service->installSnapshot(std::make_shared<const Snapshot>(Snapshot{
      .config = withDefaultIntervals(std::move(config)),
      .graph = std::move(graph),
      .gauges = std::move(gauges),
      .drivers = std::make_shared<DriverMap>(),
      .failures = std::make_shared<FailureMap>(),
  }));
  return service;
}

SnapshotPtr Service::snapshot() const {
  std::lock_guard lock(snapshotMu_);
  return snapshot_;
}

void Service::installSnapshot(SnapshotPtr snap) {
  std::lock_guard lock(snapshotMu_);
  snapshot_ = std::move(snap);
}

// The service must be owned by a shared_ptr, as NewService makes it; otherwise shared_from_this
// throws.
void Service::startTask(std::function<void(Service&)> task) {
  // The task holds the service, so a task outliving Run never sees it freed.
  env_.pool->go([self = shared_from_this(), task = std::move(task)] { task(*self); });
}

Error Service::Run(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  // Held, not just read through: a pull may replace the snapshot meanwhile.
  const SnapshotPtr snap = snapshot();
  const SiteConfiguration& config = snap->config;
  reportCycle(snap, nullptr);  // the site as configured, until the first cycle ends

  // The periods are fixed for the life of Run; a later configuration does not change them.
  struct Timer {
    Duration period;
    Clock::time_point next;
    std::function<void(Service&, const Context&)> fire;
  };
  const auto start = Clock::now();
  // Each timer first fires one full period after start, which is why the tag refresh and the first
  // poll are also started by hand below. Publishing and the heartbeat wait for their first tick.
  std::vector<Timer> timers{
      {config.PollingInterval, start + config.PollingInterval,
       [](Service& s, const Context& c) { s.pollAndControlDevices(c); }},
      {config.HeartbeatInterval, start + config.HeartbeatInterval,
       [](Service& s, const Context& c) { s.sendHeartbeat(c); }},
      {config.UpdateInterval, start + config.UpdateInterval,
       [](Service& s, const Context& c) { s.publishUpdates(c); }},
      {env_.idTagRefreshInterval, start + env_.idTagRefreshInterval,
       [](Service& s, const Context& c) { s.GetIdTags(c); }},
  };

  startTask([ctx](Service& s) { s.GetIdTags(ctx); });
  startTask([ctx](Service& s) { s.pollAndControlDevices(ctx); });

  for (;;) {
    const auto next = std::min_element(timers.begin(), timers.end(),
                                       [](const Timer& a, const Timer& b) { return a.next < b.next; })->next;
    // The wait is cut to zero when the earliest tick is already past. A false result ends the
    // loop, and Run returns the context's error.
    if (!ctx.sleepFor(std::max(next - Clock::now(), Clock::duration::zero()))) break;
    const auto now = Clock::now();
    // One wake-up may find several timers due, so all are checked, not just the earliest.
    for (Timer& t : timers) {
      if (t.next > now) continue;
      startTask([ctx, fire = t.fire](Service& s) { fire(s, ctx); });
      // Like a ticker: a tick that could not be delivered in time is dropped.
      t.next += t.period;
      // With a period of 10 s and a tick due at 100, waking at 103 keeps the rhythm and sets 110.
      // Waking at 125 would leave 110 in the past, so the next tick is 135 and the missed ones are
      // not made up.
      if (t.next <= now) t.next = now + t.period;
    }
  }
  return *ctx.err();
}

void Service::GetIdTags(const Context& ctx) {
  auto tags = collaborators_.idTagProvider->GetIdTags(ctx, siteId_);
  if (!tags) {
    logger_->error("GetIdTags: Failed to get id tags from backend", {{"error", tags.error()}});
    // The tags in use stay in force when the fetch fails.
    return;
  }
  logger_->debug("GetIdTags: Got new id tags from backend");
  // Stored before the move below empties the result. A failed store does not keep the new tags
  // from being used.
  if (auto stored = collaborators_.idTagStorage->StoreIdTags(*tags); !stored) {
    logger_->error("GetIdTags: Failed to store id tags", {{"error", stored.error()}});
  }
  // Taken only now, so that neither the fetch nor the store blocks others who need the tags.
  std::lock_guard lock(tagsMu_);
  idTags_ = std::move(*tags);
}

}  // namespace loadwarden::service
