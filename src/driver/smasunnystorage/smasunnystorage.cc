/*
 * Reads a battery inverter through SunSpec models over Modbus. InitAsync connects, discovers the
 * device's models and stores the client with the common, inverter and storage models. The metadata
 * and state reads work from those stored models without discovering again, so they need a
 * successful InitAsync first: client_ is null until then. A state read queries the inverter, then
 * the storage controls, and fails as a whole if either read fails.
 */
#include "driver/smasunnystorage/smasunnystorage.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/phases/phases.h"
#include "driver/common/sunspec/decoders.h"
#include "driver/common/sunspec/metadata.h"

namespace loadwarden::driver::smasunnystorage {
namespace {

// Where SMA devices put their SunSpec map.
constexpr uint16_t kRegisterOffset = 40000;
constexpr uint16_t kInverterModel = 101;
constexpr uint16_t kStorageModel = 124;
// The charge state is a percentage; the state of charge a fraction.
constexpr double kPercent = 0.01;

// Turns a model the device does not list into an error naming its number and name, so that
// InitAsync fails at once and later reads can rely on having the model.
Result<sunspec::InformationModel> required(const sunspec::Device& device, uint16_t id) {
  auto model = device.find(id);
  if (!model) return fail(fmt::format("SunSpec model {} ({}) not found", id, sunspec::DefinitionOf(id).Name));
  return *model;
}

}  // namespace

Task<Result<void>> SmaSunnyStorage::InitAsync(Context ctx, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  // The storage speaks SunSpec over TCP only, in the encoding SunSpec prescribes.
  modbus::ForceTcpDefaultEncoding(params->Modbus);
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  auto found = co_await sunspec::Discover(ctx, **client, kRegisterOffset);
  if (!found) co_return fail(found.error());
  auto inverter = required(found->device, kInverterModel);
  if (!inverter) co_return fail(inverter.error());
  auto storage = required(found->device, kStorageModel);
  if (!storage) co_return fail(storage.error());
  // Members are assigned only after every step that can fail, so a failed call leaves the driver's
  // earlier state untouched.
  params_ = std::move(*params);
  client_ = std::move(*client);
  commonModel_ = found->common;
  inverterModel_ = *inverter;
  storageModel_ = *storage;
  co_return Result<void>{};
}

Task<Result<DeviceMetadata>> SmaSunnyStorage::GetDeviceMetadataAsync(Context ctx) {
  auto metadata = co_await sunspec::ReadDeviceMetadata(ctx, *client_, commonModel_);
  if (!metadata) co_return fail("common model read", metadata.error());
  co_return metadata;
}

Task<Result<DeviceState>> SmaSunnyStorage::GetDeviceStateAsync(Context ctx) {
  auto inverter = co_await sunspec::Inverter(*client_, inverterModel_).Read(ctx);
  if (!inverter) co_return fail("read inverter", inverter.error());
  auto storage = co_await sunspec::BasicStorageControls(*client_, storageModel_).Read(ctx);
  if (!storage) co_return fail("read storage", storage.error());
  // Taken after both reads and shared by both readings, so they carry the same time.
  const Timestamp now = Now();
  // The inverter reports discharging as positive; at the site that is production.
  std::optional<double> power = inverter->Watts;
  // Discharging at 1500 W becomes -1500. Zero is skipped because negating 0.0 would give -0.0, and
  // an absent value stays absent.
  if (power && *power != 0) power = -*power;
  ThreePhasePowerReading ac;
  ac.Voltage.L1N = inverter->PhaseVoltageAN;
  ac.Current.L1 = inverter->AmpsPhaseA;
  ac.Power.L1 = power;
  ac.Power.Total = power;
  // A single-phase inverter: nothing on L2 and L3.
  phases::ZeroPhasesBeyond(ac, 1);
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = now};
  // A charge state of 55 gives 0.55; an absent one is reported as 0.
  state.StateOfCharge = StateOfCharge{.Value = storage->ChargeState.value_or(0) * kPercent, .Timestamp = now};
  co_return state;
}

Task<Result<void>> SmaSunnyStorage::ApplyTargetStateAsync(Context, TargetDeviceState) {
  co_return fail("apply target state: not implemented");
}

}  // namespace loadwarden::driver::smasunnystorage
