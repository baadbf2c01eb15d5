#include "driver/inverter/inverter.h"

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/phases/phases.h"
#include "driver/common/sunspec/decoders.h"
#include "driver/common/sunspec/metadata.h"

namespace loadwarden::driver::inverter {
namespace {

// In order of preference; the float models 111-113 are not read.
constexpr uint16_t kInverterModels[] = {101, 102, 103};
constexpr uint16_t kSinglePhaseModel = 101;
constexpr uint16_t kSplitPhaseModel = 102;

// Negation that leaves 0 as 0 rather than -0.
std::optional<double> negated(const std::optional<double>& v) {
  if (!v) return v;
  return *v == 0 ? 0.0 : -*v;
}

}  // namespace

Task<Result<void>> Inverter::InitAsync(Context ctx, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  auto found = co_await sunspec::Discover(ctx, **client, params->RegisterOffset);
  if (!found) co_return fail(found.error());
  auto inverter = sunspec::FirstModel(found->device, kInverterModels, "inverter");
  if (!inverter) co_return fail(inverter.error());
  params_ = std::move(*params);
  client_ = std::move(*client);
  commonModel_ = found->common;
  inverterModel_ = *inverter;
  co_return Result<void>{};
}

Task<Result<DeviceMetadata>> Inverter::GetDeviceMetadataAsync(Context ctx) {
  auto metadata = co_await sunspec::ReadDeviceMetadata(ctx, *client_, commonModel_);
  if (!metadata) co_return fail("common model read", metadata.error());
  co_return metadata;
}

Task<Result<DeviceState>> Inverter::GetDeviceStateAsync(Context ctx) {
  auto data = co_await sunspec::Inverter(*client_, inverterModel_).Read(ctx);
  if (!data) co_return fail("inverter read", data.error());
  // An inverter counts what it delivers as positive; InvertPower makes that
  // production, negative, as everywhere else. Single-phase readings enter the
  // balance too, so it acts on every model: production counted as
  // consumption would overstate the current left for the chargers.
  const std::optional<double> power = params_.InvertPower ? negated(data->Watts) : data->Watts;
  ThreePhasePowerReading ac;
  switch (inverterModel_.Definition.Id) {
    case kSinglePhaseModel:
      // L2 and L3 the inverter does not have.
      ac.Voltage.L1N = data->PhaseVoltageAN;
      ac.Current.L1 = data->Amps;
      ac.Power.L1 = power;
      ac.Power.Total = power;
      phases::ZeroPhasesBeyond(ac, 1);
      break;
    case kSplitPhaseModel:
      // Two legs, each with its current; the power only as their total.
      ac.Voltage = {.L1N = data->PhaseVoltageAN, .L2N = data->PhaseVoltageBN, .L1L2 = data->PhaseVoltageAB};
      ac.Current = {data->AmpsPhaseA, data->AmpsPhaseB, std::nullopt};
      ac.Power.Total = power;
      phases::ZeroPhasesBeyond(ac, 2);
      break;
    default:
      ac.Voltage = {.L1N = data->PhaseVoltageAN, .L2N = data->PhaseVoltageBN, .L3N = data->PhaseVoltageCN,
                    .L1L2 = data->PhaseVoltageAB, .L1L3 = data->PhaseVoltageCA, .L2L3 = data->PhaseVoltageBC};
      ac.Current = {data->AmpsPhaseA, data->AmpsPhaseB, data->AmpsPhaseC};
      ac.Power.Total = power;
  }
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  co_return state;
}

Task<Result<void>> Inverter::ApplyTargetStateAsync(Context, TargetDeviceState) {
  co_return fail("apply target state: not implemented");
}

}  // namespace loadwarden::driver::inverter
