// The site at a glance: what the newest control cycle saw, decided and
// wrote, in one plain record that the status page, /status.json and the
// operator gauges are made from. A cycle builds it at its end; readers get
// a copy and never touch the cycle's own state.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/timestamp.h"

namespace loadwarden::status {

// Amperes on site phases 1, 2 and 3 (or on a device's own phases, where said).
using Phases = std::array<double, 3>;
using MaybePhases = std::array<std::optional<double>, 3>;

// Why a cycle's targets did or did not reach the chargers.
enum class Outcome {
  Applied,             // validated and written
  DryRun,              // validated, not written: the configuration says so
  InvalidStrategy,     // the configured strategy does not exist
  StrategyError,       // the strategy failed
  InvalidTargetState,  // the targets exceed a fuse: nothing written
};

// "applied", "dry_run", "invalid_strategy", "strategy_error", "invalid_target_state".
const char* OutcomeName(Outcome outcome);

struct Cycle {
  Timestamp Started;
  double DurationSeconds = 0;
  Outcome Result = Outcome::Applied;
  std::string Error;  // why, for StrategyError and InvalidTargetState
};

enum class MeterStatus {
  None,     // no main meter is configured
  Reading,  // it read validly in the cycle
  Held,     // it did not; its last valid reading stands in for a while
  Silent,   // none for too long: the chargers are held at 0 A
};

// "none", "reading", "held", "silent".
const char* MeterStatusName(MeterStatus status);

struct MainMeter {
  std::string Id;  // empty when none is configured
  std::string Name;
  MeterStatus Status = MeterStatus::None;
  MaybePhases Current{};                   // its reading's currents, on its own phases
  std::optional<Timestamp> LastReading;    // of its last valid reading
  std::optional<Timestamp> SilentSince;    // while Silent
  std::string Error;                       // of its last poll, when that failed
};

// One site phase of a fuse: what may flow, what flows and what will.
struct FusePhase {
  std::optional<double> Max;  // none: no limit on this phase
  double Load = 0;     // flowing now, as the cycle reckoned it
  double Planned = 0;  // once the chargers follow this cycle's targets
  // Max - Planned; none without a maximum.
  std::optional<double> Headroom;
  // Full: a charger beneath wants more on this phase and gets none of it here.
  bool Binding = false;
};

// The grid connection as the strategies see it: AvailableGridCurrent,
// a third of it on each site phase, against the whole site's draw.
struct Grid {
  std::optional<double> Limit;  // per phase; none when not configured
  std::array<FusePhase, 3> Phases{};
};

enum class NodeKind { Fuse, Charger, Meter, Inverter, Storage, Other };

// "fuse", "charger", "meter", "inverter", "storage", "other".
const char* NodeKindName(NodeKind kind);

// A node of the device tree, in the tree's pre-order (a parent before its
// children); nodes outside the root's tree come last at depth 0.
struct Node {
  std::string Id;
  std::string Name;
  std::string Parent;  // empty for the root
  int Depth = 0;
  std::string Driver;
  NodeKind Kind = NodeKind::Other;
  // The load is measured by a meter at this node (the main meter at the
  // root, or the node's own reading), not summed from the devices below.
  bool Measured = false;
  std::array<FusePhase, 3> Phases{};  // site phases
};

// What keeps a charger from giving its car more.
enum class Limiter {
  None,          // nothing: it gives what it may
  NotControlled,  // it takes no limit: its car draws what it likes
  NoTarget,      // the strategy gave it no target this cycle
  NoCar,         // no car asks for current
  MainMeter,     // the main meter is silent: every charger is held at 0 A
  Maximum,       // its own maximum
  Demand,        // the car asks no more
  Fuse,          // a fuse above it is full (Node names it)
  Grid,          // the grid connection is full
  Minimum,       // what is left is below its minimum (Node names the full fuse, if any)
  Strategy,      // the strategy gives it less: a priority or charge mode
  WaitingForCars,  // its raise waits for other cars to follow a lowering
};

// "none", "not_controlled", "no_target", "no_car", "main_meter", "maximum", "demand", "fuse",
// "grid", "minimum", "strategy", "waiting_for_cars".
const char* LimiterName(Limiter limiter);

struct Write {
  Timestamp At;
  bool Ok = false;
  std::string Error;
};

struct Failures {
  int Count = 0;
  std::optional<Timestamp> RetryAt;
  std::string Error;
};

enum class CarState { Absent, Present, Charging, Unknown };

// "absent", "present", "charging", "unknown".
const char* CarStateName(CarState state);

struct Charger {
  std::string Id;
  std::string Name;
  std::string Parent;
  std::string Driver;
  CarState Car = CarState::Unknown;
  MaybePhases Target{};  // on its own phases; none without a target
  MaybePhases Drawn{};   // measured, on its own phases
  std::optional<double> Requested;
  // Its own maximum on the phases it charges on (none: no limit of its
  // own), and the least it charges with when it charges at all.
  std::optional<double> Max;
  double Min = 0;
  std::array<int, 3> SitePhase{1, 2, 3};  // the site phase each of its phases loads
  Limiter LimitedBy = Limiter::None;
  std::string LimitNode;      // the fuse, for Fuse and Minimum
  std::string LimitNodeName;
  int LimitSitePhase = 0;     // 1-3: the fuse's or grid's full phase; 0 for none
  std::string IdTag;          // of the transaction in progress, masked
  std::optional<Write> LastWrite;
  std::optional<Failures> Failing;  // its polls fail
};

// Meters, inverters, storage: every device that is neither a fuse nor a charger.
struct Meter {
  std::string Id;
  std::string Name;
  std::string Driver;
  NodeKind Kind = NodeKind::Other;
  MaybePhases Current{};  // on its own phases
  std::optional<double> PowerW;
  std::optional<Timestamp> ReadingAt;
  std::optional<Failures> Failing;
};

struct LogLine {
  Timestamp At;
  std::string Level;  // "warn", "error"
  std::string Message;
  std::string DeviceId;
  std::string Error;
};

struct Site {
  std::string Id;
  std::string Strategy;
  double PollingIntervalSeconds = 0;
  bool DryRun = false;
  Timestamp Generated;  // when this record was made
  std::optional<Cycle> LastCycle;  // none before the first cycle ended
  MainMeter Main;  // the main meter
  Grid GridConnection;
  std::vector<Node> Nodes;
  std::vector<Charger> Chargers;
  std::vector<Meter> Meters;
  std::vector<LogLine> Log;  // oldest first
};

// A tag id as the page may show it: "…" and its last four characters; only
// "…" for a tag shorter than eight characters, of which four would tell too
// much.
std::string MaskIdTag(const std::string& tag);

}  // namespace loadwarden::status
