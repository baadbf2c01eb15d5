// What the chargers may let their cars draw, as the controller's own writes
// tell it, and the order of one cycle's writes that keeps every fuse at every
// moment.
//
// A fuse carries what the cars draw, not what the strategy computed. A car
// may take a raised limit at once, but it may take its response time (up to
// 5 s after the pilot signal falls, IEC 61851-1) to follow a lowered one. So
// a charger counts at the highest limit it was given within that time, and a
// raise goes out only after the lowerings that make room for it, and only as
// far as that room already exists on the wire.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/targetstates.h"
#include "core/timestamp.h"
#include "strategy/graphdata.h"
#include "strategy/nodelimits.h"

namespace loadwarden::service {

using strategy::PhaseValues;

// The longest a standard EV may take to reduce its draw after its charger's
// limit falls.
inline constexpr Duration kCarResponseTime = std::chrono::seconds(5);

// The limits written to each charger, on its own phases, and those a car may
// still be following. Not thread-safe: the service writes one cycle's limits
// at a time.
class WireLedger {
 public:
  explicit WireLedger(Duration responseTime = kCarResponseTime) : response_(responseTime) {}

  // What the charger may let its car draw at `now`: the highest of the limit
  // in force and the limits a car may still be following. None while that is
  // not known: the controller has not written to it since the start, or did
  // so less than the response time ago.
  std::optional<PhaseValues> Reckoned(const std::string& id, Timestamp now) const;

  // The limit in force after the last write; none when not known.
  std::optional<PhaseValues> InForce(const std::string& id) const;

  // Whether the controller wrote to the charger, or tried to, since the start.
  bool Has(const std::string& id) const { return entries_.contains(id); }

  // A write of `limits` to the charger that ended at `at`. A write that
  // failed may have reached the charger or not: the higher of the old and
  // the new limit stays in force then, and a charger whose limit was not
  // known stays so.
  void Record(const std::string& id, const PhaseValues& limits, bool succeeded, Timestamp at);

  // Forgets the chargers no longer configured.
  void Keep(const std::function<bool(const std::string& id)>& configured);

 private:
  struct Following {
    Timestamp until;
    PhaseValues limits;
  };
  struct Entry {
    std::optional<PhaseValues> inForce;
    std::optional<Timestamp> unknownUntil;  // an unknown limit may be followed until then
    std::vector<Following> following;
  };

  Duration response_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// One cycle's writes in two rounds. The first round goes out at once: every
// target that lowers a charger's limit or keeps it, and, of a target that
// lowers some phases and raises others, its lowering part. The second round,
// after the first has ended and been recorded, raises: each raise cut to what
// fits under every fuse on every site phase, with every charger reckoned as
// the ledger has it by then and the uncontrolled draw of the cycle's balance.
// Under a fuse that is already reckoned above its maximum nothing is raised.
// A raise that cannot reach a charger's minimum (or the 6 A a car needs) is
// left to a later cycle.
//
// A charger whose limit is not known (after a start, or while every write to
// it fails) is reckoned at the most it could draw (Assumed), and it is told
// no more than its car draws now until a write of ours is known to hold:
// whatever it held, that first write lowers it, and anything more is a raise
// like any other.
class WritePlan {
 public:
  // uncontrolled: by position in index, on site phases
  // (strategy::UncontrolledDraw). drawing: by position, the current the car
  // at each charger draws now on the phase it draws most on; a charger
  // beyond its end draws 0.
  WritePlan(const strategy::GraphIndex& index, std::span<const PhaseValues> uncontrolled,
            const TargetStates& targets, const WireLedger& ledger, std::span<const double> drawing = {});

  const TargetStates& First() const { return first_; }

  // The raises, given the ledger after the first round at `now`. Every
  // charger of the plan with a raise gets a target: its raise as far as it
  // fits, or what it may already draw.
  TargetStates Second(const WireLedger& ledger, Timestamp now) const;

  // What a charger whose limit is not known is reckoned at, on its own
  // phases: its own maximum, or, where it has none, the smallest maximum
  // above it on that site phase (it cannot draw more without tripping that
  // fuse); 0 on a phase it does not draw on, and where no fuse above limits it.
  static PhaseValues Assumed(const strategy::GraphIndex& index, size_t position);

 private:
  struct Raise {
    std::string id;
    size_t position;
    TargetDeviceState target;
    PhaseValues kept;  // what the first round leaves it while its limit is not known
  };

  const strategy::GraphIndex& index_;
  std::vector<PhaseValues> uncontrolled_;
  std::vector<bool> targeted_;  // by position
  TargetStates first_;
  std::vector<Raise> raises_;
};

// The currents of a target on the device's own phases; an absent one counts 0.
PhaseValues PhasesOf(const TargetDeviceState& target);

}  // namespace loadwarden::service
