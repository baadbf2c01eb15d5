// The second half of a cycle: the strategy turns the polled graph into
// targets, the targets are checked against every fuse of the tree, and each
// device gets its own.

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <exception>

#include "core/clock.h"
#include "core/records.h"
#include "driver/common/chargelimit/chargelimit.h"
#include "metrics/devicegauges.h"
#include "status/build.h"
#include "status/gauges.h"
#include "service/service.h"
#include "strategy/graphdata.h"
#include "strategy/uncontrolled.h"

namespace loadwarden::service {

// Runs one full cycle on a single snapshot, so a configuration change midway cannot mix two
// graphs. The report comes last and is made however controlDevices returned; end carries the
// result between them.
void Service::pollAndControlDevices(const Context& ctx) {
  // Taken before polling and strategy: followMainMeter ignores a main meter verdict older than
  // this time, and the reported duration counts from it.
  CycleEnd end{.started = Now()};
  const SnapshotPtr snap = snapshot();
  pollDevices(ctx, snap);
  // Comes after the polls because they create the drivers on first use; without a driver this
  // check puts itself off to the next cycle.
  checkMainMeterCurrents(snap);
  controlDevices(ctx, snap, end);
  reportCycle(snap, &end);
}

// Each early return leaves its reason in end and writes nothing to the devices. Only targets that
// pass validation outside a dry run reach applyTargetState.
void Service::controlDevices(const Context& ctx, const SnapshotPtr& snap, CycleEnd& end) {
  const SiteConfiguration& config = snap->config;
  const strategy::Strategy* strategy = env_.strategies->Find(config.Strategy);
  if (strategy == nullptr) {
    logger_->error("Failed to execute strategy: invalid strategy", {{"strategy", config.Strategy}});
    end.outcome = status::Outcome::InvalidStrategy;
    end.error = "invalid strategy \"" + config.Strategy + "\"";
    return;
  }
  const auto idTags = getAuthenticatedIdTags();
  auto targets = strategy->Execute(*snap->graph, config.AvailableGridCurrent, config.StrategyParameters, idTags);
  if (!targets) {
    logger_->error("Failed to execute strategy", {{"error", targets.error()}});
    end.outcome = status::Outcome::StrategyError;
    end.error = targets.error().message();
    return;
  }
  // Must follow Execute, since it reads the verdict the strategy left in the main meter watch.
  followMainMeter(*snap->graph, end.started);
  if (config.CollectMetrics) {
    snap->gauges->UpdateFailures(snap->failures->copy());
    snap->gauges->UpdateState();
    snap->gauges->UpdateTargets(*targets);
  }
  logger_->debug("Successfully executed strategy", {{"strategy", config.Strategy}});
  // Stored before validation, so the report also shows targets that are then rejected or held back
  // by a dry run.
  end.targets = *targets;
  if (auto valid = validateTargetState(*targets, *snap->graph); !valid) {
    logger_->error("Invalid target state detected", {{"error", valid.error()}});
    end.outcome = status::Outcome::InvalidTargetState;
    end.error = valid.error().message();
    return;
  }
  if (config.DryRun) {
    end.outcome = status::Outcome::DryRun;
    return;
  }
  end.waiting = applyTargetState(ctx, snap, *targets);
  logger_->debug("Applied target state to devices");
}

// With a null end it publishes the site without a last cycle, targets or waiting cars, and records
// no cycle.
void Service::reportCycle(const SnapshotPtr& snap, const CycleEnd* end) {
  std::optional<status::Cycle> cycle;
  if (end != nullptr) {
    cycle = status::Cycle{.Started = end->started,
                          .DurationSeconds = std::chrono::duration<double>(Now().since(end->started)).count(),
                          .Result = end->outcome,
                          .Error = end->error};
  }
  // Configuration, graph and targets are passed as plain pointers, so snap and end must outlive
  // the Build call below.
  status::CycleFacts facts{.SiteId = siteId_,
                           .Config = &snap->config,
                           .Graph = snap->graph.get(),
                           .LastCycle = cycle,
                           .Targets = end != nullptr && end->targets ? &*end->targets : nullptr,
                           .Failures = snap->failures->copy()};
  if (end != nullptr) facts.WaitingForCars = end->waiting;
  const Duration interval = snap->config.PollingInterval;
  // Uses the same rule as polling. With a 2 s interval, two failures pause a device for 5 * 2 * 2
  // s = 20 s; four would give 40 s, which is capped at 30 s.
  facts.RetryAt = [this, interval](const Backoff& record) { return retryAt(record, interval); };
  {
    std::lock_guard lock(mainMeterMu_);
    facts.SilentSince = silentSince_;
  }
  {
    // The snapshot comparison below matters when a cycle overlaps a configuration change: the old
    // graph would otherwise erase writes of devices only the new one has.
    std::lock_guard lock(writesMu_);
    // Devices no longer configured are forgotten with the configuration.
    if (snap == snapshot()) std::erase_if(lastWrites_, [&](const auto& w) { return !snap->graph->GetDevice(w.first); });
    facts.Writes = lastWrites_;
  }
  {
    std::lock_guard lock(tagsMu_);
    facts.TagsByController = idTagsByController_;
  }
  if (env_.recentLog) facts.Log = env_.recentLog->Lines();
  status::Site site = status::Build(facts);
  if (end != nullptr) status::RecordCycle(site);
  if (env_.board) env_.board->Publish(std::move(site));
}

// Joins controller to tag id with tag id to tag. If A has known tag T1 and B has unknown T9, the
// result holds only A and one error is logged for B. The strategy gets a copy, so it runs without
// tagsMu_.
std::map<std::string, IdTag> Service::getAuthenticatedIdTags() {
  std::map<std::string, IdTag> authorised;
  std::vector<std::pair<std::string, std::string>> unknown;  // logged after the lock is released
  {
    std::lock_guard lock(tagsMu_);
    for (const auto& [controller, tagId] : idTagsByController_) {
      auto it = idTags_.find(tagId);
      if (it == idTags_.end()) {
        unknown.emplace_back(tagId, controller);
      } else {
        authorised.emplace(controller, it->second);
      }
    }
  }
  for (const auto& [tagId, controller] : unknown) {
    logger_->error("getAuthenticatedIdTags: unknown id tag", {{"idTag", tagId}, {"evseControllerId", controller}});
  }
  return authorised;
}

namespace {

// The lowest line-to-neutral voltage of the main meter's reading in this
// cycle, leaving out a phase it does not have (or has lost).
std::optional<double> lowestSupplyVoltage(const strategy::GraphData& data) {
  if (data.MainMeter == nullptr) return std::nullopt;
  const auto poll = strategy::PollOf(data, *data.MainMeter);
  if (!poll->State.PowerReading || !poll->State.PowerReading->AC) return std::nullopt;
  const ThreePhaseVoltage& v = poll->State.PowerReading->AC->Voltage;
  std::optional<double> lowest;
  // Phases of 231 V, 229 V and none give 229 V. A phase near zero is skipped, as it would
  // otherwise become the minimum; with no usable phase the result is empty.
  for (const std::optional<double>& phase : {v.L1N, v.L2N, v.L3N}) {
    if (!phase || !std::isfinite(*phase) || *phase < driver::chargelimit::kLowestPlausibleVoltage) continue;
    lowest = lowest ? std::min(*lowest, *phase) : *phase;
  }
  return lowest;
}

// By position: the most current a device's reading shows on any phase; 0
// without one.
std::vector<double> carsDrawing(const strategy::GraphData& data) {
  std::vector<double> drawing(data.Polls.size(), 0.0);
  for (size_t p = 0; p < data.Polls.size(); ++p) {
    const auto& reading = data.Polls[p]->State.PowerReading;
    if (!reading || !reading->AC) continue;
    const ThreePhaseCurrent& i = reading->AC->Current;
    for (const std::optional<double>& phase : {i.L1, i.L2, i.L3}) {
      // The sign only tells direction, so -10 A on L1 and 6 A on L2 count as 10 A. Missing or
      // non-finite phases leave the value alone.
      if (phase && std::isfinite(*phase)) drawing[p] = std::max(drawing[p], std::abs(*phase));
    }
  }
  return drawing;
}

}  // namespace

// Writes in two rounds, with the second planned from what the first achieved. Returns the devices
// whose second-round target is still below what the strategy wanted on some phase.
std::set<std::string> Service::applyTargetState(const Context& ctx, const SnapshotPtr& snap,
                                                const TargetStates& targets) {
  const DeviceGraph& graph = *snap->graph;
  const auto index = strategy::IndexOf(graph);
  // A second look at the balance: what flows through each fuse besides the
  // chargers, and the supply voltage the drivers convert power limits with.
  std::vector<strategy::PhaseValues> uncontrolled;
  std::vector<double> drawing;
  std::optional<double> supply;
  // If the graph data cannot be read, the plan is still made, with empty draws and no supply
  // voltage.
  if (auto data = strategy::ReadGraphData(graph)) {
    uncontrolled = strategy::UncontrolledDraw(*data);
    drawing = carsDrawing(*data);
    supply = lowestSupplyVoltage(*data);
  }
  TargetStates told;
  told.reserve(targets.size());
  for (const auto& [id, target] : targets) {
    TargetDeviceState t = target;
    if (const Device* device = graph.GetDevice(id)) t.DrawsOn = strategy::LimitsOf(device->Config).ChargesOn();
    t.SupplyVoltage = supply;
    told.insert_or_assign(id, t);
  }

  // One cycle's writes at a time: each plans on what the writes before it left.
  std::lock_guard lock(wireMu_);
  // Done before planning, because the plan reads the ledger. wireMu_ stays held through both
  // rounds, waits included.
  ledger_.Keep([&](const std::string& id) { return graph.GetDevice(id) != nullptr; });
  const WritePlan plan(*index, uncontrolled, told, ledger_, drawing);
  writeRound(ctx, snap, plan.First());
  // Planned only after writeRound has recorded the first round, so a failed or unfinished write
  // there is taken into account.
  const TargetStates raises = plan.Second(ledger_, Now());
  writeRound(ctx, snap, raises);

  std::set<std::string> waiting;
  for (const auto& [id, raise] : raises) {
    auto wanted = told.find(id);
    if (wanted == told.end()) continue;
    const PhaseValues got = PhasesOf(raise);
    const PhaseValues want = PhasesOf(wanted->second);
    for (int x = 0; x < 3; ++x) {
      // The 0.005 A margin absorbs rounding: for a wanted 16 A, 15.997 A counts as reached, while
      // 10 A marks the device as waiting.
      if (got[x] < want[x] - 0.005) waiting.insert(id);
    }
  }
  return waiting;
}

// Starts all writes together, waits for a limited time and records each result in the ledger. The
// caller must hold wireMu_, which guards the ledger here.
void Service::writeRound(const Context& ctx, const SnapshotPtr& snap, const TargetStates& targets) {
  if (targets.empty()) return;
  auto round = std::make_shared<WriteRound>();
  round->targets = targets;
  // Sized up front so each write fills its own slot. Slots follow the iteration order of
  // round->targets, which must not change before the results are read in the same order.
  round->ended.resize(targets.size());
  // Counted before the writes are posted; otherwise the wait could find a zero count and return at
  // once.
  round->group.add(static_cast<int64_t>(round->targets.size()));
  // Every write is a coroutine on the event loop, started there in one go.
  EventLoop& loop = EventLoop::Shared();
  // The service, snapshot and round are captured as owners because writes can outlive this call
  // when the wait times out.
  loop.post([self = shared_from_this(), ctx, snap, round, &loop] {
    size_t slot = 0;
    for (const auto& [id, target] : round->targets) loop.spawn(writeOne(self, ctx, snap, round, slot++, id, target));
  });
  // The limit ends only the waiting. The writes run under ctx, so they are not cancelled when it
  // passes.
  auto [limit, cancel] = withTimeout(ctx, env_.writeRoundLimit);
  round->group.wait(limit);
  cancel();

  // Needed even after the wait, since late writes may still be filling their slots.
  std::lock_guard lock(round->mu);
  size_t slot = 0;
  for (const auto& [id, target] : round->targets) {
    const auto& ended = round->ended[slot++];
    // A write still under way may yet land: reckoned as one that failed.
    ledger_.Record(id, PhasesOf(target), ended && ended->first, ended ? ended->second : Now());
  }
}

// An empty failure means success. Only the latest write per device is kept, and a device missing
// from the graph is counted with an empty name.
void Service::noteWrite(const Snapshot& snap, const std::string& id, const std::optional<Error>& failure) {
  status::Write write{.At = Now(), .Ok = !failure};
  if (failure) {
    write.Error = failure->message();
    const Device* device = snap.graph->GetDevice(id);
    status::RecordWriteFailure(id, device != nullptr ? device->Config.Name : "");
  }
  std::lock_guard lock(writesMu_);
  lastWrites_.insert_or_assign(id, std::move(write));
}

// Parameters are taken by value so the coroutine's frame owns them across suspension; self also
// keeps the service alive while applyOne runs on it.
Task<void> Service::writeOne(std::shared_ptr<Service> self, Context ctx, SnapshotPtr snap,
                             std::shared_ptr<WriteRound> round, size_t slot, std::string id, TargetDeviceState target) {
  const bool ok = co_await self->applyOne(ctx, snap, id, target);
  // Locked only after the await, so no lock is held while suspended. The slot is filled before
  // done(), so a waiter released by it finds the result.
  std::lock_guard lock(round->mu);
  round->ended[slot] = std::pair{ok, Now()};
  round->group.done();
}

// Returns true only when the driver accepted the target. Exceptions become false, so writeOne goes
// on to signal its group.
Task<bool> Service::applyOne(Context ctx, SnapshotPtr snap, std::string id, TargetDeviceState target) {
  std::optional<std::string> panic;
  try {
    // Only looks the driver up and never creates one; a missing driver counts as a failed write.
    const driver::DriverPtr instance = snap->drivers->find(id);
    if (!instance) {
      logger_->error("Strategy produced target state for a device without a driver", {{"deviceId", id}});
      noteWrite(*snap, id, Error("the device has no driver"));
      co_return false;
    }
    auto applied = co_await instance->ApplyTargetStateAsync(ctx, target);
    noteWrite(*snap, id, applied ? std::nullopt : std::optional<Error>(applied.error()));
    if (!applied) {
      logger_->error("Failed to apply target state for device", {{"error", applied.error()}, {"deviceId", id}});
      co_return false;
    }
    logger_->debug("Applied target state to device", {{"deviceId", id}});
    co_return true;
  } catch (const std::exception& e) {
    // Copied, because the exception's text may not outlive the handler; both handlers share the
    // reporting below.
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  noteWrite(*snap, id, Error(*panic));
  logger_->error("Panic while applying target state to device",
                 {{"error", *panic}, {"deviceId", id}, {"stacktrace", log::Bytes{stackTrace()}}});
  co_return false;
}

}  // namespace loadwarden::service
