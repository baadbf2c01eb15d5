/*
 * Turns the facts of one control cycle into the Site record that the status page shows. Build
 * reads the device graph, has a Reckoning work out load, planned load and headroom for each node
 * and site phase, and then describes chargers, meters and nodes from it. Asking what holds a
 * charger back also marks the fuse or grid phase responsible, so the order counts: the grid's
 * figures are set before the chargers are judged, and nodes and grid phases are copied out only
 * after the last charger.
 */
#include "status/build.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/clock.h"
#include "driver/driver.h"
#include "strategy/graphdata.h"
#include "strategy/nodelimits.h"
#include "strategy/uncontrolled.h"

namespace loadwarden::status {

namespace {

using strategy::GraphIndex;
using strategy::kNoNode;
using strategy::PhaseValues;

// Stands for "no limit" as the start of a search for the smallest value, so code that ends with it
// still in hand has found none.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A car counts as charging from this current on.
constexpr double kChargingFrom = 1.0;
// A target this close to what limits it has reached it (targets are rounded
// down to hundredths).
constexpr double kReached = 0.05;

// Matches exact type names, whatever the driver can do. A type missing here still becomes a
// charger in kindOf when its driver is controllable.
bool isCharger(std::string_view driver) {
  return driver == "ALFEN" || driver == "AMPERFIED_CONNECT" || driver == "BENDER" || driver == "BENDER_MASTER" ||
         driver == "BENDER_SLAVE" || driver == "CHARGE_POST" || driver == "COMPLEO" ||
         driver == "ALPITRONIC_HYPERCHARGER";
}

// The order of the tests decides where several fit: a controllable device with children is a
// charger, and a METER with children is a fuse, which lets measuredAt use its own reading as the
// load of that node.
NodeKind kindOf(const loadwarden::Device& device, const DevicePoll& poll, bool hasChildren, bool isRoot) {
  const std::string& type = device.Config.DriverType;
  if (isCharger(type) || (poll.Driver && poll.Driver->IsControllable())) return NodeKind::Charger;
  if (hasChildren || isRoot || type == "BREAKER") return NodeKind::Fuse;
  if (type == "INVERTER" || type == "HUAWEI") return NodeKind::Inverter;
  if (type == "SMA_SUNNY_STORAGE") return NodeKind::Storage;
  if (type == "METER" || type == "GENERIC" || type == "SMA_ENERGY_METER" || type == "PHOENIX_EMPRO" ||
      type == "PLEXLOG" || type.starts_with("CG_EM")) {
    return NodeKind::Meter;
  }
  return NodeKind::Other;
}

// A missing reading, or one without an AC part, gives three absent phases rather than zeros, so
// that the record can tell "not measured" from "no current".
MaybePhases currentsOf(const std::optional<PowerReading>& reading) {
  if (!reading || !reading->AC) return {};
  const ThreePhaseCurrent& i = reading->AC->Current;
  return {i.L1, i.L2, i.L3};
}

// What a reading shows flowing on each of the device's phases, in either
// direction: a fuse carries both alike.
PhaseValues magnitudes(const MaybePhases& currents) {
  // An absent or non-finite phase counts 0: readings of -7, absent and 3 give 7, 0 and 3.
  PhaseValues m{};
  for (int x = 0; x < 3; ++x) {
    if (currents[x] && std::isfinite(*currents[x])) m[x] = std::abs(*currents[x]);
  }
  return m;
}

PhaseValues targetPhases(const TargetDeviceState& t) {
  // Absent, non-finite and negative targets count 0, so one bad value cannot spoil the sums of the
  // nodes above.
  auto value = [](const std::optional<double>& v) { return v && std::isfinite(*v) ? std::max(*v, 0.0) : 0.0; };
  return {value(t.CurrentPhase1), value(t.CurrentPhase2), value(t.CurrentPhase3)};
}

std::optional<Failures> failuresOf(const CycleFacts& facts, const loadwarden::Device& device, const DevicePoll& poll) {
  auto it = facts.Failures.find(device.ID);
  if (it == facts.Failures.end() || it->second.FailCount == 0) return std::nullopt;
  // FailCount is compared as a 64-bit number and capped at the largest int before the cast, so a
  // huge count cannot wrap to a negative one.
  Failures f{.Count = static_cast<int>(std::min<int64_t>(it->second.FailCount, std::numeric_limits<int>::max()))};
  if (facts.RetryAt) f.RetryAt = facts.RetryAt(it->second);
  if (poll.State.Error) f.Error = *poll.State.Error;
  return f;
}

MeterStatus meterStatus(strategy::MainMeterStatus status) {
  switch (status) {
    case strategy::MainMeterStatus::Reading: return MeterStatus::Reading;
    case strategy::MainMeterStatus::Held: return MeterStatus::Held;
    case strategy::MainMeterStatus::Silent: return MeterStatus::Silent;
    case strategy::MainMeterStatus::None: return MeterStatus::None;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so that a compiler
  // can point out a new one left unhandled.
  return MeterStatus::None;
}

// The site's load per node, on site phases, and what holds each charger.
class Reckoning {
 public:
  // Keeps references to facts and index and the pointer data, so all three must outlive this
  // object; data may be null. The steps build on each other: reckonChargers needs the polls, and
  // reckonNodes needs the kinds, the uncontrolled draw and the chargers' sums.
  Reckoning(const CycleFacts& facts, const GraphIndex& index, const strategy::GraphData* data)
      : facts_(facts), index_(index), data_(data), n_(index.Size()) {
    polls_.resize(n_);
    kinds_.resize(n_);
    drawn_.assign(n_, PhaseValues{});
    planned_.assign(n_, PhaseValues{});
    for (size_t p = 0; p < n_; ++p) {
      const loadwarden::Device& device = index.Node(p);
      // The polls of the balance are preferred, so that the loads rest on the same readings as the
      // uncontrolled draw taken from that data.
      polls_[p] = data != nullptr && p < data->Polls.size() ? data->Polls[p] : device.Poll();
      kinds_[p] = kindOf(device, *polls_[p], !index.Children(p).empty(), p == index.Root());
    }
    if (data != nullptr) uncontrolled_ = strategy::UncontrolledDraw(*data);
    // Without balance data the vector is still empty here; padding it with zeros lets reckonNodes
    // index it by any position.
    uncontrolled_.resize(n_, PhaseValues{});
    reckonChargers();
    reckonNodes();
  }

  const DevicePoll& Poll(size_t p) const { return *polls_[p]; }
  NodeKind Kind(size_t p) const { return kinds_[p]; }
  const std::array<FusePhase, 3>& Phases(size_t p) const { return phases_[p]; }
  bool Measured(size_t p) const { return measured_[p]; }
  const std::array<FusePhase, 3>& GridPhases() const { return grid_; }

  // Fills in what holds the charger at p back, and marks the full phase.
  void Limit(size_t p, Charger& charger, MeterStatus meter) {
    // The tests run from the broadest cause to the narrowest and the first that fits wins. Car and
    // Requested must be filled in beforehand, and SetGrid must have run, or the grid could never
    // be found full.
    const loadwarden::Device& device = index_.Node(p);
    const strategy::NodeLimits& limits = index_.Limits(p);
    const std::array<bool, 3> on = limits.ChargesOn();
    charger.Min = std::max(limits.ChargingFloor, strategy::kLeastChargingCurrent);
    for (int x = 0; x < 3; ++x) {
      // The smallest maximum among the phases the charger charges on; Max stays absent when none
      // of them has one.
      if (on[x] && limits.HasMax[x]) charger.Max = std::min(charger.Max.value_or(kInfinity), limits.Max[x]);
    }
    const TargetDeviceState* target = targetOf(device.ID);
    if (meter == MeterStatus::Silent) {
      charger.LimitedBy = Limiter::MainMeter;
      return;
    }
    if (target == nullptr) {
      const DevicePoll& poll = *polls_[p];
      // A device without a driver is reported as having no target, since nothing shows that it
      // cannot be controlled.
      charger.LimitedBy = poll.Driver && !poll.Driver->IsControllable() ? Limiter::NotControlled : Limiter::NoTarget;
      return;
    }
    if (charger.Car == CarState::Absent) {
      charger.LimitedBy = Limiter::NoCar;
      return;
    }
    const PhaseValues told = targetPhases(*target);
    // The lowest target among the charging phases counts, as a car takes one current on all of
    // them: told 16, 10 and 16, it is given 10.
    double given = kInfinity;
    for (int x = 0; x < 3; ++x) {
      if (on[x]) given = std::min(given, told[x]);
    }
    const double maximum = charger.Max.value_or(kInfinity);
    // No charging phase was found. Left infinite, the value would pass the next test even against
    // an infinite maximum and be reported as Maximum.
    if (given == kInfinity) given = 0;
    // With a maximum of 16, a target of 15.96 has reached it, as the line is drawn at 15.95.
    if (given >= maximum - kReached) {
      charger.LimitedBy = Limiter::Maximum;
      return;
    }
    // Without the test for more than 0, a charger told 0 whose car requests 0 would count as
    // having its demand met.
    if (charger.Requested && given > 0 && given >= *charger.Requested - kReached) {
      charger.LimitedBy = Limiter::Demand;
      return;
    }
    if (facts_.WaitingForCars.contains(device.ID)) {
      charger.LimitedBy = Limiter::WaitingForCars;
      return;
    }
    const bool nothing = given < kReached;
    // What it would need to get more: a step worth the name, or its floor.
    const double need = nothing ? std::max(limits.ChargingFloor, strategy::kLeastChargingCurrent) : kFullWithin;
    // Looks at the charger's phases in its own order and translates each to the site phase it
    // loads. A phase without a maximum has no headroom value and is never full; sitePhase is
    // written only when the answer is true.
    auto full = [&](const std::array<FusePhase, 3>& phases, int& sitePhase) {
      for (int x = 0; x < 3; ++x) {
        if (!on[x]) continue;
        const FusePhase& phase = phases[limits.Site[x]];
        if (phase.Headroom && *phase.Headroom < need) {
          sitePhase = limits.Site[x];
          return true;
        }
      }
      return false;
    };
    int sitePhase = 0;
    // Climbs from the parent upwards, so the nearest full fuse is named even when one higher up is
    // full too. Only that one phase is marked as binding. Site phases count from 0 here and from 1
    // in the record.
    for (size_t q = index_.Parent(p); q != kNoNode; q = index_.Parent(q)) {
      if (!full(phases_[q], sitePhase)) continue;
      phases_[q][sitePhase].Binding = true;
      charger.LimitedBy = nothing ? Limiter::Minimum : Limiter::Fuse;
      charger.LimitNode = index_.Node(q).ID;
      charger.LimitNodeName = index_.Node(q).Config.Name;
      charger.LimitSitePhase = sitePhase + 1;
      return;
    }
    if (full(grid_, sitePhase)) {
      grid_[sitePhase].Binding = true;
      charger.LimitedBy = nothing ? Limiter::Minimum : Limiter::Grid;
      charger.LimitSitePhase = sitePhase + 1;
      return;
    }
    // No phase on the way up is short of room, so a charger told nothing is put down to its
    // minimum, and any other to the strategy's own choice.
    charger.LimitedBy = nothing ? Limiter::Minimum : Limiter::Strategy;
  }

  // The grid's phases once every charger has marked what holds it.
  void SetGrid(std::optional<double> limit) {
    // Without a root there is no load to copy, and the grid keeps no maximum and no headroom.
    if (index_.Root() == kNoNode) return;
    for (int s = 0; s < 3; ++s) {
      FusePhase& g = grid_[s];
      g.Max = limit;
      g.Load = phases_[index_.Root()][s].Load;
      g.Planned = phases_[index_.Root()][s].Planned;
      // May go below zero: a limit of 40 with 45 planned leaves -5, which counts as full for any
      // charger on that phase.
      if (limit) g.Headroom = *limit - g.Planned;
    }
  }

 private:
  // Null both when the cycle has no targets at all and when this device has none. The pointer
  // leads into the facts' own map.
  const TargetDeviceState* targetOf(const std::string& id) const {
    if (facts_.Targets == nullptr) return nullptr;
    auto it = facts_.Targets->find(id);
    return it == facts_.Targets->end() ? nullptr : &it->second;
  }

  // What each controllable device draws now and will once its car follows
  // its target, on site phases, as the strategies count it.
  void reckonChargers() {
    for (size_t p = 0; p < n_; ++p) {
      const DevicePoll& poll = *polls_[p];
      if (!poll.Driver || !poll.Driver->IsControllable()) continue;
      const loadwarden::Device& device = index_.Node(p);
      // These devices keep zeros in drawn_ and planned_, and so add nothing to the nodes above
      // them.
      if (device.Config.IgnoreState || device.Config.IsMainMeter) continue;
      if (IsValid(poll.State.PowerReading)) {
        drawn_[p] = index_.Limits(p).OnSite(magnitudes(currentsOf(poll.State.PowerReading)));
      }
      const TargetDeviceState* target = targetOf(device.ID);
      // A device without a target is expected to go on drawing what it draws now; with one, the
      // whole target counts, even if the car takes less.
      planned_[p] = target != nullptr ? index_.Limits(p).OnSite(targetPhases(*target)) : drawn_[p];
    }
  }

  void reckonNodes() {
    phases_.assign(n_, {});
    measured_.assign(n_, false);
    // Sums over each node's subtree, children before their parents.
    std::vector<PhaseValues> drawnBelow(n_, PhaseValues{});
    std::vector<PhaseValues> plannedBelow(n_, PhaseValues{});
    const auto& tree = index_.Tree();
    // Walking the pre-order backwards means a node's own sums are complete before they are passed
    // on. The tree's Parent holds steps, not positions, hence the second lookup. Two chargers
    // drawing 10 and 6 on one site phase give their fuse 16 there. Devices outside the tree are
    // not visited and add to no parent.
    for (size_t step = tree.Node.size(); step-- > 0;) {
      const size_t p = tree.Node[step];
      if (tree.Parent[step] == kNoNode) continue;
      const size_t parent = tree.Node[tree.Parent[step]];
      for (int s = 0; s < 3; ++s) {
        drawnBelow[parent][s] += drawnBelow[p][s] + drawn_[p][s];
        plannedBelow[parent][s] += plannedBelow[p][s] + planned_[p][s];
      }
    }
    for (size_t p = 0; p < n_; ++p) {
      const strategy::NodeLimits& limits = index_.Limits(p);
      std::array<FusePhase, 3>& phases = phases_[p];
      for (int x = 0; x < 3; ++x) {
        // Maxima are given on the device's own phases and stored by site phase. Where two own
        // phases load the same site phase, the lower maximum holds.
        if (!limits.HasMax[x] || !limits.Draws[x]) continue;
        std::optional<double>& max = phases[limits.Site[x]].Max;
        max = max ? std::min(*max, limits.Max[x]) : limits.Max[x];
      }
      PhaseValues load{};
      const std::optional<PhaseValues> meter = measuredAt(p);
      measured_[p] = meter.has_value();
      for (int s = 0; s < 3; ++s) {
        // A meter's reading replaces the reckoned sum on all three phases. Uncontrolled draw is
        // taken per node as it stands; only the controllable devices' draw was summed from below.
        load[s] = meter ? (*meter)[s] : uncontrolled_[p][s] + drawnBelow[p][s];
        if (kinds_[p] == NodeKind::Charger) load[s] = drawn_[p][s];
      }
      for (int s = 0; s < 3; ++s) {
        FusePhase& phase = phases[s];
        phase.Load = load[s];
        // As the strategies reckon it, whether or not a meter measures the
        // node: what they leave as headroom is what the page shows.
        phase.Planned = kinds_[p] == NodeKind::Charger ? planned_[p][s] : uncontrolled_[p][s] + plannedBelow[p][s];
        // A fuse of 32 with 10 flowing and 30 planned has 2 left, not 22.
        if (phase.Max) phase.Headroom = *phase.Max - phase.Planned;
      }
    }
  }

  // A meter's reading of what flows through the node: the main meter's at
  // the root, or the node's own where it is a meter with devices below.
  std::optional<PhaseValues> measuredAt(size_t p) const {
    if (kinds_[p] != NodeKind::Fuse) return std::nullopt;
    if (p == index_.Root()) {
      // Only a fresh reading counts as measured; in any other status, Held included, the root
      // shows the reckoned sum.
      if (data_ == nullptr || data_->MainMeter == nullptr ||
          data_->MeterStatus != strategy::MainMeterStatus::Reading) {
        return std::nullopt;
      }
      const auto poll = strategy::PollOf(*data_, *data_->MainMeter);
      if (!IsValid(poll->State.PowerReading)) return std::nullopt;
      const size_t meter = index_.Find(*data_->MainMeter);
      if (meter == kNoNode) return std::nullopt;
      // The phases are translated by the meter's own mapping, not the root's, since the currents
      // are on the meter's phases.
      return index_.Limits(meter).OnSite(magnitudes(currentsOf(poll->State.PowerReading)));
    }
    const DevicePoll& own = *polls_[p];
    // A reading without AC would otherwise turn into three zeros and pass for a measured load of
    // nothing.
    if (!IsValid(own.State.PowerReading) || !own.State.PowerReading->AC) return std::nullopt;
    return index_.Limits(p).OnSite(magnitudes(currentsOf(own.State.PowerReading)));
  }

  const CycleFacts& facts_;
  const GraphIndex& index_;
  const strategy::GraphData* data_;
  const size_t n_;
  std::vector<std::shared_ptr<const DevicePoll>> polls_;
  std::vector<NodeKind> kinds_;
  std::vector<PhaseValues> uncontrolled_;
  std::vector<PhaseValues> drawn_;
  std::vector<PhaseValues> planned_;
  std::vector<std::array<FusePhase, 3>> phases_;
  std::vector<bool> measured_;
  std::array<FusePhase, 3> grid_{};
};

// One phase at 1 A or more is enough for Charging. With 0.6 A flowing, a car requesting 10 is
// Present, and without a request it is Absent. Without any reading nothing can be said.
CarState carState(const DevicePoll& poll) {
  const auto& reading = poll.State.PowerReading;
  if (!reading) return CarState::Unknown;
  for (double i : magnitudes(currentsOf(reading))) {
    if (i >= kChargingFrom) return CarState::Charging;
  }
  if (poll.State.RequestedCurrent && *poll.State.RequestedCurrent > 0) return CarState::Present;
  return CarState::Absent;
}

// Describes the first main meter the graph lists. If there is none, the status keeps its default.
MainMeter mainMeterOf(const CycleFacts& facts, const GraphIndex& index, const strategy::GraphData* data) {
  MainMeter meter;
  for (const auto& [id, device] : facts.Graph->Devices()) {
    if (!device->Config.IsMainMeter) continue;
    meter.Id = id;
    meter.Name = device->Config.Name;
    const auto poll = data != nullptr ? strategy::PollOf(*data, *device) : device->Poll();
    meter.Current = currentsOf(poll->State.PowerReading);
    if (poll->State.Error) meter.Error = *poll->State.Error;
    // Without balance data the meter counts as silent, and Limit then gives that as the reason for
    // every charger.
    meter.Status = data != nullptr ? meterStatus(data->MeterStatus) : MeterStatus::Silent;
    break;
  }
  meter.LastReading = index.MainMeter().LastValid();
  if (meter.Status == MeterStatus::Silent) meter.SilentSince = facts.SilentSince;
  return meter;
}

}  // namespace

// Config and Graph are dereferenced unchecked and must be set; Targets may be null.
Site Build(const CycleFacts& facts) {
  Site site;
  const SiteConfiguration& config = *facts.Config;
  site.Id = facts.SiteId;
  site.Strategy = config.Strategy;
  site.PollingIntervalSeconds = std::chrono::duration<double>(config.PollingInterval).count();
  site.DryRun = config.DryRun;
  site.Generated = Now();
  site.LastCycle = facts.LastCycle;
  site.Log = facts.Log;

  const DeviceGraph& graph = *facts.Graph;
  const auto index = strategy::IndexOf(graph);
  auto data = strategy::ReadGraphData(graph);
  // Points into data, which must therefore live as long as the Reckoning that uses it.
  const strategy::GraphData* balance = data ? &*data : nullptr;
  site.Main = mainMeterOf(facts, *index, balance);

  Reckoning reckoning(facts, *index, balance);
  // The configured current is the sum over three phases, so 120 gives a limit of 40 on each.
  if (config.AvailableGridCurrent) site.GridConnection.Limit = *config.AvailableGridCurrent / 3;
  reckoning.SetGrid(site.GridConnection.Limit);

  std::vector<size_t> order = index->Tree().Node;
  std::vector<bool> inTree(index->Size(), false);
  for (size_t p : order) inTree[p] = true;
  for (size_t p = 0; p < index->Size(); ++p) {
    // Devices that the root does not reach follow after the tree, so that they still appear in the
    // record.
    if (!inTree[p]) order.push_back(p);
  }
  // Depth by position, parents come first in the order.
  std::vector<int> depth(index->Size(), 0);
  for (size_t p : order) {
    const size_t parent = index->Parent(p);
    // Reads the parent's depth, which the tree's order has already filled in. Devices outside the
    // tree stand at 0.
    depth[p] = inTree[p] && parent != kNoNode ? depth[parent] + 1 : 0;
  }

  for (size_t p : order) {
    const loadwarden::Device& device = index->Node(p);
    const DevicePoll& poll = reckoning.Poll(p);
    const NodeKind kind = reckoning.Kind(p);
    if (kind == NodeKind::Charger) {
      Charger c{.Id = device.ID,
                .Name = device.Config.Name,
                .Parent = device.Config.ParentDeviceId.value_or(""),
                .Driver = device.Config.DriverType,
                .Car = carState(poll),
                .Drawn = currentsOf(poll.State.PowerReading),
                .Requested = poll.State.RequestedCurrent};
      // LoadedSitePhase is asked with phases counted from 1, while the array counts from 0.
      for (int x = 0; x < 3; ++x) c.SitePhase[x] = device.Config.PhaseMapping.LoadedSitePhase(x + 1);
      if (facts.Targets != nullptr) {
        if (auto it = facts.Targets->find(device.ID); it != facts.Targets->end()) {
          c.Target = {it->second.CurrentPhase1, it->second.CurrentPhase2, it->second.CurrentPhase3};
        }
      }
      if (device.Config.EvseControllerId) {
        if (auto it = facts.TagsByController.find(*device.Config.EvseControllerId);
            it != facts.TagsByController.end()) {
          c.IdTag = MaskIdTag(it->second);
        }
      }
      if (auto it = facts.Writes.find(device.ID); it != facts.Writes.end()) c.LastWrite = it->second;
      c.Failing = failuresOf(facts, device, poll);
      // Must come after Car and Requested are set, which it reads, and before the charger is moved
      // into the list.
      reckoning.Limit(p, c, site.Main.Status);
      site.Chargers.push_back(std::move(c));
    } else if (kind != NodeKind::Fuse) {
      Meter d{.Id = device.ID, .Name = device.Config.Name, .Driver = device.Config.DriverType, .Kind = kind};
      if (const auto& reading = poll.State.PowerReading) {
        d.Current = currentsOf(reading);
        if (reading->AC) d.PowerW = reading->AC->Power.Total;
        // DC power stands in only where the AC side gives no total.
        if (!d.PowerW && reading->DC) d.PowerW = reading->DC->Power;
        d.ReadingAt = reading->Timestamp;
      }
      d.Failing = failuresOf(facts, device, poll);
      site.Meters.push_back(std::move(d));
    }
  }
  // After the chargers, which mark the phases that hold them.
  for (size_t p : order) {
    const loadwarden::Device& device = index->Node(p);
    // A device outside the tree is listed without a parent, in keeping with its depth of 0, even
    // if its configuration names one.
    site.Nodes.push_back(Node{.Id = device.ID,
                              .Name = device.Config.Name,
                              .Parent = inTree[p] ? device.Config.ParentDeviceId.value_or("") : "",
                              .Depth = depth[p],
                              .Driver = device.Config.DriverType,
                              .Kind = reckoning.Kind(p),
                              .Measured = reckoning.Measured(p),
                              .Phases = reckoning.Phases(p)});
  }
  site.GridConnection.Phases = reckoning.GridPhases();
  return site;
}

}  // namespace loadwarden::status
