// The contract every device driver implements: one device family's protocol
// turned into the shared records. An instance belongs to one device id and may
// be called from several tasks at once (overlapping cycles, a poll next to an
// apply, a device test), so each driver guards its own state. There is no
// close: an instance holds nothing that needs releasing when it is dropped.
//
// Each operation has two forms. The service awaits the coroutine forms
// (...Async) on the event loop, where a device waiting on the wire costs its
// coroutine frame and not a thread. The blocking forms are for callers off the
// loop: the probe, a device test, the tests. A driver that speaks to its device
// through the loop derives from LoopDriver and writes the coroutine forms; one
// written as blocking code (a test's stand-in) writes the blocking forms, and
// its coroutine forms run them on a thread of their own.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/eventloop.h"
#include "core/task.h"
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

  // The same operations, for coroutines on the event loop. These run the
  // blocking forms on a thread of their own; LoopDriver replaces them.
  virtual Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target);
  virtual Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx);
  virtual Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx);
  virtual Task<Result<void>> InitAsync(Context ctx, RawJson params);
};

// The base of a driver that reaches its device through the event loop: it
// writes the coroutine forms, and the blocking forms wait for them.
class LoopDriver : public Driver {
 public:
  Result<void> ApplyTargetState(const Context& ctx, const TargetDeviceState& target) final;
  Result<DeviceMetadata> GetDeviceMetadata(const Context& ctx) final;
  Result<DeviceState> GetDeviceState(const Context& ctx) final;
  Result<void> Init(const Context& ctx, const RawJson& params) final;

  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override = 0;
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override = 0;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override = 0;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override = 0;
};

// The base of a driver that never waits for anything (it reaches no device):
// its coroutine forms run the blocking ones at once, on the loop.
class InstantDriver : public Driver {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) final {
    co_return ApplyTargetState(ctx, target);
  }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) final { co_return GetDeviceMetadata(ctx); }
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) final { co_return GetDeviceState(ctx); }
  Task<Result<void>> InitAsync(Context ctx, RawJson params) final { co_return Init(ctx, params); }
};

using DriverPtr = std::shared_ptr<Driver>;

}  // namespace loadwarden::driver
