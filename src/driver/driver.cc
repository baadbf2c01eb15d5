#include "driver/driver.h"

namespace loadwarden::driver {
namespace {

// Runs a blocking operation on a thread of its own and continues on the loop.
template <class T>
Task<Result<T>> offLoop(std::function<Result<T>()> fn) {
  auto result = co_await OffLoop<Result<T>>(EventLoop::Shared(), std::move(fn));
  if (!result) co_return fail(result.error());
  co_return std::move(*result);
}

}  // namespace

// (Each lambda is named before the co_await: g++ 12 destroys a lambda or a
// braced temporary made inside a co_await expression twice; see task.h.)
// The caller holds the driver (a shared pointer) for as long as it awaits, and
// the coroutine does not end before the thread has.
Task<Result<void>> Driver::ApplyTargetStateAsync(Context ctx, TargetDeviceState target) {
  std::function<Result<void>()> apply = [this, ctx, target] { return ApplyTargetState(ctx, target); };
  co_return co_await offLoop<void>(std::move(apply));
}

Task<Result<DeviceMetadata>> Driver::GetDeviceMetadataAsync(Context ctx) {
  std::function<Result<DeviceMetadata>()> read = [this, ctx] { return GetDeviceMetadata(ctx); };
  co_return co_await offLoop<DeviceMetadata>(std::move(read));
}

Task<Result<DeviceState>> Driver::GetDeviceStateAsync(Context ctx) {
  std::function<Result<DeviceState>()> read = [this, ctx] { return GetDeviceState(ctx); };
  co_return co_await offLoop<DeviceState>(std::move(read));
}

Task<Result<void>> Driver::InitAsync(Context ctx, RawJson params) {
  std::function<Result<void>()> init = [this, ctx, params] { return Init(ctx, params); };
  co_return co_await offLoop<void>(std::move(init));
}

Result<void> LoopDriver::ApplyTargetState(const Context& ctx, const TargetDeviceState& target) {
  return RunBlocking(EventLoop::Shared(), ApplyTargetStateAsync(ctx, target));
}

Result<DeviceMetadata> LoopDriver::GetDeviceMetadata(const Context& ctx) {
  return RunBlocking(EventLoop::Shared(), GetDeviceMetadataAsync(ctx));
}

Result<DeviceState> LoopDriver::GetDeviceState(const Context& ctx) {
  return RunBlocking(EventLoop::Shared(), GetDeviceStateAsync(ctx));
}

Result<void> LoopDriver::Init(const Context& ctx, const RawJson& params) {
  return RunBlocking(EventLoop::Shared(), InitAsync(ctx, params));
}

}  // namespace loadwarden::driver
