/*
 * Turns the registers of a SunSpec meter into a three-phase reading. InitAsync scans the device
 * once and keeps the client, the common model and the chosen meter model; the metadata and state
 * calls reuse these without scanning again, so they need an InitAsync that succeeded. The model
 * number decides both the decoder and how many phases are filled in. A failed read comes back as
 * an error, not as a partial reading.
 */
#include "driver/meter/meter.h"

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/phases/phases.h"
#include "driver/common/sunspec/decoders.h"
#include "driver/common/sunspec/metadata.h"

namespace loadwarden::driver::meter {
namespace {

// In order of preference: the integer models, then the float ones.
constexpr uint16_t kMeterModels[] = {201, 202, 203, 204, 211, 212, 213, 214};
constexpr uint16_t kFirstFloatModel = 211;

// The phases a model measures: x01 one, x02 two (split phase), the others three.
int phasesOf(uint16_t model) {
  // The last digit means the same in both families: 201 and 211 give 1, 202 and 212 give 2, while
  // 203, 204, 213 and 214 fall through to 3.
  switch (model % 10) {
    case 1: return 1;
    case 2: return 2;
    default: return 3;
  }
}

// Both decoders yield the same Data, so the caller need not know whether the registers held
// integers or floats.
Task<Result<sunspec::Meter::Data>> readModel(Context ctx, modbus::Client& client,
                                             const sunspec::InformationModel& model) {
  if (model.Definition.Id >= kFirstFloatModel) return sunspec::FloatMeter(client, model).Read(std::move(ctx));
  return sunspec::Meter(client, model).Read(std::move(ctx));
}

}  // namespace

Task<Result<void>> Meter::InitAsync(Context ctx, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  auto found = co_await sunspec::Discover(ctx, **client, params->RegisterOffset);
  if (!found) co_return fail(found.error());
  auto meter = sunspec::FirstModel(found->device, kMeterModels, "meter");
  if (!meter) co_return fail(meter.error());
  // The members are assigned only once every step has succeeded, so a failed call leaves them as
  // they were.
  params_ = std::move(*params);
  client_ = std::move(*client);
  commonModel_ = found->common;
  meterModel_ = *meter;
  co_return Result<void>{};
}

Task<Result<DeviceMetadata>> Meter::GetDeviceMetadataAsync(Context ctx) {
  auto metadata = co_await sunspec::ReadDeviceMetadata(ctx, *client_, commonModel_);
  if (!metadata) co_return fail("common model read", metadata.error());
  co_return metadata;
}

Task<Result<DeviceState>> Meter::GetDeviceStateAsync(Context ctx) {
  auto data = co_await readModel(ctx, *client_, meterModel_);
  if (!data) co_return fail("meter read", data.error());
  ThreePhasePowerReading ac;
  const int measured = phasesOf(meterModel_.Definition.Id);
  switch (measured) {
    case 1:
      ac.Voltage.L1N = data->Voltage;
      ac.Current.L1 = data->Amps;
      ac.Power.L1 = data->Power;
      // With a single phase, its power is also the total.
      ac.Power.Total = data->Power;
      break;
    case 2:
      ac.Voltage = {.L1N = data->PhaseVoltageAN, .L2N = data->PhaseVoltageBN, .L1L2 = data->PhaseVoltageAB};
      ac.Current = {data->AmpsPhaseA, data->AmpsPhaseB, std::nullopt};
      ac.Power = {data->PowerPhaseA, data->PowerPhaseB, std::nullopt, data->Power};
      break;
    default:
      ac.Voltage = {.L1N = data->PhaseVoltageAN, .L2N = data->PhaseVoltageBN, .L3N = data->PhaseVoltageCN,
                    .L1L2 = data->PhaseVoltageAB, .L1L3 = data->PhaseVoltageCA, .L2L3 = data->PhaseVoltageBC};
      ac.Current = {data->AmpsPhaseA, data->AmpsPhaseB, data->AmpsPhaseC};
      ac.Power = {data->PowerPhaseA, data->PowerPhaseB, data->PowerPhaseC, data->Power};
  }
  phases::ZeroPhasesBeyond(ac, measured);
  // Only the currents lose their sign: -5 A at -1150 W is reported as 5 A and -1150 W.
  ac.Current = phases::Magnitudes(ac.Current);
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  co_return state;
}

Task<Result<void>> Meter::ApplyTargetStateAsync(Context, TargetDeviceState) {
  co_return fail("apply target state: not implemented");
}

}  // namespace loadwarden::driver::meter
