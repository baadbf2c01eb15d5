#include "driver/meter/meter.h"

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/sunspec/decoders.h"
#include "driver/common/sunspec/metadata.h"

namespace loadwarden::driver::meter {
namespace {

// In order of preference.
constexpr uint16_t kMeterModels[] = {201, 202, 203, 204};
constexpr uint16_t kSplitPhaseModel = 202;

}  // namespace

Result<void> Meter::Init(const Context&, const RawJson& raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) return fail("unmarshal JSON params", params.error());
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) return fail("new modbus client", client.error());
  auto found = sunspec::Discover(**client, params->RegisterOffset);
  if (!found) return fail(found.error());
  auto meter = sunspec::FirstModel(found->device, kMeterModels, "meter");
  if (!meter) return fail(meter.error());
  params_ = std::move(*params);
  client_ = std::move(*client);
  commonModel_ = found->common;
  meterModel_ = *meter;
  return {};
}

Result<DeviceMetadata> Meter::GetDeviceMetadata(const Context&) {
  auto metadata = sunspec::ReadDeviceMetadata(*client_, commonModel_);
  if (!metadata) return fail("common model read", metadata.error());
  return metadata;
}

Result<DeviceState> Meter::GetDeviceState(const Context&) {
  auto data = sunspec::Meter(*client_, meterModel_).Read();
  if (!data) return fail("meter read", data.error());
  ThreePhasePowerReading ac;
  if (meterModel_.Definition.Id <= kSplitPhaseModel) {
    // Single and split phase: everything on L1.
    ac.Voltage.L1N = data->Voltage;
    ac.Current.L1 = data->Amps;
    ac.Power.L1 = data->Power;
    ac.Power.Total = data->Power;
  } else {
    ac.Voltage = {.L1N = data->PhaseVoltageAN, .L2N = data->PhaseVoltageBN, .L3N = data->PhaseVoltageCN,
                  .L1L2 = data->PhaseVoltageAB, .L1L3 = data->PhaseVoltageCA, .L2L3 = data->PhaseVoltageBC};
    ac.Current = {data->AmpsPhaseA, data->AmpsPhaseB, data->AmpsPhaseC};
    ac.Power = {data->PowerPhaseA, data->PowerPhaseB, data->PowerPhaseC, data->Power};
  }
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  return state;
}

Result<void> Meter::ApplyTargetState(const Context&, const TargetDeviceState&) {
  return fail("apply target state: not implemented");
}

Result<void> Meter::ReportsPhaseCurrents() const {
  const uint16_t id = meterModel_.Definition.Id;
  if (id > kSplitPhaseModel) return {};
  return fail("SunSpec meter model " + std::to_string(id) + " is read as one phase, without a current per phase");
}

}  // namespace loadwarden::driver::meter
