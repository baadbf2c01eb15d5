// The contract every device driver implements: one device family's protocol
// turned into the shared records. An instance belongs to one device id and may
// be called from several tasks at once (overlapping cycles, a poll next to an
// apply, a device test), so each driver guards its own state. There is no
// close: an instance holds nothing that needs releasing when it is dropped.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "core/records.h"

namespace loadwarden::driver {

class Driver {
 public:
  virtual ~Driver() = default;

  // Writes the per-phase current limits a strategy computed. Read-only drivers fail.
  virtual Result<void> ApplyTargetState(const Context& ctx, const TargetDeviceState& target) = 0;
  // Whether strategies give this device a share of the available current.
  virtual bool DistributeCurrent() const = 0;
  virtual Result<DeviceMetadata> GetDeviceMetadata(const Context& ctx) = 0;
  virtual Result<DeviceState> GetDeviceState(const Context& ctx) = 0;
  // Prepares the instance from the device's parameters; called once, before anything else.
  virtual Result<void> Init(const Context& ctx, const RawJson& params) = 0;
  // Whether the device's consumption can be steered (controllable consumption).
  virtual bool IsControllable() const = 0;
  // Succeeds when the driver's readings carry the current of each of the
  // three phases, as a main meter's must: the site's balance is per phase,
  // and a total power cannot tell a site that feeds in on one phase and
  // draws on another from one that draws nothing. Otherwise the error says
  // why not ("a Plexlog gateway reports its total power only"). Answered
  // after Init, from what Init learnt (a template, a model, a mode).
  virtual Result<void> ReportsPhaseCurrents() const { return {}; }
};

using DriverPtr = std::shared_ptr<Driver>;

}  // namespace loadwarden::driver
